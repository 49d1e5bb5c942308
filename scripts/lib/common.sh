# Shared by the scripts in this folder: where things are, and installing what
# a fresh Debian 12 machine lacks.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
QT_MAJOR="${QT_MAJOR:-5}"

log() { printf '== %s\n' "$*" >&2; }

qt_packages() {
    if [ "$QT_MAJOR" = 6 ]; then
        echo qt6-base-dev qt6-serialport-dev libgl-dev qt6-l10n-tools
    else
        echo qtbase5-dev libqt5serialport5-dev qttools5-dev-tools
    fi
}

# ensure_packages PKG... installs the Debian packages that are not there yet.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    if [ -z "${UPDATER_APT_UPDATED:-}" ]; then
        "${sudo[@]}" apt-get update -qq
        export UPDATER_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

ensure_build_tools() {
    # shellcheck disable=SC2046
    ensure_packages cmake ninja-build g++ pkg-config libssl-dev libmosquitto-dev $(qt_packages)
}

# acquire_build_lock DIR: holds a lock on DIR's build for the rest of the
# script, so that two scripts started together in one clone take turns
# instead of racing in the same folder.
#
# A script that another one runs while holding that lock (the release check
# runs the Wine run) would wait for its own parent for ever: the locks held
# are named in NAVIRO2_HELD_LOCKS, which children inherit, and one already
# held up the process tree is not taken again.
acquire_build_lock() {
    local dir="$1" fd
    mkdir -p "$(dirname "$dir")"
    dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")
    case ":${NAVIRO2_HELD_LOCKS:-}:" in
        *":$dir:"*) return 0 ;;
    esac
    exec {fd}>"$dir.lock"
    if ! flock -n "$fd"; then
        log "waiting for another build in $dir"
        flock "$fd"
    fi
    export NAVIRO2_HELD_LOCKS="${NAVIRO2_HELD_LOCKS:-}:$dir"
}

# configure_and_build DIR [CMAKE_ARGS...]
configure_and_build() {
    local dir="$1"
    shift
    acquire_build_lock "$dir"
    # A process group of its own, waited for: a script stopped while it
    # builds can take cmake, ninja and the compilers with it (stop_build).
    # The terminal's Ctrl-C reaches this script only, so the build is
    # stopped here on INT and TERM as well; the script's own traps come back
    # afterwards.
    local old_int old_term
    old_int=$(trap -p INT)
    old_term=$(trap -p TERM)
    trap 'stop_build; exit 130' INT
    trap 'stop_build; exit 143' TERM
    set -m
    (cmake -S "$ROOT" -B "$dir" -G Ninja -DQT_VERSION_MAJOR="$QT_MAJOR" "$@" >&2 \
        && cmake --build "$dir" --parallel "$(nproc)" >&2) &
    build_pid=$!
    set +m
    wait "$build_pid"
    build_pid=
    eval "${old_int:-trap - INT}"
    eval "${old_term:-trap - TERM}"
}

# vendor_dir: the folder of third-party files that no package archive serves
# (../shared/vendor beside the project). A clone made elsewhere (CI's fresh
# clone in /tmp, say) finds it beside the clone it came from.
vendor_dir() {
    local candidate origin
    origin=$(git -C "$ROOT" config --get remote.origin.url 2>/dev/null || true)
    for candidate in "${NAVIRO2_VENDOR_DIR:-}" "$ROOT/../shared/vendor" \
        "$( [ -d "$origin" ] && echo "$origin/../shared/vendor")"; do
        if [ -n "$candidate" ] && [ -d "$candidate" ]; then
            (cd "$candidate" && pwd)
            return 0
        fi
    done
    echo "$ROOT/../shared/vendor"
}

# stop_build: ends a build that configure_and_build still waits for.
stop_build() {
    if [ -n "${build_pid:-}" ]; then
        kill -TERM -- "-$build_pid" 2>/dev/null || true
        wait "$build_pid" 2>/dev/null || true
        build_pid=
    fi
}

# The one build folder of the release programs, shared by the README's
# commands and every script.
release_dir() { echo "$ROOT/build/release-qt$QT_MAJOR"; }

# quiet_runtime_dir DIR: root has no XDG_RUNTIME_DIR, and Qt warns about it on
# every start; give it a private one, the way a login session would.
quiet_runtime_dir() {
    if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
        mkdir -p "$1/runtime"
        chmod 700 "$1/runtime"
        export XDG_RUNTIME_DIR="$1/runtime"
    fi
}

use_offscreen_without_display() {
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        export QT_QPA_PLATFORM=offscreen
    fi
}

# start_bootsim BINARY OUTFILE ARGS...: starts the simulator in the background
# with its report going to OUTFILE; sets sim_pid, and sim_port once it has
# printed the path of its port.
start_bootsim() {
    local binary="$1" out="$2"
    shift 2
    # Made here, not by the child's redirection: on a busy machine the child
    # may not have opened it yet when it is first read, and a read that
    # fails would end a caller that stops at the first error.
    : >"$out"
    "$binary" "$@" >>"$out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 200); do
        sim_port=$(head -n 1 "$out" 2>/dev/null || true)
        [ -c "$sim_port" ] && return 0
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "bootsim did not report its port; what it printed:" >&2
    cat "$out" >&2
    kill "$sim_pid" 2>/dev/null || true
    return 1
}
