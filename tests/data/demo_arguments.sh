#!/usr/bin/env bash
# scripts/demo checks a container path it is given before it installs, builds or runs anything.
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
[ $failures -eq 0 ] && echo "scripts/demo refuses a missing container before any step"
