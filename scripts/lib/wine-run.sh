#!/usr/bin/env bash
# The Windows programs and the cross-built test suite under Wine 10, headless,
# with simulated devices on COM ports: bootsim on pseudo-terminals that Wine
# maps as COM2 (never answers), COM3 (a boot loader), COM4 (refuses the file
# info), COM5 (hangs up mid-transfer) and COM6 (a boot loader on a line paced
# at 460800 baud). Called by scripts/windows with the folder that holds the
# executables (and tests/ with the suite); what it saw goes to FOLDER/wine.
#
# It runs in a mount namespace of its own whose /dev holds no serial device
# node of this machine (only null, zero, full, random, urandom, tty, ptmx,
# pts and shm), and Wine is told to map the simulated ports: nothing it runs
# can reach a real serial port, and Wine has no other port to map.
#
# Wine 10 comes from ../shared/vendor (checked against its .sha256): Debian
# 12's Wine 8 never completes the serial wait that Qt Serial Port's Windows
# backend waits for, so no answer would reach the programs. The
# pseudo-terminals are given the modem ioctls a real port has
# (tools/wine/ptymodem.c), without which Wine 10 cancels that wait.
set -euo pipefail
source "$(dirname "$0")/common.sh"

out="$1"
cache="${NAVIRO2_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/naviro2update-windows}"
if [ -z "${NAVIRO2_WINE_NAMESPACE:-}" ]; then
    # Debian's wine64 brings the libraries and fonts Wine 10 runs on.
    ensure_packages wine64 xvfb xauth xdotool x11-apps netpbm util-linux gcc libc6-dev xz-utils fonts-dejavu-core
    archive="${NAVIRO2_WINE10_ARCHIVE:-$(vendor_dir)/wine-10.0-x86_64-minimal.tar.xz}"
    [ -f "$archive" ] && [ -f "$archive.sha256" ] || { echo "wine run: $archive (and its .sha256) is missing" >&2; exit 1; }
    wine10="$cache/wine-10.0-$(cut -c1-16 "$archive.sha256")"
    if [ ! -f "$wine10/.complete" ]; then
        (cd "$(dirname "$archive")" && sha256sum --check --status "$(basename "$archive").sha256") \
            || { echo "wine run: $archive does not match its checksum" >&2; exit 1; }
        rm -rf "$wine10"
        mkdir -p "$wine10"
        tar -xJf "$archive" -C "$wine10"
        touch "$wine10/.complete"
        log "Wine 10 unpacked into $wine10"
    fi
    # The simulator is a Linux program, built with the other host tools.
    configure_and_build "$(release_dir)" -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF
    ns=(unshare --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount --propagation private)
    exec "${ns[@]}" env NAVIRO2_WINE_NAMESPACE=1 NAVIRO2_WINE10="$wine10" bash "$0" "$@"
fi

newdev=$(mktemp -d)
mount -t tmpfs -o mode=755 tmpfs "$newdev"
for node in null zero full random urandom tty; do
    touch "$newdev/$node"
    mount --bind "/dev/$node" "$newdev/$node"
done
for folder in pts shm; do
    mkdir "$newdev/$folder"
    mount --bind "/dev/$folder" "$newdev/$folder"
done
# New pseudo-terminals come from the devpts mount itself, as in a container.
ln -s pts/ptmx "$newdev/ptmx"
ln -s /proc/self/fd "$newdev/fd"
mount --move "$newdev" /dev
[ -z "$(find /dev -maxdepth 1 -name 'tty?*' -print -quit)" ] || { echo "wine run: serial nodes still in /dev" >&2; exit 1; }
log "a /dev without serial device nodes for Wine"

wine="$NAVIRO2_WINE10/wine10-install/bin/wine64"
wineserver="$NAVIRO2_WINE10/wine10-install/bin/wineserver"
bootsim="$(release_dir)/tools/bootsim/bootsim"
seen="$out/wine"
rm -rf "$seen"
mkdir -p "$seen"
export WINEARCH=win64 WINEPREFIX="${NAVIRO2_WINE_PREFIX:-$cache/wineprefix-10}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" XDG_RUNTIME_DIR="$seen/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
gcc -shared -fPIC -O2 -o "$seen/ptymodem.so" "$ROOT/tools/wine/ptymodem.c" -ldl
export LD_PRELOAD="$seen/ptymodem.so"

