# The Windows programs: cross-building, the checks every build passes, and
# the zip. Sourced by scripts/windows and scripts/release after common.sh and
# winqt.sh (winqt_ensure sets WINQT_PREFIX).
#
# Builds are reproducible: the same sources, image and SOURCE_DATE_EPOCH give
# the same programs byte for byte, wherever the clone is. The linker writes
# no time stamp, no path of the clone is compiled in, and the folders the
# static Qt was built in are rewritten out of the programs.
#
# A product line's programs (NAVIRO2_PRODUCT, naviro2 unless set) are built
# from a copy of the sources renamed for it (WINDOWS_SOURCE; the checkout
# itself unless set).

# windows_programs: the three programs' names, without .exe.
windows_programs() {
    local product="${NAVIRO2_PRODUCT:-naviro2}"
    echo "${product}update ${product}flash ${product}station"
}

# windows_build BUILD OUT [CMAKE_ARGS...]: cross-builds into BUILD and copies
# the two programs into OUT. With WINDOWS_BUILD_TESTS_ONLY=1 it builds the
# suite's tests alone (not the programs) and copies nothing.
windows_build() {
    local build="$1" out="$2" source="${WINDOWS_SOURCE:-$ROOT}"
    shift 2
    export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 0)}"
    # rcc stores each resource's time; it takes this one instead of the file's.
    export QT_RCC_SOURCE_DATE_OVERRIDE="$SOURCE_DATE_EPOCH"
    cmake -S "$source" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_PREFIX_PATH="$WINQT_PREFIX" \
        -DCMAKE_BUILD_TYPE=Release \
        -DQT_VERSION_MAJOR=5 \
        -DUPDATER_LINUX_TOOLS=OFF \
        "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$source=. -ffile-prefix-map=$build=build" \
        "-DCMAKE_EXE_LINKER_FLAGS=-static -s -Wl,--no-insert-timestamp" \
        "$@" >&2
    if [ -n "${WINDOWS_BUILD_TESTS_ONLY:-}" ]; then
        local tests
        tests=$(cd "$build" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
        [ -n "$tests" ] || { echo "windows build: no test is configured in $build" >&2; return 1; }
        # shellcheck disable=SC2086
        cmake --build "$build" --target $tests >&2
        return 0
    fi
    cmake --build "$build" >&2
    mkdir -p "$out"
    local update flash station exe
    read -r update flash station <<<"$(windows_programs)"
    cp "$build/src/ui/$update.exe" "$build/src/cli/$flash.exe" "$build/src/stationui/$station.exe" "$out/"
    # A Qt unpacked from the prebuilt archive keeps the folders of the
    # machine it was built on, whatever this builder's home: those too.
    local baked
    # Qt's install prefix among them, whole: rewritten as one, as this
    # builder's own prefix is.
    baked=$(grep -aoE '/[A-Za-z0-9._+-][A-Za-z0-9._+/-]*/naviro2update-windows(/qt-[0-9.]+-mingw-static-[0-9a-f]+)?' \
        "$WINQT_PREFIX/lib/libQt5Core.a" | sort -u)
    for exe in $(windows_programs); do
        # shellcheck disable=SC2086
        python3 "$ROOT/scripts/lib/release.py" scrub "$out/$exe.exe" "$WINQT_CACHE" "$WINQT_PREFIX" "$build" "$source" "$ROOT" $baked
    done
}

