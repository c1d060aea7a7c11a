#!/usr/bin/env bash
# scripts/demo checks a container path it is given before it installs, builds or runs anything,
# and its build progress, fed canned build output, shows nothing when there is nothing to do
# and ends at 100 % when there was work.
#   demo_arguments.sh <source dir>
set -uo pipefail
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
for path in "$dir/missing.kvf" "$dir"; do
  out=$(cd "$dir" && timeout 60 bash "$src/scripts/demo" "$path" 2>&1)
  rc=$?
  if [ $rc -ne 1 ] || [ "$out" != "== failed: $path is not a readable file" ]; then
    printf 'FAILED: scripts/demo %s gave %d and:\n%s\n' "$path" "$rc" "$out"
    failures=$((failures + 1))
  fi
done
# A relative path is the caller's.
out=$(cd "$dir" && timeout 60 bash "$src/scripts/demo" missing.kvf 2>&1)
if [ "$out" != "== failed: $dir/missing.kvf is not a readable file" ]; then
  echo "FAILED: relative path: $out"
  failures=$((failures + 1))
fi

# The demo's build function, with a cmake that prints the canned output and ends with the status.
eval "$(sed -n '/^build() {$/,/^}$/p' "$src/scripts/demo")"
cmake() { printf '%s' "$canned"; return "$canned_rc"; }
recheck='[0/2] Re-checking globbed directories...'
regen=$'[1/2] Re-running CMake...\n-- Build files have been written to: build'
line() { printf '   %3d%% (%s of %s steps)\n' "$@"; }
tenths=$(for k in $(seq 1 19); do printf '[%d/20] Building CXX object o%d.o\n' "$k" "$k"; done)
# name | build output | its status | the demo's output
cases=(
  "nothing to do" $'[0/2] Re-checking globbed directories...\nninja: no work to do.\n' 0 ""
  "regenerated, nothing to do" "$recheck"$'\n'"$regen"$'\n[0/4] Re-checking globbed directories...\nninja: no work to do.\n' 0 ""
  "ninja's count falls short of its total"
  "$recheck"$'\n[1/4] Building CXX object a.o\n[2/4] Linking CXX shared library libm.so\n[3/4] Linking CXX executable e\n' 0
  "$(line 25 1 4; line 50 2 4; line 75 3 4; line 100 4 4)"
  "regenerated, then counted afresh to the total; the last line without a newline"
  "$recheck"$'\n[1/9] Building CXX object x.o\n'"$regen"$'\n[0/4] Re-checking globbed directories...\n[1/3] Building CXX object a.o\n[2/3] Building CXX object b.o\n[3/3] Linking CXX executable e' 0
  "$(line 11 1 9; line 33 1 3; line 66 2 3; line 100 3 3)"
  "every tenth" "$tenths"$'\n' 0
  "$(for k in 1 3 5 7 9 11 13 15 17 19; do line $((5 * k)) "$k" 20; done; line 100 20 20)"
  "a failure shows the whole output, the last line without a newline included"
  $'[1/3] Building CXX object a.o\nFAILED: b.o\nb.cpp:1: error: boom\nninja: build stopped: subcommand failed.' 1
  "$(line 33 1 3)"$'\n[1/3] Building CXX object a.o\nFAILED: b.o\nb.cpp:1: error: boom\nninja: build stopped: subcommand failed.'
)
if ! declare -F build >/dev/null; then
  echo "FAILED: no build function in scripts/demo"
  failures=$((failures + 1))
fi
for ((i = 0; i < ${#cases[@]}; i += 4)); do
  canned=${cases[i + 1]} canned_rc=${cases[i + 2]}
  out=$(cd "$dir" && build some_target 2>&1)
  rc=$?
  if [ "$out" != "${cases[i + 3]}" ] || [ $rc -ne "$canned_rc" ]; then
    printf 'FAILED: progress, %s: status %d and:\n%s\nexpected:\n%s\n' "${cases[i]}" "$rc" "$out" "${cases[i + 3]}"
    failures=$((failures + 1))
  fi
done

[ $failures -eq 0 ] && echo "scripts/demo refuses a missing container before any step and shows its build's progress"
