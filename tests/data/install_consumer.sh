#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then configures, builds and runs a small
# application against it through find_package(vekton).
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/tests/data/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
# Only the installed tree is visible: no internal headers were needed and the library comes from the prefix.
test ! -e "$work/prefix/include/kvf" && test ! -e "$work/prefix/include/basekit"
ldd "$work/build/consumer" | grep -q "$work/prefix/"
"$work/build/consumer"
