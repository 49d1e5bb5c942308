#!/usr/bin/env bash
# The scripts' own behaviour: usage and exit codes, no harm from a stray
# argument, no committed results overwritten, no process left behind when
# scripts/run is stopped.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$ROOT"
source "$ROOT/tests/scripts/checks.sh"

results_before=$(sha256sum bench/results.md)
for script in run test fuzz bench bench-cost bench-plug package windows release; do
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
# Each script and test ends what it started, by its pid: ending programs by
# name ends another run's (a station flashing on this machine) too.
check "no script or test ends processes by name" "" \
    "$(grep -rlE '(^|[^[:alnum:]_-])(pkill|killall)[[:space:]]' scripts tests tools .ci | grep -v '^tests/scripts/check-scripts.sh$' | tr '\n' ' ')"
# The packages' versions as apt orders them, whatever the images' hashes: a
# pre-release below its final, a final below the next pre-release, a
# release below the next release of the same firmware (a hot-fix), and a
# release made before the numbers (PROGRAM+fw.VERSION.HASH) below any.
deb_version() { python3 scripts/lib/release.py deb-version 1.40 "$1" "$2" "$3"; }
while read -r lower lower_release lower_sha higher higher_release higher_sha; do
    dpkg --compare-versions "$(deb_version "$lower" "$lower_release" "$lower_sha")" \
        lt "$(deb_version "$higher" "$higher_release" "$higher_sha")"
    check "$lower release $lower_release sorts below $higher release $higher_release" 0 $?
done <<'VERSIONS'
A00.01.41-rc1 1 ffffffff A00.01.41 1 00000000
A00.01.41_beta2 3 ffffffff A00.01.41-rc1 1 00000000
A00.01.41.pre 1 ffffffff A00.01.41 1 00000000
A00.01.41 9 ffffffff A00.01.42-rc1 1 00000000
A00.01.41 1 a6cc3bb7 A00.01.41 2 4e0efb5b
A00.01.41 9 ffffffff A00.01.41 10 00000000
VERSIONS
dpkg --compare-versions 1.40+fw.A00.01.41.ffffffff lt "$(deb_version A00.01.41 1 00000000)"
check "a release before the numbers sorts below release 1" 0 $?
# The bill of materials as a release makes it passes SPDX 2.3's schema and
# the rules the schema does not hold; each fault an earlier one had is named.
# Debian's jsonschema, with Debian's Python, whatever python3 is first on PATH.
schema="$(bash -c 'source scripts/lib/common.sh && ensure_packages python3-jsonschema && vendor_dir')/spdx-2.3-schema.json"
spdx=$(mktemp -d)
mkdir "$spdx/out"
printf 'image' >"$spdx/fw.velk"
printf 'zip' >"$spdx/out/naviro2update-A00.01.41-windows-x64.zip"
python3 - "$spdx/components.json" <<'PY'
import json, sys
notice = "Permission is hereby granted, free of charge, to any person obtaining a copy of this licence " * 3
json.dump([
    {"name": "painting", "id": "painting", "version": "1", "license": "FTL or GPL-2.0", "licence_text": notice},
    {"name": "ICC profile", "id": "icc", "version": "1", "license": "ICC License", "licence_text": notice},
    {"name": "FreeBSD strtoll and strtoull", "id": "freebsd", "version": "1", "license": "BSD-3-Clause",
     "licence_text": notice, "part_of": "Qt 5.15.8 (qtbase)"},
], open(sys.argv[1], "w"))
PY
python3 scripts/lib/release.py sbom "$spdx/good.json" "$spdx/components.json" 1.40 A00.01.41 "$spdx/fw.velk" terms 0 "$spdx/out"
/usr/bin/python3 scripts/lib/release.py check-sbom "$spdx/good.json" "$schema" 2>"$spdx/good.err"
check "the bill of materials passes SPDX 2.3's schema and its rules" "0 " "$? $(cat "$spdx/good.err")"
check "a deprecated licence id is replaced, its operator in capitals" 1 \
    "$(grep -c '"licenseConcluded": "FTL OR GPL-2.0-only"' "$spdx/good.json")"
python3 - "$spdx/good.json" "$spdx/bad.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["files"][0]["checksums"] = [c for c in doc["files"][0]["checksums"] if c["algorithm"] != "SHA1"]
doc["packages"][-1]["licenseConcluded"] = "GPL-2.0+ or MIT"
for info in doc["hasExtractedLicensingInfos"]:
    info["extractedText"] = info["name"]
doc["relationships"].append({"spdxElementId": "SPDXRef-gone", "relationshipType": "CONTAINS", "relatedSpdxElement": "SPDXRef-Qt"})
json.dump(doc, open(sys.argv[2], "w"))
PY
/usr/bin/python3 scripts/lib/release.py check-sbom "$spdx/bad.json" "$schema" 2>"$spdx/bad.err"
check "a bill of materials with faults fails" 1 $?
for fault in "a file needs its SHA1" "GPL-2.0+ is deprecated" "'or' in licenseConcluded is not an operator" \
    "its extractedText is not a licence's text" "names SPDXRef-gone, which is not in the document"; do
    check "and names: $fault" 1 "$(grep -c "$fault" "$spdx/bad.err")"
