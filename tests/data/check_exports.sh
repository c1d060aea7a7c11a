#!/usr/bin/env bash
# libvekton.so exports only the norvalis API: no symbol of another namespace and none of
# the internal libraries.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only -C "$lib" | awk '$2 ~ /^[TtWwVvDdBbRrUui]$/ { $1=""; $2=""; sub(/^  /, ""); print }')
test -n "$syms" || { echo "no exported symbols"; exit 1; }
bad=$(printf '%s\n' "$syms" | grep -Ev '^((typeinfo|typeinfo name|vtable) for )?norvalis::' || true)
internal=$(printf '%s\n' "$syms" | grep -E 'norvalis::(kvf|tessark|chipdb|basekit|filesystem|constant)::' || true)
if [ -n "$bad$internal" ]; then
  printf 'unexpected exports:\n%s\n%s\n' "$bad" "$internal"
  exit 1
fi
echo "$(printf '%s\n' "$syms" | wc -l) exported symbols, all norvalis API"
