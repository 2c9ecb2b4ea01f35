#!/usr/bin/env bash
# Fails unless the library exports exactly the C functions listed in the
# expected file (one name per line) plus the generated wire-schema classes,
# and nothing else.
set -euo pipefail
library=$1
expected=$2

if [[ "$library" == *.dll ]]; then
  # The names of the DLL's export table.
  symbols=$(x86_64-w64-mingw32-objdump -p "$library" \
    | awk '/^\[Ordinal\/Name Pointer\] Table/ {table=1; next} table && /^\t\[/ {print $NF; next} table {table=0}' \
    | sort -u)
else
  symbols=$(nm -D --defined-only "$library" | awk '{print $3}' \
    | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u)
fi
c_functions=$(grep -E '^tavrin_v2_' <<<"$symbols" || true)
others=$(grep -vE '^tavrin_v2_' <<<"$symbols" | c++filt \
  | grep -vE 'tavrin::v2::(transport|control)::|tavrin_2fv2_2f(transport|control)_2eproto' || true)

status=0
if ! diff <(sort "$expected") <(echo "$c_functions"); then
  echo "C functions differ from $expected (< expected only, > exported only)" >&2
  status=1
fi
if [ -n "$others" ]; then
  echo "exported symbols that are neither the C interface nor the wire schema:" >&2
  echo "$others" >&2
  status=1
fi
[ $status -eq 0 ] && echo "$(wc -l < "$expected") C functions and the wire-schema classes exported, nothing else"
exit $status
