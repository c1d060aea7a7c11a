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
# (Each check stands alone: set -e exempts every command of an && list but the last.)
for internal in kvf basekit chipdb tessark; do
  if [ -e "$work/prefix/include/$internal" ]; then
    echo "internal headers installed: include/$internal" >&2
    exit 1
  fi
done
if [[ "$(ldd "$work/build/consumer")" != *"$work/prefix/"* ]]; then
  echo "the consumer does not load the installed library" >&2
  exit 1
fi
"$work/build/consumer"
