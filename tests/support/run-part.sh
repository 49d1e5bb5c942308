#!/bin/sh
# run-part.sh TEST PART PARTS: runs share PART (0 to PARTS-1) of TEST's cases,
# each data row (or function without rows) being one case, dealt out in turn
# in the order TEST declares them. CTest runs the shares of a long test side
# by side, as it runs separate tests; together they run every case once.
set -eu
test=$1 part=$2 parts=$3
cases=$("$test" -datatags)
set -f
set --
index=0
newline='
'
old_ifs=$IFS
IFS=$newline
for line in $cases; do
    rest=${line#* }    # "function" or "function tag"
    function=${rest%% *}
    if [ "$rest" = "$function" ]; then
        case_name=$function
    else
        case_name="$function:${rest#* }"
    fi
    if [ $((index % parts)) -eq "$part" ]; then
        set -- "$@" "$case_name"
    fi
    index=$((index + 1))
done
IFS=$old_ifs
if [ $# -eq 0 ]; then
    echo "run-part: $test has no case for share $part of $parts" >&2
    exit 1
fi
exec "$test" "$@"