sims=()
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    started=$SECONDS
    log "making the Wine prefix $WINEPREFIX"
    "$wine" wineboot --init >"$seen/wineboot.log" 2>&1 || true
    "$wineserver" -w
    log "Wine prefix made in $((SECONDS - started)) s"
fi

status=0
failures=0
fail() { echo "wine run: $*" >&2; status=1; failures=$((failures + 1)); }

# end_program PID NAME: SIGTERM to the processes below PID (this run's own)
# whose program is NAME (under Wine, the Windows program's path is the
# process's first argument). Never by name alone: another run's station on
# this machine is not this run's to end.
end_program() {
    local pid argv0
    for pid in $(descendants "$1"); do
        argv0=
        { IFS= read -r -d '' argv0 <"/proc/$pid/cmdline"; } 2>/dev/null
        [[ "$argv0" == *"$2" ]] && kill -TERM "$pid" 2>/dev/null
    done
    return 0
}
# descendants PID: every process below PID, each after its children.
descendants() {
    local child
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        descendants "$child"
        echo "$child"
    done
}

# ------------------------------------------------------------ the suite
# Every test that needs neither a pseudo-terminal nor a system serial port,
# cross-built by scripts/windows (the list of those that cannot run here is
# in tests/CMakeLists.txt).
# NAVIRO2_WINE_PROGRAMS_ONLY=1 tries the programs alone (a release's);
# NAVIRO2_WINE_SUITE_ONLY=1 the suite alone.
suite_ran=0
suite_failed=0
# run_test TEST DISPLAY: one test under Wine on an X display of its own; its
# exit status goes to wine/NAME.rc. Wine passes on only WINEQT_* variables
# (as QT_*). The offscreen platform of a static Qt has no fonts of its own,
# and Wine makes windows of its own (Qt's message window) only on a display.
run_test() {
    local test="$1" display="$2" name rc=0
    name=$(basename "$test" .exe)
    (cd "$seen" && WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_FONTDIR=Z:/usr/share/fonts/truetype/dejavu \
        timeout 300 xvfb-run -n "$display" "$wine" "$test" -o "$name.txt,txt" >/dev/null 2>&1) || rc=$?
    echo "$rc" >"$seen/$name.rc"
}
# The tests mostly wait (timers, the window's events): up to four at once,
# each on a display number nobody else holds.
tests=()
[ -n "${NAVIRO2_WINE_PROGRAMS_ONLY:-}" ] || for test in "$out"/tests/*.exe; do
    [ -e "$test" ] && tests+=("$test")
done
display=140
for test in "${tests[@]}"; do
    while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
    run_test "$test" "$display" &
    display=$((display + 1))
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n || true; done
done
wait
for test in "${tests[@]}"; do
    name=$(basename "$test" .exe)
    rc=$(cat "$seen/$name.rc" 2>/dev/null || echo "none")
    totals=$(tr -d '\r' <"$seen/$name.txt" 2>/dev/null | grep '^Totals:' || echo "no result")
    log "under Wine: $name: exit $rc, $totals"
    suite_ran=$((suite_ran + 1))
    if [ "$rc" != 0 ]; then
        suite_failed=$((suite_failed + 1))
        tr -d '\r' <"$seen/$name.txt" 2>/dev/null | grep -E '^(FAIL|   )' | head -20 >&2 || true
        fail "$name failed under Wine (exit $rc)"
    fi
done
[ "$suite_ran" -gt 0 ] || [ -n "${NAVIRO2_WINE_PROGRAMS_ONLY:-}" ] || fail "no test of the suite was cross-built into $out/tests"
# NAVIRO2_WINE_SUITE_ONLY=1 stops here: the programs are tried by whoever
# built them (CI: the release check, on a release's signed programs).
if [ -n "${NAVIRO2_WINE_SUITE_ONLY:-}" ]; then
    echo "suite under Wine: $suite_ran tests, $suite_failed failed" | tee "$seen/summary.txt" >&2
    [ "$status" = 0 ] && log "wine run: the suite passed"
    exit "$status"
fi

# ------------------------------------------------------------ the devices
start_bootsim "$bootsim" "$seen/com2-bootsim.out" --log-events --silent
sims+=("$sim_pid"); com2=$sim_port
start_bootsim "$bootsim" "$seen/com3-bootsim.out" --log-events --reboot-answer ok
sims+=("$sim_pid"); com3=$sim_port; com3_pid=$sim_pid
start_bootsim "$bootsim" "$seen/com4-bootsim.out" --fault bad-status@file-info
sims+=("$sim_pid"); com4=$sim_port
start_bootsim "$bootsim" "$seen/com5-bootsim.out" --fault hang-up@data#3
sims+=("$sim_pid"); com5=$sim_port
start_bootsim "$bootsim" "$seen/com6-bootsim.out" --reboot-answer ok --baud 460800
sims+=("$sim_pid"); com6=$sim_port; com6_pid=$sim_pid

# The simulated ports, and no mapping left from an earlier run.
"$wineserver" -k 2>/dev/null || true
"$wine" reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /f >/dev/null 2>&1 || true
"$wine" reg delete 'HKLM\Software\Wine\Ports' /f >/dev/null 2>&1 || true
for mapping in "COM2=$com2" "COM3=$com3" "COM4=$com4" "COM5=$com5" "COM6=$com6"; do
    "$wine" reg add 'HKLM\Software\Wine\Ports' /v "${mapping%%=*}" /t REG_SZ /d "${mapping#*=}" /f >/dev/null 2>&1
done
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
log "COM2 $com2 (never answers), COM3 $com3 (boot loader), COM4 $com4 (refuses the file info), COM5 $com5 (hangs up), COM6 $com6 (boot loader at 460800 baud)"

# run_flash NAME ARGS...: naviro2flash.exe under Wine, its record in NAME.jsonl;
# its exit status in rc.
run_flash() {
    local name="$1"
    shift
    rc=0
    rm -f "$seen/$name.jsonl"
    timeout 120 "$wine" "$out/naviro2flash.exe" "$@" --record "Z:$seen/$name.jsonl" \
        >"$seen/$name.out" 2>"$seen/$name.err" || rc=$?
    log "naviro2flash.exe $*: exit $rc"
}
# record_says NAME FIELD VALUE: the one record of run NAME has FIELD = VALUE.
record_says() {
    local lines
    lines=$(grep -c . "$seen/$1.jsonl" 2>/dev/null || true)
    [ "$lines" = 1 ] || { fail "$1: $lines records, not one"; return; }
    grep -q "\"$2\":\"$3\"" "$seen/$1.jsonl" || fail "$1: the record does not say $2 $3: $(cat "$seen/$1.jsonl")"
}

rc=0
timeout 60 "$wine" "$out/naviro2flash.exe" --version >"$seen/version.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && grep -q '^naviro2flash ' "$seen/version.out" || fail "naviro2flash.exe --version: exit $rc"
image_sha=$(tr -d '\r' <"$seen/version.out" | sed -n 's/.*SHA-256 \([0-9a-f]*\).*/\1/p')
rc=0
timeout 60 "$wine" "$out/naviro2flash.exe" --no-such-option >/dev/null 2>"$seen/usage.err" || rc=$?
[ "$rc" = 2 ] && grep -q "Try 'naviro2flash --help'." "$seen/usage.err" || fail "naviro2flash.exe --no-such-option: exit $rc"
timeout 60 "$wine" "$out/naviro2flash.exe" --list >"$seen/list.out" 2>&1 || true
tr -d '\r' <"$seen/list.out" | head -n 1 | grep -q '^NAME	LOCATION	' || fail "--list has no header line: $(cat "$seen/list.out")"
tr -d '\r' <"$seen/list.out" | tail -n +2 | cut -f1 >"$seen/list.names"
for port in COM2 COM3 COM4 COM5 COM6; do
    grep -qx "$port" "$seen/list.names" || fail "--list does not show $port: $(cat "$seen/list.out")"
