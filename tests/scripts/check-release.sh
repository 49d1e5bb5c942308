#!/usr/bin/env bash
# A release as a device maker makes one, checked as a customer, a station and
# an auditor meet it: scripts/release run twice, from two clones of this
# checkout's last commit in different folders, by builders with other home
# folders, user names, umasks, time zones and languages, with the same image, version
# and a throwaway signing certificate; every artefact must be the same byte
# for byte, and each must name the firmware and its SHA-256 where people look:
# the zip's name and read-me, the version resources, the signatures, the
# Debian packages' versions and descriptions, the installed window's title,
# naviro2flash --version and its records, the bill of materials. The packages
# then pass scripts/package's own checks (installed, started, purged), the
# signed Windows programs run under Wine (scripts/lib/wine-run.sh without the
# suite), and a station pinned to another image refuses to start. Then the
# maker's next two releases: a hot-fix of the same firmware, signed with a
# key on a token, and a second product line; with the first, they go
# through one local apt repository onto this machine, each upgrading exactly
# what it should. CI relies on this for the packages and the Windows
# programs: it builds neither again.
#
#   tests/scripts/check-release.sh [VERSION]   (default A00.01.41)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"

firmware="${1:-A00.01.41}"
work=$(mktemp -d /tmp/naviro2-release-check.XXXXXX)
sims=()
next_pid=
cleanup() {
    for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    if [ -n "$next_pid" ]; then
        kill -TERM -- "-$next_pid" 2>/dev/null || true
        wait "$next_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
source "$ROOT/tests/scripts/checks.sh"

ensure_packages openssl osslsigncode icoutils xvfb xauth xdotool lintian unzip python3 python3-jsonschema \
    softhsm2 libengine-pkcs11-openssl python3-pykcs11 gnupg gpgv apt-utils
# An image of the maker's (any bytes will do) and a certificate that signs
# nothing else.
random_image() { # random_image SEED SIZE: SIZE bytes that stand for a maker's image
    python3 -c "
import random, sys
r = random.Random(int(sys.argv[1]))
sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(int(sys.argv[2]))))" "$@"
}
random_image 41 300000 >"$work/fw-$firmware.velk"
image_sha=$(sha256sum "$work/fw-$firmware.velk" | cut -d' ' -f1)
image_size=$(stat -c %s "$work/fw-$firmware.velk")
openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 7 -subj "/CN=NAVIRO2 release check/O=throwaway" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
# The maker's image key (Ed25519, as stations check it), its public half as
# a station is given it and the fingerprint its records name; and the
# maker's OpenPGP key for SHA256SUMS, in a keyring of the check's own.
openssl genpkey -algorithm ED25519 -out "$work/image-key.pem"
openssl pkey -in "$work/image-key.pem" -pubout -out "$work/image-key.pub"
image_key_sha=$(openssl pkey -pubin -in "$work/image-key.pub" -outform DER | sha256sum | cut -d' ' -f1)
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "NAVIRO2 release check <release-check@naviro2.invalid>" ed25519 sign never 2>/dev/null
gpg --batch --export "release-check@naviro2.invalid" >"$work/maker.gpg"

# ------------------------------------------------------------ twice, compared
clone_a="$work/a/naviro2update"
clone_b="$work/b/somewhere/else/naviro2update"
for clone in "$clone_a" "$clone_b"; do
    git clone -q "$ROOT" "$clone"
