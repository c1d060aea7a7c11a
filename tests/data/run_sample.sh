#!/usr/bin/env bash
# The sample writer and the C++ sample runner on the simulated device: the echo sample gives
# back its input quantised on every path (synchronous, asynchronous on all cores and on one),
# the offload sample twice that; a wrong expectation, the asynchronous pipeline asked of a model
# with a host layer and a missing file each stop the runner with its message and exit status 1.
#   run_sample.sh <make_sample_model> <run_sample>
set -uo pipefail
writer=$1
runner=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export VEKTON_SIMULATED_DEVICE=1 VEKTON_SIMULATED_LATENCY_US=0 VEKTON_LOG_LEVEL=warn
failures=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
# expect OUT ERE...: every pattern matches a line of OUT
expect() {
  local out=$1 p
  shift
  for p in "$@"; do
    grep -Eq -- "$p" <<<"$out" || { printf 'no line matches "%s" in:\n%s\n' "$p" "$out"; return 1; }
  done
}

"$writer" "$dir" >/dev/null || { echo "FAILED: make_sample_model $dir"; exit 1; }

out=$("$runner" "$dir/echo.kvf" --calls 20 --jobs 50 2>&1)
rc=$?
check "echo sample runs (exit $rc)" test $rc -eq 0
check "echo sample outputs and figures" expect "$out" \
  '^device +: simulated, run latency 0 us$' \
  '^model +: .*/echo\.kvf, 8 target cores$' \
  '^output +: \(4, 8, 64\) float$' \
  '^largest difference +: 0 \(one quantisation step: 0\.03125\)$' \
  '^synchronous +: 20 calls, mean [0-9.]+ ms, median [0-9.]+ ms, p99 [0-9.]+ ms, [0-9.]+ jobs/s$' \
  '^asynchronous +: 50 jobs on 8 cores, [0-9.]+ jobs/s, largest difference 0$' \
  '^asynchronous +: 50 jobs on 1 core, [0-9.]+ jobs/s, largest difference 0$' \
  '^disposed +: done$'
# The printed outputs are the printed expectation.
first=$(sed -n 's/^first outputs *: //p' <<<"$out")
check "first outputs equal the expected values" test -n "$first" -a "$first" == "$(sed -n 's/^expected *: //p' <<<"$out")"

out=$("$runner" "$dir/offload.kvf" --factor 2 --calls 20 --jobs 0 2>&1)
rc=$?
check "offload sample runs (exit $rc)" test $rc -eq 0
check "offload sample outputs" expect "$out" \
  '^largest difference +: 0 \(one quantisation step: 0\.0625\)$' \
  '^asynchronous +: none \(--jobs 0\)$' '^disposed +: done$'

# Failing steps: the runner's message names the step and the status.
out=$("$runner" "$dir/echo.kvf" --factor 2 --calls 1 --jobs 0 2>&1)
rc=$?
check "a wrong expectation fails (exit $rc)" test $rc -eq 1
check "... and says so" expect "$out" \
  '^run_sample: the outputs differ from the expected result by more than one quantisation step$'
out=$("$runner" "$dir/offload.kvf" --factor 2 --calls 1 --jobs 1 2>&1)
rc=$?
check "the asynchronous pipeline on the offload sample fails (exit $rc)" test $rc -eq 1
check "... with the status" expect "$out" '^run_sample: Model::create\(.*/offload\.kvf\) failed: NotImplemented \(18\)$'
out=$("$runner" "$dir/missing.kvf" 2>&1)
rc=$?
check "a missing file fails (exit $rc)" test $rc -eq 1
check "... naming the step" expect "$out" '^run_sample: Model::create\(.*/missing\.kvf\) failed: '
out=$("$runner" "$dir/echo.kvf" --calls x 2>&1)
check "a bad option is a usage error" test $? -eq 2

# Trace events: a JSON array holding the model's launch.
"$runner" "$dir/echo.kvf" --calls 2 --jobs 2 --trace "$dir/trace.json" >/dev/null 2>&1
check "traced run" test $? -eq 0
check "trace file holds the launch" grep -q '"name": *"launch"' "$dir/trace.json"
check "trace file is a complete array" bash -c '[[ $(head -c1 "$1") == "[" && $(tail -c3 "$1") == *"]"* ]]' _ "$dir/trace.json"

[ $failures -eq 0 ] || exit 1
echo "run_sample: all checks passed"