done
grep -vqx 'COM[2-6]' "$seen/list.names" && fail "--list shows other ports: $(cat "$seen/list.out")"
# Why no device is found: the zip's Troubleshoot shortcut runs --doctor and
# waits for a key (here the end of its input). The handshake goes to every
# port; COM2 is silent, the others hold boot loaders.
# The zip's own, beside its programs (never copied here from the sources).
[ -f "$out/Troubleshoot.cmd" ] || fail "no Troubleshoot.cmd beside the programs: the zip lacks it"
(cd "$out" && timeout 120 "$wine" cmd /c Troubleshoot.cmd </dev/null >"$seen/doctor.out" 2>&1) || true
tr -d '\r' <"$seen/doctor.out" >"$seen/doctor.txt"
grep -q '^Press any key' "$seen/doctor.txt" || fail "Troubleshoot.cmd does not wait for a key: $(cat "$seen/doctor.txt")"
grep -A1 '^COM2: ' "$seen/doctor.txt" | grep -q '^  nothing answered the handshake$' \
    || fail "--doctor does not say COM2 is silent: $(cat "$seen/doctor.txt")"
grep -q '^The boot loader answers on COM3, COM4, COM5, COM6: naviro2flash --port COM3 updates it' "$seen/doctor.txt" \
    || fail "--doctor's verdict: $(cat "$seen/doctor.txt")"
