#!/usr/bin/env bash
# Checks that the engine library exports every name of its export list, with
# C linkage, and no C++ symbol.
set -euo pipefail
lib=$1 map=$2
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort)
wanted=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
missing=$(comm -23 <(echo "$wanted") <(echo "$exported"))
extra=$(comm -13 <(echo "$wanted") <(echo "$exported"))
[ -z "$missing" ] || { echo "not exported: $missing"; exit 1; }
[ -z "$extra" ] || { echo "exported but not listed: $extra"; exit 1; }
echo "all $(echo "$wanted" | wc -l) engine functions exported"