done
# The second builder has another home folder too (of another length), so its
# Qt for Windows is unpacked afresh from the prebuilt archive into its own
# cache; Qt's sources (for the notices) it would fetch as the first did.
# The clones' own origins are clones: the vendor folder is named to them.
export NAVIRO2_VENDOR_DIR
NAVIRO2_VENDOR_DIR=$(vendor_dir)
home_b="$work/builder-b/home/of/another/length"
mkdir -p "$home_b/.cache/naviro2update-windows"
ln -s "$(bash -c 'source "$1/scripts/lib/winqt.sh" && echo "$WINQT_CACHE"' _ "$ROOT")/src" "$home_b/.cache/naviro2update-windows/src"
for side in a b; do
    clone=$clone_a
    builder=()
    mask=0022
    # Another user's name, umask, time zone and language too.
    [ "$side" = a ] || { clone=$clone_b; mask=0002
        builder=(-u XDG_CACHE_HOME -u NAVIRO2_WINDOWS_CACHE HOME="$home_b" USER=builder-b LOGNAME=builder-b
                 TZ=Pacific/Chatham LC_ALL=C.UTF-8 LANGUAGE=de); }
    log "release from $clone ${builder[*]} umask $mask"
    started=$SECONDS
    env "${builder[@]}" bash -c 'umask "$1"; shift; exec bash "$@"' _ "$mask" "$clone/scripts/release" \
        --image "$work/fw-$firmware.velk" --firmware-version "$firmware" \
        --sign-cert "$work/cert.pem" --sign-key "$work/key.pem" --sign-image "$work/image-key.pem" \
        --output "$work/out-$side" >"$work/release-$side.log" 2>&1 \
        || { tail -40 "$work/release-$side.log"; echo "FAIL scripts/release from $clone"; exit 1; }
    log "release from $clone: $((SECONDS - started)) s"
done
out="$work/out-a"
check "the artefacts" "naviro2flash_1.40+fw.$firmware.r1.${image_sha:0:8}_amd64.deb naviro2station_1.40+fw.$firmware.r1.${image_sha:0:8}_amd64.deb naviro2update-$firmware-windows-x64.zip naviro2update-$firmware.spdx.json naviro2update-$firmware.velk naviro2update-$firmware.velk.sig naviro2update_1.40+fw.$firmware.r1.${image_sha:0:8}_amd64.deb SHA256SUMS" \
    "$(cd "$out" && LC_ALL=C ls | sort -f | tr '\n' ' ' | sed 's/ $//')"
if diff -r "$work/out-a" "$work/out-b" >/dev/null; then
    echo "ok   two clones in different folders make the same artefacts byte for byte"
