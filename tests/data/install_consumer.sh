#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds against it alone, through
# find_package(vekton), in Release and in Debug: the application in consumer/ that walks the
# public path, and the README's example (examples/app). Both run on the simulated device with
# the echo sample model.
#   install_consumer.sh <build dir> <source dir> <make_sample_model>
set -euo pipefail
build=$1 src=$(cd "$2" && pwd) writer=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# quiet COMMAND...: its output shown only when it fails.
quiet() {
  local rc=0
  "$@" >"$work/log" 2>&1 || rc=$?
  [ $rc -eq 0 ] || { cat "$work/log"; echo "FAILED ($rc): $*"; }
  return $rc
}
quiet cmake --install "$build" --prefix "$work/prefix"
# Only the public headers are installed.
test ! -e "$work/prefix/include/kvf"
test ! -e "$work/prefix/include/basekit"
test ! -e "$work/prefix/include/chipdb"
test ! -e "$work/prefix/include/tessark"
test -e "$work/prefix/include/vekton/model.h"
mkdir "$work/samples"
quiet "$writer" "$work/samples"
export VEKTON_SIMULATED_DEVICE=1 VEKTON_SIMULATED_LATENCY_US=0 VEKTON_LOG_LEVEL=warn
for type in Release Debug; do
  out=$work/build-$type
  quiet cmake -S "$src/tests/data/consumer" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=$type \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DVEKTON_APP_DIR="$src/examples/app"
  quiet cmake --build "$out"
  # The library comes from the prefix.
  grep -q "$work/prefix/" <<<"$(ldd "$out/consumer")"
  grep -q "$work/prefix/" <<<"$(ldd "$out/app/app")"
  "$out/consumer" "$work/samples/echo.kvf"
  app=$("$out/app/app" "$work/samples/echo.kvf")
  echo "app ($type): $app"
  # 0.25 * (i % 8) quantised with 1/32 stays as it is.
  grep -qx '1 output(s); the first has 2048 values: 0 0.25 0.5 0.75 ...' <<<"$app"
done
