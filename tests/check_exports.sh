#!/usr/bin/env bash
# Fails unless the library's dynamic symbol table exports exactly the
# functions listed in the expected file (one name per line), and nothing else
# of ours.
set -euo pipefail
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwDdBbVvi]$/ {print $3}' \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
if ! diff <(sort "$expected") <(echo "$actual"); then
  echo "exported symbols differ from $expected (< expected only, > exported only)" >&2
  exit 1
fi
echo "$(wc -l < "$expected") exported functions, as expected"
