#!/usr/bin/env bash
# The scripts' own behaviour: usage and exit codes, no harm from a stray
# argument, no committed results overwritten, no process left behind when
# scripts/run is stopped.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$ROOT"
failures=0
check() { # check DESCRIPTION EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1: expected $2, got $3"
        failures=$((failures + 1))
    fi
}

results_before=$(sha256sum bench/results.md)
for script in run test fuzz bench package windows; do
    out=$(bash "scripts/$script" --help 2>&1); rc=$?
    check "scripts/$script --help exits 0" 0 "$rc"
    check "scripts/$script --help prints its usage" 1 "$(grep -c '^usage: scripts/'"$script" <<<"$out")"
    out=$(bash "scripts/$script" --no-such-option 2>&1); rc=$?
    check "scripts/$script --no-such-option exits 2" 2 "$rc"
    check "scripts/$script --no-such-option builds nothing" 0 "$(grep -c '^== \|^\[' <<<"$out")"
done
for args in "--screenshot" "--image" "--qt 7" "--qt"; do
    # shellcheck disable=SC2086
    bash scripts/run $args >/dev/null 2>&1; check "scripts/run $args exits 2" 2 $?
done
bash scripts/fuzz -5 >/dev/null 2>&1; check "scripts/fuzz -5 exits 2" 2 $?
bash scripts/bench --output >/dev/null 2>&1; check "scripts/bench --output without a file exits 2" 2 $?
check "bench/results.md untouched" "$results_before" "$(sha256sum bench/results.md)"

# Stopping scripts/run mid-update stops everything it started.
log=$(mktemp)
bash scripts/run >"$log" 2>&1 &
run_pid=$!
tools="$ROOT/build/release-qt5/tools"
for _ in $(seq 1200); do
    grep -q '^progress: ' "$log" && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.25
done
check "scripts/run reached the update" 1 "$(grep -c '^progress: 1%' "$log")"
kill -TERM "$run_pid"
wait "$run_pid"; rc=$?
check "scripts/run ends on TERM with 143" 143 "$rc"
sleep 0.5
check "no simulator or demo left running" "" "$(pgrep -f "$tools/" | tr '\n' ' ')"
rm -f "$log"

# Stopping scripts/run while it builds stops the build too.
touch "$ROOT/src/engine/protocol.cpp" "$ROOT/src/engine/updatesession.cpp"
log=$(mktemp)
bash scripts/run >"$log" 2>&1 &
run_pid=$!
build_dir="$ROOT/build/release-qt5"
for _ in $(seq 400); do
    pgrep -f "ninja|cmake --build $build_dir" >/dev/null && pgrep -f "cc1plus.*$ROOT/src" >/dev/null && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.05
done
kill -TERM "$run_pid"
wait "$run_pid"; rc=$?
check "scripts/run stopped while building ends with 143" 143 "$rc"
sleep 1
check "no cmake, ninja or compiler left running" "" "$(pgrep -f "cmake --build $build_dir|cc1plus.*$ROOT/src" | tr '\n' ' ')"
rm -f "$log"

[ "$failures" = 0 ] && echo "scripts: all checks passed"
exit "$((failures > 0))"