# windows_check OUT [FIRMWARE_VERSION]: the programs in OUT are what Windows
# users need: single files importing only Windows' own DLLs, the right
# subsystem, a version resource (naming the firmware, when given), and for
# the window its icon and manifest. Exits 1 on any failure.
windows_check() {
    local out="$1" firmware="${2:-}"
    local objdump=x86_64-w64-mingw32-objdump status=0
    # Windows' own DLLs; anything else (Qt, libgcc, libstdc++, winpthread) would
    # have to be shipped beside the program.
    local system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|comctl32|ws2_32|msvcrt|imm32|winmm|version|uxtheme|dwmapi|setupapi|netapi32|userenv|wtsapi32|mpr|crypt32|bcrypt|shlwapi|winspool\.drv|d3d9|dxgi|d3d11|authz|secur32|iphlpapi|rpcrt4|cfgmgr32)\.(dll|drv)$'
    local exe headers subsystem imports resources manifest version dll flash update
    update=$(windows_programs | cut -d' ' -f1)
    flash=$(windows_programs | cut -d' ' -f2)
    for exe in $(windows_programs); do
        headers=$("$objdump" -p "$out/$exe.exe")
        subsystem=$(sed -n 's/^Subsystem[[:space:]]*[0-9a-f]*[[:space:]]*(\(.*\))/\1/p' <<<"$headers")
        imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort -uf)
        log "$exe.exe: $(stat -c %s "$out/$exe.exe") bytes, subsystem $subsystem, imports: $(tr '\n' ' ' <<<"$imports")"
        while read -r dll; do
            [ -z "$dll" ] || grep -Eiq "$system_dlls" <<<"$dll" \
                || { echo "windows check: $exe.exe imports $dll, which is not Windows' own" >&2; status=1; }
        done <<<"$imports"
        resources=$(wrestool -l "$out/$exe.exe" 2>/dev/null || true)
        grep -q -- '--type=16' <<<"$resources" || { echo "windows check: $exe.exe has no version resource" >&2; status=1; }
        if [ -n "$firmware" ]; then
            # The version resource's strings are UTF-16.
            version=$(wrestool -x --raw --type=16 "$out/$exe.exe" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr '\0' '\n' || true)
            grep -qx "$firmware" <<<"$version" \
                || { echo "windows check: $exe.exe's version resource does not name the firmware $firmware" >&2; status=1; }
        fi
        manifest=$(wrestool -x --raw --type=24 "$out/$exe.exe" 2>/dev/null || true)
        grep -q 'level="asInvoker"' <<<"$manifest" \
            || { echo "windows check: $exe.exe has no asInvoker manifest" >&2; status=1; }
        grep -q '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' <<<"$manifest" \
            || { echo "windows check: $exe.exe's manifest does not declare Windows 10 and 11" >&2; status=1; }
        # Ours, and osslsigncode's own reckoning beside it.
        python3 "$ROOT/scripts/lib/release.py" pe-checksum "$out/$exe.exe" \
            || { echo "windows check: $exe.exe's PE checksum is wrong" >&2; status=1; }
        if osslsigncode verify -in "$out/$exe.exe" 2>&1 | grep -i 'invalid PE checksum' >&2; then
            echo "windows check: osslsigncode finds $exe.exe's PE checksum wrong" >&2
            status=1
        fi
        if [ "$exe" != "$flash" ]; then
            [ "$subsystem" = "Windows GUI" ] || { echo "windows check: $exe.exe is not a GUI program ($subsystem)" >&2; status=1; }
            grep -q -- '--type=14' <<<"$resources" || { echo "windows check: $exe.exe has no icon" >&2; status=1; }
            grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$manifest" \
                || { echo "windows check: $exe.exe's manifest does not ask for common controls 6" >&2; status=1; }
            grep -q '<dpiAwareness[^>]*>PerMonitorV2' <<<"$manifest" \
                || { echo "windows check: $exe.exe's manifest is not per-monitor DPI aware" >&2; status=1; }
        else
            [ "$subsystem" = "Windows CUI" ] || { echo "windows check: $exe.exe is not a console program ($subsystem)" >&2; status=1; }
        fi
        # The programs that read station files and write records (all but
        # the update window) take UTF-8 names and long paths.
        if [ "$exe" != "$update" ]; then
            grep -q '<activeCodePage[^>]*>UTF-8<' <<<"$manifest" && grep -q '<longPathAware[^>]*>true<' <<<"$manifest" \
                || { echo "windows check: $exe.exe's manifest asks for no UTF-8 code page or long paths" >&2; status=1; }
        fi
        # In 8-bit and in UTF-16 form (wide assertion texts).
        if { strings -n 6 "$out/$exe.exe"; strings -n 6 -e l "$out/$exe.exe"; } | grep -E "$HOME/|$ROOT/|$WINQT_CACHE" >&2; then
            echo "windows check: $exe.exe holds a path of the machine it was built on" >&2
            status=1
        fi
    done
    return "$status"
}

# windows_licences STAGE: the project's licence, Qt's, and the notice of
# every other component linked into the programs (in STAGE/licences, with
# the list of them for the bill of materials in STAGE/../components.json).
windows_licences() {
    local stage="$1" tarball mingw_version gcc_version
    tarball=$(ls "$WINQT_CACHE"/src/qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz)
    cp "$ROOT/LICENSE" "$stage/LICENSE.txt"
    mingw_version=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)
    gcc_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix-runtime)
    cat >"$stage/../mingw.json" <<EOF