done
rm -rf "$spdx"
# A release refuses bad input before it builds anything, and never writes
# into a folder that holds something.
scratch=$(mktemp -d)
printf 'image' >"$scratch/fw.velk"
: >"$scratch/empty.velk"
mkdir "$scratch/used" && touch "$scratch/used/SHA256SUMS"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=a -addext extendedKeyUsage=codeSigning \
    -keyout "$scratch/a.key" -out "$scratch/a.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=b -addext extendedKeyUsage=codeSigning \
    -keyout "$scratch/b.key" -out "$scratch/b.pem" 2>/dev/null
# An OpenPGP keyring of the check's own, empty.
export GNUPGHOME="$scratch/gnupg"
mkdir -m 700 "$GNUPGHOME"
while IFS='|' read -r what args; do
    # shellcheck disable=SC2086
    out=$(bash scripts/release $args 2>&1); rc=$?
    check "scripts/release $what exits 2" 2 "$rc"
    check "scripts/release $what builds nothing" 0 "$(grep -c '^== ' <<<"$out")"
done <<EOF2
without an image|--firmware-version A00.01.41
without a version|--image $scratch/fw.velk
with an empty image|--image $scratch/empty.velk --firmware-version A00.01.41
with a missing image|--image $scratch/none.velk --firmware-version A00.01.41
with a version that is no name|--image $scratch/fw.velk --firmware-version ../A00
with a release that is no number|--image $scratch/fw.velk --firmware-version A00.01.41 --release 0
with a product that is no name|--image $scratch/fw.velk --firmware-version A00.01.41 --product ../acme
with a product in capitals|--image $scratch/fw.velk --firmware-version A00.01.41 --product Acme
with a certificate and no key|--image $scratch/fw.velk --firmware-version A00.01.41 --sign-cert $scratch/a.pem
with another certificate's key|--image $scratch/fw.velk --firmware-version A00.01.41 --sign-cert $scratch/a.pem --sign-key $scratch/b.key
with a key that is not on a token|--image $scratch/fw.velk --firmware-version A00.01.41 --sign-cert $scratch/a.pem --sign-pkcs11 $scratch/a.key --sign-module /nonexistent.so
with a time-stamp and nothing to sign|--image $scratch/fw.velk --firmware-version A00.01.41 --timestamp-url http://127.0.0.1:1/
into a folder that holds something|--image $scratch/fw.velk --firmware-version A00.01.41 --output $scratch/used
with an image key that is no key|--image $scratch/fw.velk --firmware-version A00.01.41 --sign-image $scratch/fw.velk
with an RSA image key|--image $scratch/fw.velk --firmware-version A00.01.41 --sign-image $scratch/b.key
with an image key on a token and no module|--image $scratch/fw.velk --firmware-version A00.01.41 --sign-image pkcs11:token=maker;object=image
with sums signed by a key nobody has|--image $scratch/fw.velk --firmware-version A00.01.41 --sign-sums nobody@naviro2.invalid
EOF2
check "a refused release leaves the folder it was given as it was" "SHA256SUMS" "$(ls "$scratch/used")"
# A release is of a commit: an edit not committed is refused, not shipped
# under the commit's name.
git clone -q "$ROOT" "$scratch/edited"
echo "# an edit" >>"$scratch/edited/README.md"
out=$(bash "$scratch/edited/scripts/release" --image "$scratch/fw.velk" --firmware-version A00.01.41 2>&1); rc=$?
check "scripts/release from sources with an uncommitted edit exits 2" 2 "$rc"
check "and names the edit" 1 "$(grep -c 'not committed' <<<"$out")"
check "and builds nothing" 0 "$(grep -c '^== ' <<<"$out")"
# A release's number is taken once: tagged release/VERSION with another
# image (or from another commit), the same number is refused, and
# --re-release takes the next one.
git clone -q --no-tags "$ROOT" "$scratch/tagged"
git -C "$scratch/tagged" -c user.name=t -c user.email=t@localhost tag -a release/A00.01.41 \
    -m "NAVIRO2 update A00.01.41, release 1" -m "image sha256 $(printf other | sha256sum | cut -d' ' -f1)"
out=$(bash "$scratch/tagged/scripts/release" --image "$scratch/fw.velk" --firmware-version A00.01.41 2>&1); rc=$?
check "a release whose number is tagged with another image exits 2" "2 1" "$rc $(grep -c 'release 1 of A00.01.41 was made already' <<<"$out")"
check "and says which number is next" 1 "$(grep -c -- '--re-release (release 2)' <<<"$out")"
out=$(bash "$scratch/tagged/scripts/release" --image "$scratch/fw.velk" --firmware-version A00.01.41 --re-release \
    --output "$scratch/used" 2>&1); rc=$?