log "Troubleshoot.cmd: --doctor named COM2 silent and the boot loaders on COM3 to COM6"

# Whole updates: unpaced, and at the line's own pace.
run_flash update --port COM3 -v
[ "$rc" = 0 ] || fail "update on COM3: exit $rc: $(cat "$seen/update.err")"
record_says update result updated
run_flash update-paced --port COM6
[ "$rc" = 0 ] || fail "paced update on COM6: exit $rc: $(cat "$seen/update-paced.err")"
record_says update-paced result updated
# Each way an attempt fails, with its exit code and record.
run_flash silent --port COM2
[ "$rc" = 4 ] || fail "silent COM2: exit $rc, not 4"
record_says silent cause no-answer
run_flash refused --port COM4
[ "$rc" = 1 ] || fail "COM4 refusing the file info: exit $rc, not 1"
record_says refused cause refused
run_flash hang-up --port COM5
[ "$rc" = 1 ] || fail "COM5 hanging up: exit $rc, not 1"
record_says hang-up cause lost
# Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event) mid-transfer on
# the paced line: exit 130, the record says interrupted.
rm -f "$seen/interrupt.jsonl"
timeout 120 "$wine" "$out/naviro2flash.exe" --port COM6 --record "Z:$seen/interrupt.jsonl" \
    >"$seen/interrupt.out" 2>"$seen/interrupt.err" &
flash_pid=$!
for _ in $(seq 100); do
    pid=$(pgrep -f 'naviro2flash.exe --port COM6 --record' | grep -vx "$flash_pid" | tail -n 1 || true)
    [ -n "$pid" ] && break
    sleep 0.1
done
sleep 3
[ -n "$pid" ] && kill -INT "$pid"
rc=0
wait "$flash_pid" || rc=$?
log "naviro2flash.exe --port COM6, Ctrl-C after 3 s: exit $rc"
[ "$rc" = 130 ] || fail "Ctrl-C: exit $rc, not 130"
record_says interrupt result interrupted

