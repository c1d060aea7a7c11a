#!/usr/bin/env bash
# The README's C++ example is the code the install-consumer test builds: each file of
# examples/app appears in the README verbatim, as the fenced block that follows the line
# naming it ("`examples/app/<file>`:").
#   check_readme_example.sh <source dir>
set -euo pipefail
src=$1
failed=0
for f in CMakeLists.txt main.cpp; do
  block=$(awk -v marker="\`examples/app/$f\`:" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' "$src/README.md")
  if [ "$block" != "$(cat "$src/examples/app/$f")" ]; then
    echo "README.md: the block after \`examples/app/$f\`: differs from the file (or is missing):"
    diff <(printf '%s\n' "$block") "$src/examples/app/$f" || true
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "README quotes examples/app verbatim"
