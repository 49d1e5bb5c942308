# The static Qt 5.15 for MinGW that scripts/windows links against, built once
# into a cache outside the clone and reused while its inputs are unchanged.
#
# Sourced by scripts/windows. Sets WINQT_PREFIX to the installed Qt.

WINQT_CACHE="${NAVIRO2_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/naviro2update-windows}"
# Qt Serial Port's source: the vendor copy beside the project, else the copy
# the first build kept in the cache.
winqt_find_serialport() {
    local candidate
    for candidate in "${NAVIRO2_QTSERIALPORT_TARBALL:-}" "$(vendor_dir)/qtserialport-5.15.8.tar.gz" \
        "$WINQT_CACHE/src/qtserialport-5.15.8.tar.gz"; do
        if [ -n "$candidate" ] && [ -f "$candidate" ]; then
            WINQT_SERIALPORT_TARBALL=$candidate
            return 0
        fi
    done
    log "Qt Serial Port's source is missing: put qtserialport-5.15.8.tar.gz in ../shared/vendor/ or set NAVIRO2_QTSERIALPORT_TARBALL"
    return 1
}

# Only what the two programs need; the rest of qtbase stays out.
WINQT_CONFIGURE=(
    -platform linux-g++ -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
    -static -release -opensource -confirm-license -nomake examples -nomake tests
    -no-opengl -no-dbus -no-icu -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-pcre
    -no-sql-sqlite -no-sql-odbc -no-feature-tabletevent
)

winqt_packages() {
    ensure_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev xz-utils perl python3 make
}

# The qtbase source as Debian ships it (the upstream tarball; Debian's own
# patches are for its Linux builds and are not applied).
winqt_fetch_qtbase() {
    local src="$WINQT_CACHE/src"
    mkdir -p "$src"
    if ! ls "$src"/qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz >/dev/null 2>&1; then
        if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
            log "adding Debian's source archive to apt (deb-src) to fetch qtbase's source"
            local sudo=()
            [ "$(id -u)" -eq 0 ] || sudo=(sudo)
            sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
                | "${sudo[@]}" tee /etc/apt/sources.list.d/naviro2update-deb-src.sources >/dev/null
            "${sudo[@]}" apt-get update -qq
        fi
        (cd "$src" && apt-get source --download-only -qq qtbase-opensource-src >&2)
    fi
    ls "$src"/qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz
}

# A key over everything that decides what the cached Qt is.
winqt_key() {
    local qtbase="$1"
    {
        printf '%s\n' "${WINQT_CONFIGURE[@]}"
        sha256sum "$qtbase" "$WINQT_SERIALPORT_TARBALL" | cut -d' ' -f1
        x86_64-w64-mingw32-g++ --version | head -1
    } | sha256sum | cut -c1-16
}

# The same Qt built by this script elsewhere and kept beside the project:
# taken only when its name carries the key computed here (same sources, same
# configure line, same compiler) and its checksum holds.
winqt_unpack_prebuilt() {
    local key="$1" dir="${NAVIRO2_WINQT_PREBUILT_DIR:-$(vendor_dir)}"
    local archive="$dir/qt-5.15.8-mingw-static-$key.tar.xz"
    if [ ! -f "$archive" ]; then
        local other
        other=$(ls "$dir"/qt-5.15.8-mingw-static-*.tar.xz 2>/dev/null | head -1 || true)
        [ -z "$other" ] || log "prebuilt static Qt $(basename "$other") is for other inputs (key here: $key); building"
        return 1
    fi
    if [ ! -f "$archive.sha256" ] || ! (cd "$dir" && sha256sum --check --status "$(basename "$archive").sha256"); then
        log "prebuilt static Qt $(basename "$archive"): checksum missing or wrong; building"
        return 1
    fi
    local started=$SECONDS partial="$WINQT_CACHE/unpack-$key"
    rm -rf "$partial" "$WINQT_PREFIX"
    mkdir -p "$partial"
    tar -xJf "$archive" -C "$partial" || { rm -rf "$partial"; return 1; }
    if [ ! -f "$partial/qt-5.15.8-mingw-static-$key/.complete" ]; then
        log "prebuilt static Qt $(basename "$archive") holds no finished build; building"
        rm -rf "$partial"
        return 1
    fi
    mv "$partial/qt-5.15.8-mingw-static-$key" "$WINQT_PREFIX"
    rm -rf "$partial"
    log "static Qt for Windows: unpacked from $(basename "$archive") in $((SECONDS - started)) s"
}

# winqt_ensure: builds the static Qt unless the cache has it; sets WINQT_PREFIX.
winqt_ensure() {
    winqt_packages
    winqt_find_serialport || return 1
    local qtbase key
    qtbase="$(winqt_fetch_qtbase)"
    [ -f "$WINQT_CACHE/src/qtserialport-5.15.8.tar.gz" ] || cp "$WINQT_SERIALPORT_TARBALL" "$WINQT_CACHE/src/"
    key="$(winqt_key "$qtbase")"
    WINQT_PREFIX="$WINQT_CACHE/qt-5.15.8-mingw-static-$key"
    if [ -f "$WINQT_PREFIX/.complete" ]; then
        log "static Qt for Windows: cached in $WINQT_PREFIX"
        return 0
    fi
    if winqt_unpack_prebuilt "$key"; then
        return 0
    fi
    local work="$WINQT_CACHE/work-$key" started=$SECONDS
    rm -rf "$work" "$WINQT_PREFIX"
    mkdir -p "$work"
    log "building the static Qt for Windows into $WINQT_PREFIX (about 35 minutes on two cores, once)"
    tar -xf "$qtbase" -C "$work"
    local qtsrc
    qtsrc="$(find "$work" -maxdepth 1 -type d -name 'qtbase-*' | head -1)"
    mkdir -p "$work/build-qtbase"
    (cd "$work/build-qtbase" && "$qtsrc/configure" -prefix "$WINQT_PREFIX" "${WINQT_CONFIGURE[@]}" >"$work/configure.log" 2>&1) \
        || { tail -40 "$work/configure.log" >&2; return 1; }
    log "qtbase configured in $((SECONDS - started)) s; building"
    (cd "$work/build-qtbase" && make -j"$(nproc)" >"$work/make.log" 2>&1 && make install >>"$work/make.log" 2>&1) \
        || { tail -40 "$work/make.log" >&2; return 1; }

    log "qtbase built in $((SECONDS - started)) s; building Qt Serial Port"
    tar -xzf "$WINQT_SERIALPORT_TARBALL" -C "$work"
    local spsrc
    spsrc="$(find "$work" -maxdepth 1 -type d -name 'qtserialport-*' | head -1)"
    # syncqt generates the module's headers for a tree that looks like a checkout.
    touch "$spsrc/.git"
    mkdir -p "$work/build-qtserialport"
    (cd "$work/build-qtserialport" && "$WINQT_PREFIX/bin/qmake" "$spsrc" >"$work/serialport.log" 2>&1 \
        && make -j"$(nproc)" >>"$work/serialport.log" 2>&1 && make install >>"$work/serialport.log" 2>&1) \
        || { tail -40 "$work/serialport.log" >&2; return 1; }
    echo "built in $((SECONDS - started)) s on $(nproc) cores, $(date -u +%FT%TZ)" >"$WINQT_PREFIX/.complete"
    log "static Qt for Windows built in $((SECONDS - started)) s"
    rm -rf "$work"
}