# ------------------------------------------------------------ the station
# A COM port that appears while naviro2flash.exe --watch runs, as a USB
# adapter plugged in does: a new dosdevices link and a SERIALCOMM value
# (Wine reads both when asked, so a new --list shows the port at once).
appear_port() {
    ln -sfn "$2" "$WINEPREFIX/dosdevices/${1,,}"
    "$wine" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\Naviro2Sim$1" /t REG_SZ /d "$1" /f >/dev/null 2>&1
}
remove_port() {
    rm -f "$WINEPREFIX/dosdevices/${1,,}"
    "$wine" reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\Naviro2Sim$1" /f >/dev/null 2>&1 || true
}
# idle_cost PID: the CPU a station watching for boards costs while none
# comes, over 10 s: its own and the Wine server's (where its registry and
# device calls go), from the scheduler's count in nanoseconds.
idle_cost() {
    local pid="$1" server before_own before_server after_own after_server own shared
    [ -n "$pid" ] || { fail "idle station: no process"; return; }
    server=$(pgrep -x wineserver | head -n 1 || true)
    cpu_ns() { [ -n "$1" ] && cut -d' ' -f1 "/proc/$1/schedstat" 2>/dev/null || echo 0; }
    sleep 2
    before_own=$(cpu_ns "$pid"); before_server=$(cpu_ns "$server")
    sleep 10
    after_own=$(cpu_ns "$pid"); after_server=$(cpu_ns "$server")
    own=$(( (after_own - before_own) / 1000000 )) shared=$(( (after_server - before_server) / 1000000 ))
    log "idle station over 10 s: its own CPU ${own} ms ($(awk "BEGIN{printf \"%.2f\", $own / 100}") % of a core), the Wine server's ${shared} ms"
    echo "idle station: ${own} ms own, ${shared} ms Wine server, in 10 s" >>"$seen/idle.txt"
    # Looked at twice a second, an idle station cost about 1 % of a core here.
    [ "$own" -le 10 ] || fail "an idle station costs ${own} ms of CPU in 10 s (more than 0.1 % of a core)"
}
# station_run NAME PORT ARGS...: a station started with ARGS; once it
# watches, PORT appears with a boot loader behind it, which the station must
# flash and record; Ctrl-C then stops it with 0.
station_run() {
    local name="$1" port="$2" sim flash pid _
    shift 2
    remove_port "$port"
    start_bootsim "$bootsim" "$seen/$name-bootsim.out" --log-events --reboot-answer ok
    sims+=("$sim_pid")
    sim=$sim_pid
    rm -f "$seen/$name.jsonl"
    timeout 120 "$wine" "$out/naviro2flash.exe" --watch "$@" --record "Z:$seen/$name.jsonl" \
        >"$seen/$name.out" 2>"$seen/$name.err" &
    flash=$!
    for _ in $(seq 150); do
        grep -qs 'watching' "$seen/$name.out" "$seen/$name.err" && break
        sleep 0.2
    done
    [ "$name" != station ] || idle_cost "$(pgrep -f 'naviro2flash.exe --watch' | grep -vx "$flash" | tail -n 1 || true)"
    appear_port "$port" "$sim_port"
    for _ in $(seq 150); do
        grep -qs '"result":"updated"' "$seen/$name.jsonl" && break
        sleep 0.2
    done
    pid=$(pgrep -f 'naviro2flash.exe --watch' | grep -vx "$flash" | tail -n 1 || true)
    [ -n "$pid" ] && kill -INT "$pid"
    rc=0
    wait "$flash" || rc=$?
    remove_port "$port"
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    log "naviro2flash.exe --watch $*, $port appearing: exit $rc"
    [ "$rc" = 0 ] || fail "$name: the station exited $rc after Ctrl-C, not 0: $(cat "$seen/$name.err")"
    record_says "$name" result updated
    grep -qF "\"location\":\"\\\\\\\\.\\\\$port\"" "$seen/$name.jsonl" \
        || fail "$name: the record does not give $port's location: $(cat "$seen/$name.jsonl")"
    grep -q '^bootsim: violations: none' "$seen/$name-bootsim.out" || fail "$name: protocol violations: $(cat "$seen/$name-bootsim.out")"
    grep -q "^bootsim: image sha256: $image_sha" "$seen/$name-bootsim.out" || fail "$name: the image is not the compiled-in one"
}
# Every port that appears is a slot; and a slot named as a user may spell it.
station_run station COM7
station_run station-slot COM8 --port 'A=\\.\com8'

# The station's window, from a station file with one slot, A=COM9: the port
# appears with a boot loader behind it; the board is flashed, the window's
# station says PASS for slot A (in the table it publishes, which its tile
# shows) and the record is written as naviro2flash's.
station_window_run() {
    local name=station-window port=COM9 sim station _ failed_before=$failures
    remove_port "$port"
    start_bootsim "$bootsim" "$seen/$name-bootsim.out" --log-events --reboot-answer ok
    sims+=("$sim_pid")
    sim=$sim_pid
    rm -f "$seen/$name.jsonl" "$seen/$name-table.json"
    printf 'station = wine line\nrecord = Z:%s\nslot = A=%s\n' "$seen/$name.jsonl" "$port" >"$seen/$name.conf"
    # A fresh Wine session, on a display: the console runs above started
    # Wine's desktop process without one, and a window cannot be made there.
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    # On Windows' own platform (the program links no other), on a virtual
    # display.
    (cd "$seen" && timeout 120 xvfb-run -a -s "-screen 0 1600x1200x24" "$wine" "$out/naviro2station.exe" \
        --config "Z:$seen/$name.conf" --state "Z:$seen/$name-table.json" >"$seen/$name.out" 2>"$seen/$name.err") &
    station=$!
    for _ in $(seq 150); do
        [ -s "$seen/$name-table.json" ] && break
        sleep 0.2
    done
    appear_port "$port" "$sim_port"
    for _ in $(seq 150); do
        grep -qs '"result":"updated"' "$seen/$name.jsonl" && grep -qs '"phase":"passed"' "$seen/$name-table.json" && break
        sleep 0.2
    done
    grep -qs '"slot":"A"[^}]*"phase":"passed"\|"phase":"passed"[^}]*"slot":"A"' "$seen/$name-table.json" \
        || fail "$name: slot A's tile does not say PASS: $(cat "$seen/$name-table.json" 2>/dev/null) $(cat "$seen/$name.err")"
    record_says "$name" result updated
    record_says "$name" station "wine line"
    # A window without a console hears no Ctrl-C: the test ends it.
    end_program "$station" naviro2station.exe
    wait "$station" 2>/dev/null || true
    remove_port "$port"
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    grep -q '^bootsim: violations: none' "$seen/$name-bootsim.out" || fail "$name: protocol violations: $(cat "$seen/$name-bootsim.out")"
    [ "$failures" != "$failed_before" ] || log "naviro2station.exe, $port appearing in slot A: PASS, recorded"
}
station_window_run