check "--re-release takes release 2" "2 1" "$rc $(grep -c 'a new release of A00.01.41: release 2' <<<"$out")"
out=$(bash "$scratch/tagged/scripts/release" --image "$scratch/fw.velk" --firmware-version A00.01.42 --re-release 2>&1); rc=$?
check "--re-release of a firmware never released exits 2" "2 1" "$rc $(grep -c 'has no release here yet' <<<"$out")"
# Another product line counts its own releases: the first line's tag is not
# its release 1.
out=$(bash "$scratch/tagged/scripts/release" --product acme --image "$scratch/fw.velk" --firmware-version A00.01.41 \
    --re-release 2>&1); rc=$?
check "another line's --re-release of a version only the first line released exits 2" "2 1" \
    "$rc $(grep -c 'no tag release/acme/A00.01.41' <<<"$out")"
out=$(bash "$scratch/tagged/scripts/release" --product acme --image "$scratch/fw.velk" --firmware-version A00.01.41 \
    --output "$scratch/used" 2>&1); rc=$?
check "another line's release 1 of that version is not refused for the first line's tag" "2 0 1" \
    "$rc $(grep -c 'was made already' <<<"$out") $(grep -c 'is not an empty folder' <<<"$out")"
# The firmware's name follows the image in a build folder that is configured
# again, unless it was given.
firmware_of() {
    cmake -S "$ROOT" -B "$scratch/configured" -G Ninja -DUPDATER_BUILD_TESTS=OFF -DUPDATER_LINUX_TOOLS=OFF "$@" >/dev/null 2>&1
    sed -n 's/^FIRMWARE_\(VERSION\|LABEL\):[A-Z]*=//p' "$scratch/configured/CMakeCache.txt" | tr '\n' ' '
}
check "the sample's firmware" "A00.01.40 A00.01.40 " "$(firmware_of)"
cp "$scratch/fw.velk" "$scratch/fw-A00.01.41.velk"
check "another image, configured again" "fw-A00.01.41 fw-A00.01.41 " "$(firmware_of -DFIRMWARE_IMAGE="$scratch/fw-A00.01.41.velk")"
check "a version given" "A00.01.41 A00.01.41 " "$(firmware_of -DFIRMWARE_VERSION=A00.01.41)"
check "a version given stays with another image" "A00.01.41 A00.01.41 " "$(firmware_of -DFIRMWARE_IMAGE="$ROOT/resources/firmware.velk")"
# The sample is known by its bytes: copied elsewhere it is still A00.01.40;
# another image copied over it has no version until one is given.
rm -rf "$scratch/configured"
cp "$ROOT/resources/firmware.velk" "$scratch/copy-of-the-sample.velk"
check "the sample under another name" "A00.01.40 A00.01.40 " "$(firmware_of -DFIRMWARE_IMAGE="$scratch/copy-of-the-sample.velk")"
git clone -q "$ROOT" "$scratch/overwritten"
cp "$scratch/fw.velk" "$scratch/overwritten/resources/firmware.velk"
out=$(cmake -S "$scratch/overwritten" -B "$scratch/overwritten-build" -G Ninja -DUPDATER_BUILD_TESTS=OFF -DUPDATER_LINUX_TOOLS=OFF 2>&1); rc=$?
check "another image over the sample's file, without a version, is refused" "1 1" "$rc $(grep -c 'is not the sample any more' <<<"$out")"
cmake -S "$scratch/overwritten" -B "$scratch/overwritten-build" -DFIRMWARE_VERSION=A00.01.41 >/dev/null 2>&1
check "and named, it is built as what it is" "A00.01.41 " "$(sed -n 's/^FIRMWARE_VERSION:[A-Z]*=//p' "$scratch/overwritten-build/CMakeCache.txt" | tr '\n' ' ')"
# A build lock: another script waits for it, a script run by its holder (the
# release check runs the Wine run) does not wait for its own parent.
lock_dir="$scratch/locked/build"
# shellcheck disable=SC2016
got=$(timeout 20 bash -c 'source scripts/lib/common.sh; acquire_build_lock "$1"
    timeout 5 bash -c "source scripts/lib/common.sh; acquire_build_lock \"\$1\"; echo child" _ "$1"
    env -u NAVIRO2_HELD_LOCKS timeout 2 bash -c "source scripts/lib/common.sh; acquire_build_lock \"\$1\"; echo stranger" _ "$1" 2>/dev/null
    echo "$?"' _ "$lock_dir" 2>/dev/null | tr '\n' ' ')
check "a build lock: its holder's child goes on, another process waits" "child 124 " "$got"
rm -rf "$scratch"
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