else
    echo "FAIL the two releases differ:"
    (cd "$work/out-a" && sha256sum ./*) | diff - <(cd "$work/out-b" && sha256sum ./*) || true
    ensure_packages diffoscope-minimal >/dev/null 2>&1 || true
    for f in "$work"/out-a/*; do
        cmp -s "$f" "$work/out-b/$(basename "$f")" \
            || timeout 300 diffoscope --text - "$f" "$work/out-b/$(basename "$f")" 2>/dev/null | head -60 || true
    done
    failures=$((failures + 1))
fi
holds "SHA256SUMS holds for every file" bash -c "cd '$out' && sha256sum --check --strict --quiet SHA256SUMS"
check "the bill of materials names the commit" "built from git commit $(git -C "$clone_a" rev-parse HEAD)" \
    "$(python3 -c 'import json, sys; print([p for p in json.load(open(sys.argv[1]))["packages"] if p["name"] == "naviro2update"][0]["sourceInfo"])' "$out/naviro2update-$firmware.spdx.json")"
check "the image is shipped as it was given, its SHA-256 in SHA256SUMS" "$image_sha  naviro2update-$firmware.velk" \
    "$(cmp -s "$work/fw-$firmware.velk" "$out/naviro2update-$firmware.velk" && grep "naviro2update-$firmware.velk\$" "$out/SHA256SUMS")"
check "SHA256SUMS lists every other file" "$(cd "$out" && ls | grep -vc '^SHA256SUMS$')" "$(grep -c . "$out/SHA256SUMS")"
holds "the image's signature verifies with the maker's public key" \
    openssl pkeyutl -verify -pubin -inkey "$work/image-key.pub" -rawin -in "$out/naviro2update-$firmware.velk" \
    -sigfile "$out/naviro2update-$firmware.velk.sig"

# ------------------------------------------------------------ the next releases, built meanwhile
# A hot-fix: another image under the same firmware version, the next
# release's number taken from the tags, signed with the maker's key on a
# token. And a second product line with a firmware of its own. They build
# while the first release is checked, at the lowest priority: on two cores
# they take the time the checks spend waiting (on Wine, on windows, on one
# core's lintian), not the checks' own.
random_image 42 200000 >"$work/fw-hotfix.velk"
random_image 7 250000 >"$work/fw-line-b.velk"
hotfix_sha=$(sha256sum "$work/fw-hotfix.velk" | cut -d' ' -f1)
line_b_sha=$(sha256sum "$work/fw-line-b.velk" | cut -d' ' -f1)
line_b_firmware=B00.02.07
token_with_key "$work/token" "$work/key.pem"
# The image key on a token of its own: Debian 12's PKCS#11 engine (libp11
# 0.4.12), through which the programs are signed, cannot enumerate the keys
# of a token that holds an Edwards key.
softhsm2-util --init-token --free --label maker-image --pin 4711 --so-pin 0815 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/image-key.pem" -out "$work/token/image-key.p8"
softhsm2-util --import "$work/token/image-key.p8" --token maker-image --label image-signing --id 02 --pin 4711 >/dev/null
rm "$work/token/image-key.p8"
# A session of its own, so that an early exit takes its builds along.
setsid nice -n 19 bash -c '
    started=$SECONDS
    bash "$1/scripts/release" --image "$3/fw-hotfix.velk" --firmware-version "$4" --re-release \
        --sign-cert "$3/cert.pem" --sign-pkcs11 "$6" --sign-module "$7" --sign-pass-file "$3/token/pin" \
        --sign-image "pkcs11:token=maker-image;object=image-signing" --sign-sums release-check@naviro2.invalid \
        --output "$3/out-hotfix" >"$3/release-hotfix.log" 2>&1 || { echo "FAIL the hot-fix'"'"'s release" >"$3/next.status"; exit 1; }
    echo "the hot-fix: $((SECONDS - started)) s" >"$3/next.times"
    started=$SECONDS
    bash "$2/scripts/release" --product acme --image "$3/fw-line-b.velk" --firmware-version "$5" \
        --sign-cert "$3/cert.pem" --sign-key "$3/key.pem" --output "$3/out-line-b" >"$3/release-line-b.log" 2>&1 \
        || { echo "FAIL the second product line'"'"'s release" >"$3/next.status"; exit 1; }
    echo "the second line: $((SECONDS - started)) s" >>"$3/next.times"
    echo ok >"$3/next.status"' _ "$clone_a" "$clone_b" "$work" "$firmware" "$line_b_firmware" "$token_uri" "$token_module" &
next_pid=$!
wait_for_next_releases() {
    local status=0
    wait "$next_pid" || status=$?
    next_pid=
    if [ "$status" != 0 ] || [ "$(cat "$work/next.status" 2>/dev/null)" != ok ]; then
        # What there is of the logs (the second release's is missing when
        # the first failed): a tail that fails must not end the check unsaid.
        for log in "$work/release-hotfix.log" "$work/release-line-b.log"; do
            [ ! -f "$log" ] || tail -40 "$log"
        done
        cat "$work/next.status" 2>/dev/null || echo "FAIL the next releases (status $status)"
        exit 1
    fi
    log "built meanwhile, at low priority: $(tr '\n' ' ' <"$work/next.times")"
}

# ------------------------------------------------------------ Windows
zip="$out/naviro2update-$firmware-windows-x64.zip"
unzip -q "$zip" -d "$work/zip"
stage="$work/zip/naviro2update-$firmware-windows-x64"
readme=$(tr -d '\r' <"$stage/README.txt")
check "the read-me names the firmware" 1 "$(grep -c "^Firmware:      $firmware ($image_size bytes)$" <<<"$readme")"
check "the read-me gives its SHA-256" 1 "$(grep -c "^Its SHA-256:   $image_sha$" <<<"$readme")"
check "the read-me says the programs are signed" 1 "$(grep -c 'The programs are signed' <<<"$readme")"
check "the read-me names the commit" 1 \
    "$(grep -c "^Built from:    git commit $(git -C "$clone_a" rev-parse HEAD)$" <<<"$readme")"
check "the read-me says how to check SHA256SUMS" 1 "$(grep -c "Get-FileHash .\\\\naviro2update-$firmware-windows-x64.zip" <<<"$readme")"
for notice in licences/libpng.txt licences/freetype.txt licences/harfbuzz-ng.txt licences/pcre2.txt licences/zlib.txt \
    licences/libjpeg.txt licences/freebsd.txt licences/MinGW-w64.txt licences/GCC-runtime.txt Qt-LGPL-3.0.txt LICENSE.txt; do
    holds "the zip carries $notice" test -s "$stage/$notice"
done
check "no notice sends a Windows user to /usr/share/common-licenses" "" "$(grep -rl /usr/share/common-licenses "$stage" || true)"
holds "the GCC runtime's notice has the GPL 3 beside it" test -s "$stage/licences/GPL-3.txt"
for exe in naviro2update naviro2flash naviro2station; do
    holds "$exe.exe is signed, and the signature verifies" \
        osslsigncode verify -CAfile "$work/cert.pem" -in "$stage/$exe.exe"
    holds "$exe.exe's PE checksum is right after signing" python3 "$ROOT/scripts/lib/release.py" pe-checksum "$stage/$exe.exe"
    check "$exe.exe's version resource names the firmware" 1 \
        "$(wrestool -x --raw --type=16 "$stage/$exe.exe" | iconv -f UTF-16LE -t UTF-8 | tr '\0' '\n' | grep -cx "$firmware")"
done

# ------------------------------------------------------------ Debian
deb_version="1.40+fw.$firmware.r1.${image_sha:0:8}"
for pkg in naviro2update naviro2flash naviro2station; do
    deb="$out/${pkg}_${deb_version}_amd64.deb"
    check "$pkg's version" "$deb_version" "$(dpkg-deb --field "$deb" Version)"
    check "$pkg's description names the firmware" 1 "$(dpkg-deb --field "$deb" Description | grep -c "The firmware built in is $firmware\.")"
    dpkg-deb -x "$deb" "$work/root"
done
holds "a release's package version is newer than the sample's" dpkg --compare-versions "$deb_version" gt 1.40
if [ "$firmware" != A00.01.40 ]; then
    check "no program carries the sample firmware's title" 0 \
        "$(cat "$stage/naviro2update.exe" "$work/root/usr/bin/naviro2update" | grep -ac 'NAVIRO2 update A00.01.40')"
fi
check "debian/copyright states the image's terms" 1 \
    "$(grep -c "Distributed by the device's maker, all rights reserved." "$work/root/usr/share/doc/naviro2flash/copyright")"
# The packages as scripts/package --check holds its own: lintian, the desktop
# entry, AppStream, the manual pages, installed, started, upgraded and purged.
if bash "$ROOT/scripts/package" --check-debs "$out" >"$work/package-check.log" 2>&1; then
    echo "ok   the packages: lintian, installed, started, upgraded and purged"
else
    tail -30 "$work/package-check.log"
    echo "FAIL the packages (scripts/package --check-debs)"
    failures=$((failures + 1))
fi

flash="$work/root/usr/bin/naviro2flash"
version_out=$("$flash" --version)
check "naviro2flash --version names the image" 1 \
    "$(grep -cx "compiled-in image: $firmware, $image_size bytes, SHA-256 $image_sha" <<<"$version_out")"
commit=$(git -C "$clone_a" rev-parse HEAD)
check "naviro2flash --version names the commit" "naviro2flash 1.40+git.${commit:0:12}" "$(head -n 1 <<<"$version_out")"
configure_and_build "$(release_dir)" -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF
start_bootsim "$(release_dir)/tools/bootsim/bootsim" "$work/bootsim.out" --chunk 4096
sims+=("$sim_pid")
rc=0
"$flash" --port "$sim_port" --record "$work/records.jsonl" --expect-sha256 "$image_sha" -q \
    --image-signature "$out/naviro2update-$firmware.velk.sig" --trusted-key "$work/image-key.pub" || rc=$?
check "the installed naviro2flash updates a device" 0 "$rc"
python3 - "$work/records.jsonl" "$firmware" "$image_sha" "$commit" "$image_key_sha" <<'PY' && echo "ok   its record names the firmware, its SHA-256, the key that signed it and the commit" \
    || { echo "FAIL the record"; failures=$((failures + 1)); }
import json, sys
record = json.loads(open(sys.argv[1]).read())
assert record["image_label"] == sys.argv[2], record
assert record["tool_version"] == "1.40+git." + sys.argv[4][:12], record
assert record["image_sha256"] == sys.argv[3], record
assert record["expected_sha256"] == [sys.argv[3]], record
assert record["result"] == "updated", record
assert record["image_signed_by"] == sys.argv[5], record
assert record["previous_sha256"] == "0" * 64, record
PY
rc=0
err=$("$flash" --watch --port "A=$work/slot-a" --record "$work/pinned.jsonl" \
    --expect-sha256 "$(sha256sum "$ROOT/resources/firmware.velk" | cut -d' ' -f1)" 2>&1) || rc=$?
check "a station pinned to another image exits 3" 3 "$rc"
check "and names both hashes" 1 "$(grep -c "$image_sha.*$(sha256sum "$ROOT/resources/firmware.velk" | cut -c1-64)" <<<"$err")"
holds "and writes no record file" test ! -e "$work/pinned.jsonl"

# The installed window, on a display of its own: its title names the firmware.
title=$(XDG_RUNTIME_DIR="$work" xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    LD_LIBRARY_PATH= QT_QPA_PLATFORM=xcb "$1" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 40); do
        win=$(xdotool search --onlyvisible --name "^NAVIRO2 update" 2>/dev/null | head -n 1)
        [ -n "$win" ] && { xdotool getwindowname "$win"; break; }
        sleep 0.25
    done
    kill "$pid"' _ "$work/root/usr/bin/naviro2update" 2>/dev/null || true)
check "the installed window's title" "NAVIRO2 update $firmware" "$title"

# ------------------------------------------------------------ the bill of materials
python3 - "$out/naviro2update-$firmware.spdx.json" "$firmware" "$image_sha" "$out" <<'PY' \
    && echo "ok   the bill of materials" || failures=$((failures + 1))
import json, os, sys, hashlib
doc = json.load(open(sys.argv[1]))
firmware, sha, out = sys.argv[2:5]
assert doc["spdxVersion"] == "SPDX-2.3"
packages = {p["name"]: p for p in doc["packages"]}
image = packages["firmware image"]
sha256 = lambda element: [c["checksumValue"] for c in element["checksums"] if c["algorithm"] == "SHA256"][0]
assert image["versionInfo"] == firmware and sha256(image) == sha, image
for wanted in ("LibPNG", "Freetype 2", "HarfBuzz-NG", "PCRE2", "Data Compression Library (zlib)", "LibJPEG-turbo",
               "FreeBSD strtoll and strtoull",
               "MinGW-w64 runtime and winpthreads", "GCC runtime libraries (libgcc, libstdc++)", "Qt", "naviro2update"):
    assert wanted in packages, wanted
    assert packages[wanted]["licenseConcluded"], wanted
files = {f["fileName"]: sha256(f) for f in doc["files"]}
for name in os.listdir(out):
    if name in ("SHA256SUMS", os.path.basename(sys.argv[1])):
        continue
    assert files["./" + name] == hashlib.sha256(open(os.path.join(out, name), "rb").read()).hexdigest(), name
PY

if /usr/bin/python3 "$ROOT/scripts/lib/release.py" check-sbom "$out/naviro2update-$firmware.spdx.json" \
    "$(vendor_dir)/spdx-2.3-schema.json" 2>"$work/sbom.err"; then
    echo "ok   the bill of materials passes SPDX 2.3's schema and its rules"
else
    cat "$work/sbom.err"
    echo "FAIL the bill of materials against SPDX 2.3's schema and its rules"
    failures=$((failures + 1))
fi

# ------------------------------------------------------------ under Wine
mkdir -p "$work/wine"
cp "$stage/naviro2update.exe" "$stage/naviro2flash.exe" "$stage/naviro2station.exe" "$stage/Troubleshoot.cmd" "$work/wine/"
if NAVIRO2_WINE_PROGRAMS_ONLY=1 NAVIRO2_WINE_TITLE="NAVIRO2 update $firmware" \
    bash "$ROOT/scripts/lib/wine-run.sh" "$work/wine" >"$work/wine.log" 2>&1; then
    echo "ok   the signed programs under Wine: updates, failures, Ctrl-C and the window"
    sed -n 's/^.*\(idle station over 10 s: .*\)$/     \1/p' "$work/wine.log"
else
    tail -30 "$work/wine.log"
    echo "FAIL the signed programs under Wine"
    failures=$((failures + 1))
fi
check "naviro2flash.exe --version under Wine names the commit" "naviro2flash 1.40+git.${commit:0:12}" \
    "$(tr -d '\r' <"$work/wine/wine/version.out" | head -n 1)"
check "naviro2flash.exe --version under Wine names the image" 1 \
    "$(tr -d '\r' <"$work/wine/wine/version.out" | grep -cx "compiled-in image: $firmware, $image_size bytes, SHA-256 $image_sha")"

# ------------------------------------------------------------ the next releases, through apt
wait_for_next_releases
hotfix_version="1.40+fw.$firmware.r2.${hotfix_sha:0:8}"
line_b_version="1.40+fw.$line_b_firmware.r1.${line_b_sha:0:8}"
check "the hot-fix is release 2, its files named so" \
    "naviro2flash_${hotfix_version}_amd64.deb naviro2station_${hotfix_version}_amd64.deb naviro2update-$firmware-r2-windows-x64.zip naviro2update-$firmware-r2.spdx.json naviro2update-$firmware-r2.velk naviro2update-$firmware-r2.velk.sig naviro2update_${hotfix_version}_amd64.deb SHA256SUMS SHA256SUMS.asc" \
    "$(cd "$work/out-hotfix" && LC_ALL=C ls | sort -f | tr '\n' ' ' | sed 's/ $//')"
# As the read-me tells a user to check them: the maker's OpenPGP key
# exported once, gpgv, then the sums.
holds "the hot-fix's SHA256SUMS.asc verifies with gpgv against the maker's exported key" \
    gpgv --keyring "$work/maker.gpg" "$work/out-hotfix/SHA256SUMS.asc" "$work/out-hotfix/SHA256SUMS"
holds "and SHA256SUMS holds for its files" bash -c "cd '$work/out-hotfix' && sha256sum --check --strict --quiet SHA256SUMS"
sed 's/^[0-9a-f]\{64\}  naviro2flash_.*/'"$(printf '0%.0s' $(seq 64))"'  naviro2flash_changed.deb/' "$work/out-hotfix/SHA256SUMS" \
    >"$work/SHA256SUMS.changed"
holds "a SHA256SUMS changed after signing does not verify" \
    bash -c '! gpgv --keyring "$1" "$2" "$3" 2>/dev/null' _ "$work/maker.gpg" "$work/out-hotfix/SHA256SUMS.asc" "$work/SHA256SUMS.changed"
holds "the hot-fix's image is signed with the token's image key" \
    openssl pkeyutl -verify -pubin -inkey "$work/image-key.pub" -rawin -in "$work/out-hotfix/naviro2update-$firmware-r2.velk" \
    -sigfile "$work/out-hotfix/naviro2update-$firmware-r2.velk.sig"
check "the second line's files carry its name" \
    "acmeflash_${line_b_version}_amd64.deb acmestation_${line_b_version}_amd64.deb acmeupdate-$line_b_firmware-windows-x64.zip acmeupdate-$line_b_firmware.spdx.json acmeupdate-$line_b_firmware.velk acmeupdate_${line_b_version}_amd64.deb SHA256SUMS" \
    "$(cd "$work/out-line-b" && LC_ALL=C ls | sort -f | tr '\n' ' ' | sed 's/ $//')"
check "each line counts its releases under its own tags" "release/$firmware release/$firmware-r2" \
    "$(git -C "$clone_a" tag -l 'release/*' | tr '\n' ' ' | sed 's/ $//')"
check "and the second line's tag is its own" "release/$firmware release/acme/$line_b_firmware" \
    "$(git -C "$clone_b" tag -l 'release/*' | tr '\n' ' ' | sed 's/ $//')"
unzip -q "$work/out-hotfix/naviro2update-$firmware-r2-windows-x64.zip" -d "$work/zip-hotfix"
unzip -q "$work/out-line-b/acmeupdate-$line_b_firmware-windows-x64.zip" -d "$work/zip-line-b"
for exe in naviro2update naviro2flash naviro2station; do
    holds "the hot-fix's $exe.exe is signed with the token's key, and verifies" \
        osslsigncode verify -CAfile "$work/cert.pem" -in "$work/zip-hotfix/naviro2update-$firmware-r2-windows-x64/$exe.exe"
done
for exe in acmeupdate acmeflash acmestation; do
    holds "the second line's zip carries $exe.exe, signed" \
        osslsigncode verify -CAfile "$work/cert.pem" -in "$work/zip-line-b/acmeupdate-$line_b_firmware-windows-x64/$exe.exe"
done
if lintian --fail-on error,warning "$work/out-line-b"/*.deb >"$work/lintian-line-b.log" 2>&1; then
    echo "ok   the second line's packages pass lintian"
else
    cat "$work/lintian-line-b.log"
    echo "FAIL the second line's packages: lintian"
    failures=$((failures + 1))
fi
check "the second line's read-me sends people to its own programs" 0 \
    "$(grep -c 'naviro2\(update\|flash\|station\)\.exe' "$work/zip-line-b/acmeupdate-$line_b_firmware-windows-x64/README.txt")"
check "and its programs' table keeps its column" "3 " \
    "$(tr -d '\r' <"$work/zip-line-b/acmeupdate-$line_b_firmware-windows-x64/README.txt" \
        | grep -cE '^acme(update|flash|station)\.exe {2,}' | tr '\n' ' ')$(tr -d '\r' \
        <"$work/zip-line-b/acmeupdate-$line_b_firmware-windows-x64/README.txt" | grep -E '^acme[a-z]+\.exe ' | grep -vE '^.{20}\S' || true)"

# One apt repository on this machine, as a maker's would be; apt here sees
# only it (and what is installed already), nothing of the system's sources.
repo="$work/apt/repo"
mkdir -p "$repo" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
echo "deb [trusted=yes] file:$repo ./" >"$work/apt/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o Dir::Etc::Preferences=/dev/null
    -o Dir::Etc::PreferencesParts=/dev/null -o APT::Install-Recommends=false -o APT::Get::Assume-Yes=true
    -o Dpkg::Use-Pty=false)
publish() { # publish DIR: DIR's packages added to the repository, apt told
    cp "$1"/*.deb "$repo/"
    (cd "$repo" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release)
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" -q update >"$work/apt/update.log" 2>&1 \
        || { cat "$work/apt/update.log"; echo "FAIL apt-get update"; failures=$((failures + 1)); }
}
apt_do() { # apt_do ARGS...: apt-get as a maker's station runs it; its output in $work/apt/last.log
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" "$@" >"$work/apt/last.log" 2>&1
}
installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
lines_packages=(naviro2update naviro2flash naviro2station acmeupdate acmeflash acmestation)
for pkg in "${lines_packages[@]}"; do
    [ -z "$(installed "$pkg")" ] || { echo "FAIL $pkg is installed already; not touching it"; exit 1; }
done
publish "$out"
apt_do install naviro2update naviro2flash naviro2station || { cat "$work/apt/last.log"; echo "FAIL apt-get install of line A"; }
check "apt installs the first release" "$deb_version" "$(installed naviro2flash)"
publish "$work/out-line-b"
apt_do install acmeupdate acmeflash acmestation || cat "$work/apt/last.log"
check "the second line installs beside the first" "$deb_version $line_b_version" \
    "$(installed naviro2flash) $(installed acmeflash)"
apt_do upgrade -s
check "and neither line upgrades into the other" 1 "$(grep -c '^0 upgraded, 0 newly installed' "$work/apt/last.log")"
check "each line's program names its own image" "$firmware $line_b_firmware" \
    "$(/usr/bin/naviro2flash --version | sed -n 's/^compiled-in image: \([^,]*\),.*/\1/p') $(/usr/bin/acmeflash --version | sed -n 's/^compiled-in image: \([^,]*\),.*/\1/p')"
for f in /usr/bin/acmeupdate /usr/bin/acmestation /lib/systemd/system/acmeflash-station.service /etc/default/acmeflash-station \
    /usr/share/man/man1/acmeflash.1.gz /usr/share/applications/acmeupdate.desktop /usr/share/bash-completion/completions/acmeflash; do
    holds "the second line installs $f" test -f "$f"
done
check "each line's menu entry says which line it is" "Name=NAVIRO2 update|Name=NAVIRO2 update (acme)" \
    "$(grep '^Name=' /usr/share/applications/naviro2update.desktop)|$(grep '^Name=' /usr/share/applications/acmeupdate.desktop)"
holds "the second line's desktop entries are valid" desktop-file-validate /usr/share/applications/acmeupdate.desktop \
    /usr/share/applications/acmestation.desktop
holds "and so is its AppStream metainfo" appstreamcli validate --no-net --pedantic \
    /usr/share/metainfo/org.naviro2.acmeupdate.metainfo.xml /usr/share/metainfo/org.naviro2.acmestation.metainfo.xml
check "the second line's service runs its own program as its own user" \
    "ExecStart=/usr/bin/acmeflash User=acmeflash StateDirectory=acmeflash" \
    "$(grep -oE '^(ExecStart=[^ ]*|User=.*|StateDirectory=.*)' /lib/systemd/system/acmeflash-station.service | tr '\n' ' ' | sed 's/ $//')"
check "the second line's station has a user of its own, at the serial ports" 1 "$(id -nG acmeflash 2>/dev/null | grep -cw dialout)"
# The station's window looks for its own line's station file.
XDG_RUNTIME_DIR="$work" QT_QPA_PLATFORM=offscreen timeout 3 /usr/bin/acmestation >"$work/acmestation.log" 2>&1 || true
check "the second line's station window reads its own station file" 1 \
    "$(grep -c 'there is no station file /etc/acmeflash/station.conf' "$work/acmestation.log")"
publish "$work/out-hotfix"
apt_do upgrade || cat "$work/apt/last.log"
check "the hot-fix upgrades the first line, and only it" "$hotfix_version $hotfix_version $hotfix_version $line_b_version" \
    "$(installed naviro2update) $(installed naviro2flash) $(installed naviro2station) $(installed acmeflash)"
check "the upgraded program carries the hot-fix's image" 1 \
    "$(/usr/bin/naviro2flash --version | grep -c "SHA-256 $hotfix_sha\$")"
lines_files=$(dpkg -L "${lines_packages[@]}" | sort -u)
apt_do purge "${lines_packages[@]}" || cat "$work/apt/last.log"
while read -r f; do
    [ -z "$f" ] || [ -d "$f" ] || [ ! -e "$f" ] || { echo "FAIL $f is left behind after removal"; failures=$((failures + 1)); }
done <<<"$lines_files"

[ "$failures" = 0 ] && echo "release: all checks passed"
exit "$((failures > 0))"