[{"name": "MinGW-w64 runtime and winpthreads", "id": "mingw-w64", "version": "${mingw_version%%-*}",
  "license": "ZPL-2.1 AND MIT AND BSD-3-Clause", "copyright": "the MinGW-w64 project; see the notice",
  "part_of": "MinGW-w64 (Debian package mingw-w64-x86-64-dev $mingw_version)", "notice_file": "MinGW-w64.txt",
  "copyright_file": "/usr/share/doc/mingw-w64-x86-64-dev/copyright"},
 {"name": "GCC runtime libraries (libgcc, libstdc++)", "id": "gcc-runtime", "version": "${gcc_version%%-*}",
  "license": "GPL-3.0-or-later WITH GCC-exception-3.1", "copyright": "Free Software Foundation, Inc.",
  "part_of": "GCC for MinGW-w64 (Debian package gcc-mingw-w64-x86-64-posix-runtime $gcc_version)",
  "notice_file": "GCC-runtime.txt", "copyright_file": "/usr/share/doc/gcc-mingw-w64-base/copyright"}]
EOF
    python3 "$ROOT/scripts/lib/release.py" notices "$tarball" "$stage/licences" "$stage/../components.json" \
        "$stage/../mingw.json" "$stage"
    rm -f "$stage/../mingw.json"
}

# windows_zip ZIP STAGE: STAGE (a folder named as the zip) zipped into ZIP,
# the texts with Windows line ends, every member with the same time.
windows_zip() {
    local zip_file="$1" stage="$2" text named
    # Every program and script the read-me sends its reader to is in the zip.
    for named in $(grep -o '[A-Za-z0-9_.-]*\.\(cmd\|exe\)' "$stage/README.txt" | sort -u); do
        [ -f "$stage/$named" ] || { echo "windows zip: the read-me names $named, which $(basename "$zip_file") would not hold" >&2; return 1; }
    done
    while IFS= read -r -d '' text; do sed -i 's/\r*$/\r/' "$text"; done < <(find "$stage" -name '*.txt' -print0)
    python3 "$ROOT/scripts/lib/release.py" zip "$zip_file" "${SOURCE_DATE_EPOCH:-0}" "$stage"
    log "$(basename "$zip_file"): $(stat -c %s "$zip_file") bytes"
}

# windows_readme STAGE FIRMWARE_VERSION IMAGE SIGNED|unsigned [IMAGE_TERMS]:
# the read-me a Windows user opens first, from packaging/windows/README.txt.in,
# and Troubleshoot.cmd, which it sends the user to.
windows_readme() {
    local stage="$1" firmware="$2" image="$3" signed="$4"
    cp "${WINDOWS_SOURCE:-$ROOT}/packaging/windows/Troubleshoot.cmd" "$stage/"
    local terms="${5:-}"
    [ -n "$terms" ] || terms="distributed by the device's maker, all rights reserved."
    local version sha size signature zip_name
    version=$(sed -n 's/^project(naviro2update VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
    sha=$(sha256sum "$image" | cut -d' ' -f1)
    size=$(stat -c %s "$image")
    zip_name="$(basename "$stage").zip"
    if [ "$signed" = signed ]; then
        signature="The programs are signed (Authenticode). Right-click a program, choose
Properties, then Digital Signatures: the signer must be the device's maker."
    else
        signature="These programs are not signed. When you start one, Windows SmartScreen
may say \"Windows protected your PC\" and name an unknown publisher: check
the download against SHA256SUMS (below) first; if it matches, choose
\"More info\", then \"Run anyway\"."
    fi
    # The commit, as the programs' --version names it (a release passes it).
    local source="sources outside git"
    if [ -n "${NAVIRO2_SOURCE_COMMIT:-}" ]; then
        version="$version+git.${NAVIRO2_SOURCE_COMMIT:0:12}"
        source="git commit $NAVIRO2_SOURCE_COMMIT"
    fi
    SOURCE="$source" SIGNATURE="$signature" IMAGE_TERMS="$terms" FIRMWARE_VERSION="$firmware" VERSION="$version" \
        IMAGE_SHA256="$sha" IMAGE_SIZE="$size" ZIP_NAME="$zip_name" QT_CONFIGURE="${WINQT_CONFIGURE[*]}" \
        python3 - "${WINDOWS_SOURCE:-$ROOT}/packaging/windows/README.txt.in" "$stage/README.txt" <<'PY'
import os, sys
text = open(sys.argv[1], encoding="utf-8").read()
for key in ("SOURCE", "SIGNATURE", "IMAGE_TERMS", "FIRMWARE_VERSION", "VERSION", "IMAGE_SHA256", "IMAGE_SIZE", "ZIP_NAME", "QT_CONFIGURE"):
    text = text.replace("@" + key + "@", os.environ[key])
if "@" in text.replace("naviro2update-devel@naviro2.org", ""):
    raise SystemExit("README.txt.in has a placeholder left: " + text[text.index("@"):][:40])
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
}
