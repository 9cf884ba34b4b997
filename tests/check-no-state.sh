#!/usr/bin/env bash
# Checks that the given object files define no writable variable (in .data or
# .bss) other than the names allowed, so that a front end keeps no state of
# its own between runs. Usage: check-no-state.sh ALLOWED OBJECT...
# ALLOWED is a comma-separated list of names.
set -euo pipefail
allowed=$1
shift
found=$(objdump -t "$@" | c++filt |
  awk '$0 ~ /[ \t](\.bss|\.data|\.tbss|\.tdata)([.][^ \t]*)?[ \t]/ && $0 !~ /\.data\.rel\.ro/ &&
       $3 != "d" && $2 != "d" { sub(/^.*[ \t][0-9a-f]+[ \t]+/, ""); print }' |
  sed 's/^\.hidden //' | grep -v -E '^(__odr_asan|__asan|___asan|DW\.ref\.)' | sort -u || true)
unexpected=""
while IFS= read -r name; do
  [ -z "$name" ] && continue
  short=${name##*::}
  case ",$allowed," in *",$short,"*) continue ;; esac
  unexpected+="$name"$'\n'
done <<<"$found"
[ -z "$unexpected" ] || { printf 'writable state found:\n%s' "$unexpected"; exit 1; }
echo "no writable state${allowed:+ besides: $allowed}"