# find_window NAME: a visible window whose name matches NAME, waited for up
# to 30 s; empty if none came. Handed to the scripts run on a virtual display
# as text (xvfb-run's sh drops exported functions).
find_window() {
    local win= _
    for _ in $(seq 60); do
        win=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
        [ -n "$win" ] && break
        sleep 0.5
    done
    echo "$win"
}

# The window, on a virtual X display, at 96 dpi: Update pressed from the
# keyboard walks COM2 (silent) and updates COM3, and pressed again (the button
# has the focus back) updates it once more. Then at 192 dpi (200 %): the
# window comes up about twice the size, and updates again (the picture shows
# the message line whole). Each in a fresh Wine session: the
# console runs above started Wine's desktop process without a display.
# window_run DPI PRESSES NAME: sizes in NAME.size ("WIDTH HEIGHT"), pictures
# NAME-started.png and NAME-after-update.png, updates counted on COM3.
window_run() {
    local dpi="$1" presses="$2" name="$3"
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    for key in 'HKCU\Control Panel\Desktop' 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'; do
        "$wine" reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    done
    "$wineserver" -w 2>/dev/null || true
    xvfb-run -a -s "-screen 0 1600x1200x24" bash -c "$(declare -f find_window)"'
        set -u
        wine="$1" out="$2" seen="$3" name="$4" presses="$5" title="$6"
        "$wine" "$out/naviro2update.exe" >"$seen/$name.log" 2>&1 &
        win=$(find_window "$title")
        [ -n "$win" ] || { echo "no window" >>"$seen/$name.log"; exit 1; }
        sleep 2
        eval "$(xdotool getwindowgeometry --shell "$win")"
        echo "$WIDTH $HEIGHT" >"$seen/$name.size"
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$seen/$name-started.png"
        xdotool windowactivate --sync "$win" 2>/dev/null || true
        for press in $(seq "$presses"); do
            before=$(grep -c "^bootsim: event reboot" "$seen/com3-bootsim.out")
            # To whatever has the focus: the button, if it kept it.
            xdotool key space
            for _ in $(seq 40); do
                [ "$(grep -c "^bootsim: event reboot" "$seen/com3-bootsim.out")" -gt "$before" ] && break
                sleep 0.5
            done
            sleep 2
        done
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$seen/$name-after-update.png"
        xdotool windowclose "$win" 2>/dev/null || xdotool key --window "$win" alt+F4
        sleep 2
    ' _ "$wine" "$out" "$seen" "$name" "$presses" "^${NAVIRO2_WINE_TITLE:-NAVIRO2 update}" \
        || fail "the window did not start under Wine at $dpi dpi: $(cat "$seen/$name.log")"
}
updates_before=$(grep -c '^bootsim: event reboot' "$seen/com3-bootsim.out" || true)
window_run 96 2 window
updates_after=$(grep -c '^bootsim: event reboot' "$seen/com3-bootsim.out" || true)
[ "$updates_after" -ge $((updates_before + 2)) ] \
    || fail "two presses of Space in the window updated COM3 $((updates_after - updates_before)) times, not twice"
