#!/usr/bin/env bash
# libvekton.so exports the norvalis API and nothing else: no symbol of another namespace and
# none of the internal libraries; and every member of the public classes and every public
# function that the runtime's archives define (explicit template instances included) is
# exported, so an application links whatever the headers promise, inlined or not.
#   check_exports.sh <libvekton.so> <include/vekton> [<archive>...]
# Without archives only the first and the last checks run.
set -euo pipefail
lib=$1 headers=$2
shift 2
syms=$(nm -D --defined-only -C "$lib" | awk '$2 ~ /^[TtWwVvDdBbRrUui]$/ { $1=""; $2=""; sub(/^  /, ""); print }')
test -n "$syms" || { echo "no exported symbols"; exit 1; }
bad=$(printf '%s\n' "$syms" | grep -Ev '^((typeinfo|typeinfo name|vtable) for )?norvalis::' || true)
internal=$(printf '%s\n' "$syms" | grep -E 'norvalis::(kvf|tessark|chipdb|basekit|filesystem|constant)::' || true)
if [ -n "$bad$internal" ]; then
  printf 'unexpected exports:\n%s\n%s\n' "$bad" "$internal"
  exit 1
fi

# What the public headers declare: exported classes (templates included) and functions.
if [ $# -gt 0 ]; then
classes=$({ grep -hoE '(class|struct) VEKTON_API [A-Za-z_][A-Za-z_0-9]*' "$headers"/*.h | awk '{ print $3 }'
  sed -nE 's/^extern template class ([A-Za-z_0-9]+)<.*/\1/p' "$headers"/*.h; } | sort -u)
functions=$(grep -hoE '^VEKTON_API [^(]*[^A-Za-z_0-9(]([A-Za-z_][A-Za-z_0-9]*)\(' "$headers"/*.h |
  sed -E 's/.*[^A-Za-z_0-9]([A-Za-z_][A-Za-z_0-9]*)\($/\1/' | sort -u)
test -n "$classes" -a -n "$functions" || { echo "no VEKTON_API declarations found in $headers"; exit 1; }
names=$(printf '%s\n' $classes | paste -sd'|')
funcs=$(printf '%s\n' $functions | paste -sd'|')
# Global code symbols of the archives; members of a public class (any template argument) and
# the public functions, without the helpers local to them.
promised=$(nm -C --defined-only "$@" 2>/dev/null | awk '$2 ~ /^[TW]$/ { $1=""; $2=""; sub(/^  /, ""); print }' |
  grep -E "^norvalis::(internal::)?(($names)(<[^>]*>)?::|($funcs)\()" | grep -v '{lambda' | sort -u)
test -n "$promised" || { echo "no public definitions found in $*"; exit 1; }
missing=$(comm -23 <(printf '%s\n' "$promised") <(printf '%s\n' "$syms" | sort -u))
# A destructor the header leaves implicit is inline: applications make their own.
implicit=$(printf '%s\n' $classes | while read -r c; do grep -qE "~$c\(\);" "$headers"/*.h || echo "$c"; done | paste -sd'|')
[ -z "$implicit" ] || missing=$(printf '%s\n' "$missing" | grep -Ev "::(${implicit})(<[^>]*>)?::~(${implicit})\(\)$" || true)
if [ -n "$missing" ]; then
  printf 'defined by the runtime but not exported:\n%s\n' "$missing"
  exit 1
fi
fi

# Each instance the headers declare extern is exported (else every use of it fails to link).
declare -A spelled=([int8_t]="signed char" [uint8_t]="unsigned char" [int16_t]=short [uint16_t]="unsigned short"
  [int32_t]=int [uint32_t]="unsigned int" [int64_t]=long [uint64_t]="unsigned long")
while read -r cls arg; do
  [ -n "$cls" ] || continue
  type=${spelled[$arg]:-$arg}
  grep -qF "norvalis::$cls<$type>::$cls(" <<<"$syms" ||
    { echo "extern template $cls<$arg>: no constructor exported"; exit 1; }
done < <(sed -nE 's/^extern template class ([A-Za-z_0-9]+)<([^>]+)>;.*/\1 \2/p' "$headers"/*.h)

echo "$(printf '%s\n' "$syms" | wc -l) exported symbols, all norvalis API${promised:+; $(printf '%s\n' "$promised" | wc -l) public definitions, all exported}"
