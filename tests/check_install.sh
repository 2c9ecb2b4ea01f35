#!/usr/bin/env bash
# Installs the built package into a temporary prefix and builds two hosts
# against that prefix only: the C host with pkg-config, and a C++ host with
# typed envelopes (find_package and the installed .proto files). Both run.
#   check_install.sh <build dir> <tests source dir> <C compiler> <C++ compiler> <CMake generator>
set -euo pipefail
build=$1 tests=$2 cc=$3 cxx=$4 generator=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The layout a host relies on.
libdir=$(dirname "$(find "$prefix" -name libtavrin_runtime_v2.so -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "no libtavrin_runtime_v2.so under $prefix"
[ "$(readlink "$libdir/libtavrin_runtime_v2.so")" = libtavrin_runtime_v2.so.2 ] || fail "development link"
[ "$(readlink "$libdir/libtavrin_runtime_v2.so.2")" = libtavrin_runtime_v2.so.2.4.0 ] || fail "SONAME link"
readelf -d "$libdir/libtavrin_runtime_v2.so.2.4.0" | grep -q 'SONAME.*\[libtavrin_runtime_v2\.so\.2\]' ||
  fail "SONAME is not libtavrin_runtime_v2.so.2"
for f in include/tavrin_runtime_v2.h include/tavrin/v2/transport.proto include/tavrin/v2/control.proto \
         share/doc/tavrin_runtime_v2/docs/runtime/runtime-connector-contract.md; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done

# The C host, with pkg-config only.
export PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion tavrin_runtime_v2)" = 2.4.0 ] || fail "pkg-config version"
[ -f "$(pkg-config --variable=protodir tavrin_runtime_v2)/tavrin/v2/transport.proto" ] || fail "pkg-config protodir"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags tavrin_runtime_v2) "$tests/c_host.c" \
  $(pkg-config --libs tavrin_runtime_v2) -o "$work/c_host"
ldd_line=$(LD_LIBRARY_PATH=$libdir ldd "$work/c_host" | grep libtavrin_runtime_v2) || fail "c_host does not link the library"
case "$ldd_line" in *"$libdir"/*) ;; *) fail "c_host loads the library from elsewhere: $ldd_line" ;; esac
LD_LIBRARY_PATH=$libdir "$work/c_host" >/dev/null || fail "c_host failed"

# The C++ host, with find_package only.
cmake -S "$tests/install_consumer" -B "$work/cpp" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DTAVRIN_HOST_SOURCE="$tests/cpp_host/cpp_host.cc" >/dev/null
cmake --build "$work/cpp" >/dev/null
"$work/cpp/cpp_host" || fail "cpp_host failed"
echo "installed package: C host (pkg-config) and C++ host (find_package) built and ran"