grep -q '^bootsim: event handshake' "$seen/com2-bootsim.out" || fail "the window's walk sent no handshake to COM2"
[ -s "$seen/window-after-update.png" ] || fail "no picture of the window"
before_192=$updates_after
window_run 192 1 window-192dpi
updates_after=$(grep -c '^bootsim: event reboot' "$seen/com3-bootsim.out" || true)
[ "$updates_after" -gt "$before_192" ] || fail "at 192 dpi, Space in the window did not update COM3"
read -r w96 h96 <"$seen/window.size" || true
read -r w192 h192 <"$seen/window-192dpi.size" || true
log "the window under Wine: ${w96:-?}x${h96:-?} at 96 dpi, ${w192:-?}x${h192:-?} at 192 dpi"
if [ -n "${w96:-}" ] && [ -n "${w192:-}" ]; then
    for ratio in $((w192 * 100 / w96)) $((h192 * 100 / h96)); do
        [ "$ratio" -ge 175 ] && [ "$ratio" -le 225 ] \
            || fail "at 192 dpi the window is ${w192}x${h192}, not about twice ${w96}x${h96}"
    done
else
    fail "the window's size was not read at both 96 and 192 dpi"
fi

# naviro2flash.exe double-clicked: Explorer gives it a console of its own,
# as `start` does here (a console window on a virtual display). It says
# what it will do and flashes nothing until Enter is pressed; then it walks
# the ports and updates COM3, and its window stays until Enter again.
double_click_run() {
    local before after
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    before=$(grep -c '^bootsim: event reboot' "$seen/com3-bootsim.out" || true)
    xvfb-run -a -s "-screen 0 1600x1200x24" bash -c "$(declare -f find_window)"'
        set -u
        wine="$1" out="$2" seen="$3"
        reboots() { grep -c "^bootsim: event reboot" "$seen/com3-bootsim.out" || true; }
        start=$(reboots)
        # `start /wait` lasts as long as the program it started.
        "$wine" start /wait /unix "$out/naviro2flash.exe" >"$seen/double-click.log" 2>&1 &
        started=$!
        alive() { kill -0 "$started" 2>/dev/null; }
        win=$(find_window naviro2flash)
        [ -n "$win" ] || { echo "no console window" >>"$seen/double-click.log"; exit 1; }
        sleep 3
        alive || { echo "it did not wait to be asked" >>"$seen/double-click.log"; exit 1; }
        [ "$(reboots)" = "$start" ] || { echo "it flashed before it was asked" >>"$seen/double-click.log"; exit 1; }
        xdotool windowactivate --sync "$win" 2>/dev/null || true
        xdotool key Return
        for _ in $(seq 60); do
            [ "$(reboots)" -gt "$start" ] && break
            sleep 0.5
        done
        sleep 2
        alive || { echo "its window closed before its result could be read" >>"$seen/double-click.log"; exit 1; }
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$seen/double-click.png"
        xdotool windowactivate --sync "$win" 2>/dev/null || true
        xdotool key Return
        for _ in $(seq 20); do
            alive || exit 0
            sleep 0.5
        done
        echo "Enter did not close it" >>"$seen/double-click.log"
        exit 1
    ' _ "$wine" "$out" "$seen" || fail "naviro2flash.exe double-clicked: $(cat "$seen/double-click.log")"
    "$wineserver" -k 2>/dev/null || true
    after=$(grep -c '^bootsim: event reboot' "$seen/com3-bootsim.out" || true)
    [ "$after" -gt "$before" ] || fail "naviro2flash.exe double-clicked did not update COM3 after Enter"
    log "naviro2flash.exe double-clicked: asked first, updated COM3 after Enter, closed on Enter"
}
double_click_run

# What the boot loaders received.
for pid_port in "$com3_pid:com3" "$com6_pid:com6"; do
    kill -TERM "${pid_port%%:*}"
    wait "${pid_port%%:*}" 2>/dev/null || true
    report="$seen/${pid_port#*:}-bootsim.out"
    grep -q '^bootsim: violations: none' "$report" || fail "${pid_port#*:}: protocol violations: $(cat "$report")"
    grep -q "^bootsim: image sha256: $image_sha" "$report" || fail "${pid_port#*:}: the image is not the compiled-in one"
done

{
    echo "suite under Wine: $suite_ran tests, $suite_failed failed"
    echo "updates completed on COM3: $(sed -n 's/^bootsim: updates completed: //p' "$seen/com3-bootsim.out")"
    echo "updates completed on COM6 (paced): $(sed -n 's/^bootsim: updates completed: //p' "$seen/com6-bootsim.out")"
} | tee "$seen/summary.txt" >&2
[ "$status" = 0 ] && log "wine run: passed"
exit "$status"
