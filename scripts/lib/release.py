#!/usr/bin/env python3
"""The parts of a release that shell does badly: a zip that is the same byte
for byte from the same files, builder paths taken out of a program, the
notices of the code linked into the Windows programs, and the software bill
of materials.

  release.py zip OUT.zip EPOCH FOLDER
  release.py scrub EXE PREFIX...
  release.py pe-checksum EXE [--fix]
  release.py notices QTBASE_TARBALL OUT_FOLDER COMPONENTS.json MINGW.json [QT_LICENCE_FOLDER]
  release.py sbom OUT.json COMPONENTS.json PROJECT_VERSION FIRMWARE_VERSION IMAGE IMAGE_TERMS EPOCH FOLDER
  release.py check-sbom SBOM.json SCHEMA.json
  release.py deb-version PROGRAM_VERSION FIRMWARE_VERSION RELEASE IMAGE_SHA256
  release.py rename-product FOLDER PRODUCT

The programs' names come from NAVIRO2_PRODUCT (naviro2 unless set): its
update, flash and station programs.
"""

import array
import hashlib
import json
import os
import re
import struct
import sys
import tarfile
import time
import zipfile

# The parts of qtbase whose code is in the programs: Qt Core, Gui, Widgets and
# the Windows platform plugin, configured as scripts/lib/winqt.sh does (no
# OpenGL, D-Bus, SQL, Vulkan; Qt's own zlib, libpng, libjpeg, FreeType,
# HarfBuzz and PCRE2).
QTBASE_ATTRIBUTIONS = [
    "src/3rdparty/double-conversion", "src/3rdparty/easing", "src/3rdparty/freebsd", "src/3rdparty/freetype",
    "src/3rdparty/harfbuzz", "src/3rdparty/harfbuzz-ng", "src/3rdparty/icc", "src/3rdparty/libjpeg",
    "src/3rdparty/libpng", "src/3rdparty/md4", "src/3rdparty/md4c", "src/3rdparty/md5",
    "src/3rdparty/pcre2", "src/3rdparty/rfc6234", "src/3rdparty/sha1", "src/3rdparty/sha3",
    "src/3rdparty/tinycbor", "src/3rdparty/zlib", "src/corelib/codecs", "src/corelib/io",
    "src/corelib/kernel", "src/corelib/text", "src/gui/painting", "src/gui/text",
]

# A product line's name: its programs are PRODUCTupdate, PRODUCTflash and
# PRODUCTstation, and so are its packages, folders, service and files.
DEFAULT_PRODUCT = "naviro2"
PRODUCT = os.environ.get("NAVIRO2_PRODUCT") or DEFAULT_PRODUCT
UPDATE, FLASH, STATION = PRODUCT + "update", PRODUCT + "flash", PRODUCT + "station"

# Listed beside the parts above but built for other systems only.
NOT_ON_WINDOWS = {"qeventdispatcher-cf"}


def write_zip(out, epoch, folder):
    """Members in name order, each with the same time and mode, no extra
    fields: only the files' names and bytes make the zip."""
    stamp = time.gmtime(max(int(epoch), 315532800))[:6]  # a zip cannot say before 1980
    base = os.path.dirname(os.path.abspath(folder))
    names = []
    for root, _dirs, files in os.walk(folder):
        for name in files:
            names.append(os.path.relpath(os.path.join(root, name), base))
    partial = out + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(names):
            info = zipfile.ZipInfo(name.replace(os.sep, "/"), date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
            with open(os.path.join(base, name), "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)
    os.replace(partial, out)


def scrub(exe, prefixes):
    """The static Qt carries the folders it was built in (source file names,
    its install prefix), in 8-bit form and, in its wide assertion texts, in
    UTF-16. Each such folder is rewritten in place to "/qt" followed by as
    many slashes as make up its old length: the program's layout does not
    change, and an installed program looks for nothing under the builder's
    home folder. Neither shorter nor padded with NULs: Qt keeps its prefix's
    length beside it, and a prefix with NULs in it makes Qt warn while its
    logging starts, a warning that then waits for itself for ever (the
    window never appears). The PE checksum is made right last, as Windows'
    own tools leave it."""
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    count = 0
    for prefix in sorted({p.rstrip("/") for p in prefixes if p}, key=len, reverse=True):
        if len(prefix) < 3:
            continue
        replacement = "/qt" + "/" * (len(prefix) - 3)
        for encoding in ("utf-8", "utf-16-le"):
            needle = prefix.encode(encoding)
            instead = replacement.encode(encoding)
            at = data.find(needle)
            while at >= 0:
                data[at:at + len(needle)] = instead
                count += 1
                at = data.find(needle, at + len(needle))
    set_pe_checksum(data)
    with open(exe + ".partial", "wb") as f:
        f.write(data)
    os.chmod(exe + ".partial", os.stat(exe).st_mode)
    os.replace(exe + ".partial", exe)
    print(f"{os.path.basename(exe)}: {count} builder paths rewritten", file=sys.stderr)


def pe_checksum_field(data):
    """Where a PE file keeps its checksum: the optional header's CheckSum."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise ValueError("not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    return pe + 4 + 20 + 64


def pe_checksum(data):
    """The checksum Windows computes (and checks for drivers and boot
    files): the file's 16-bit words added with end-around carry, the
    checksum field itself left out, plus the file's length."""
    field = pe_checksum_field(data)
    padded = bytes(data) + b"\0" * (len(data) % 2)
    words = array.array("H", padded)
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words) - words[field // 2] - words[field // 2 + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def set_pe_checksum(data):
    struct.pack_into("<I", data, pe_checksum_field(data), pe_checksum(data))


def check_pe_checksum(exe, fix):
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    stored = struct.unpack_from("<I", data, pe_checksum_field(data))[0]
    right = pe_checksum(data)
    if stored == right:
        return 0
    if fix:
        set_pe_checksum(data)
        with open(exe + ".partial", "wb") as f:
            f.write(data)
        os.chmod(exe + ".partial", os.stat(exe).st_mode)
        os.replace(exe + ".partial", exe)
        return 0
    print(f"{os.path.basename(exe)}: PE checksum {stored:#010x}, should be {right:#010x}", file=sys.stderr)
    return 1


def read_attributions(tarball):
    """qt_attribution.json of each part of qtbase in the programs, with the
    licence text each names, from Qt's own source tarball.

    The tarball is read once, front to back: an xz stream cannot seek, and
    every member taken out of order would decompress it from the start again
    (half a minute for the two dozen notices). What the notices may name is
    kept on the way: the files of the parts listed, and those at the top."""
    wanted = {}
    members = {}
    prefixes = tuple(folder + "/" for folder in QTBASE_ATTRIBUTIONS)
    with tarfile.open(tarball, "r|*") as tar:
        for member in tar:
            if not member.isfile() or "/" not in member.name:
                continue
            name = member.name.split("/", 1)[1]
            if ("/" not in name or name.startswith(prefixes)) and member.size <= (1 << 20):
                members[name] = tar.extractfile(member).read()
    components = []
    for folder in QTBASE_ATTRIBUTIONS:
        text = members.get(folder + "/qt_attribution.json")
        if text is None:
            raise SystemExit(f"release: {folder}/qt_attribution.json is not in {tarball}")
        entries = json.loads(text.decode("utf-8"), strict=False)
        for entry in entries if isinstance(entries, list) else [entries]:
            if entry.get("Id") in NOT_ON_WINDOWS:
                continue
            licence_file = entry.get("LicenseFile", "")
            licence_text = ""
            if licence_file:
                path = os.path.normpath(os.path.join(folder, entry.get("Path", ""), licence_file))
                if path not in members:
                    path = os.path.normpath(os.path.join(folder, licence_file))
                if path in members:
                    licence_text = members[path].decode("utf-8", "replace")
            if not licence_text.strip():
                # Code placed in the public domain has no licence file: its
                # author's words, in the attribution, are what there is.
                licence_text = "%s has no licence file. Its licence, as Qt's attribution gives it: %s. %s\n" % (
                    entry.get("Name", entry.get("Id")), entry.get("License", entry.get("LicenseId", "")),
                    entry.get("Copyright", ""))
            components.append({
                "name": entry.get("Name", entry.get("Id")),
                "id": entry.get("Id", ""),
                "version": entry.get("Version", ""),
                "license": entry.get("LicenseId", entry.get("License", "")),
                "copyright": entry.get("Copyright", ""),
                "homepage": entry.get("Homepage", ""),
                "licence_text": licence_text,
                "part_of": "Qt 5.15.8 (qtbase)",
            })
    for name in ("LICENSE.LGPL3", "LICENSE.GPL3-EXCEPT", "LICENSE.GPL3"):
        if name in members:
            wanted[name] = members[name].decode("utf-8")
    return components, wanted


COMMON_LICENCES = "/usr/share/common-licenses/"


def with_common_licences(text, out_folder):
    """Debian's copyright files send their readers to the licences under
    /usr/share/common-licenses, which a Windows user does not have: each one
    named is copied beside the notice, and the text sends there instead."""
    def include(match):
        name = match.group(1)
        source = os.path.join(COMMON_LICENCES, name)
        if not os.path.isfile(source):
            return match.group(0)
        filename = name + ".txt"
        with open(source, encoding="utf-8") as f:
            licence = f.read()
        with open(os.path.join(out_folder, filename), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(licence)
        return filename + " (in this folder)"
    return re.sub(re.escape(COMMON_LICENCES) + r"([A-Za-z0-9.+-]*[A-Za-z0-9+])", include, text)


def notices(tarball, out_folder, components_out, mingw, qt_folder=None):
    """Every statically linked component's notice, one file each, and the
    list of them for the bill of materials; with qt_folder, Qt's own licences
    there too (Qt-LGPL-3.0.txt, and Qt-GPL-3.0.txt: the GPL 3 itself, or with
    Qt's exception where the tarball has no other)."""
    components, licences = read_attributions(tarball)
    if qt_folder:
        if "LICENSE.LGPL3" not in licences:
            raise SystemExit(f"release: LICENSE.LGPL3 is not in {tarball}")
        gpl = licences.get("LICENSE.GPL3", licences.get("LICENSE.GPL3-EXCEPT"))
        if gpl is None:
            raise SystemExit(f"release: neither LICENSE.GPL3 nor LICENSE.GPL3-EXCEPT is in {tarball}")
        for name, text in (("Qt-LGPL-3.0.txt", licences["LICENSE.LGPL3"]), ("Qt-GPL-3.0.txt", gpl)):
            with open(os.path.join(qt_folder, name), "w", encoding="utf-8", newline="") as f:
                f.write(text)
    os.makedirs(out_folder, exist_ok=True)
    title = f"Third-party code in {UPDATE}.exe, {FLASH}.exe and {STATION}.exe"
    lines = [title, "=" * len(title), "",
             "Besides Qt itself (Qt-LGPL-3.0.txt), the programs contain the following code,",
             "linked statically. Each one's notice is in the file named.", ""]
    seen = set()
    for c in components:
        filename = "".join(ch if ch.isalnum() or ch in "-." else "-" for ch in (c["id"] or c["name"])) + ".txt"
        if filename in seen:
            continue
        seen.add(filename)
        c["notice_file"] = filename
        with open(os.path.join(out_folder, filename), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(f"{c['name']} {c['version']}\n{c['part_of']}\nLicence: {c['license']}\n\n{c['copyright']}\n\n{c['licence_text']}\n")
        lines.append(f"{c['name']} {c['version']} ({c['license']}): {filename}")
    for c in mingw:
        with open(c.pop("copyright_file"), encoding="utf-8") as source:
            text = with_common_licences(source.read(), out_folder)
        filename = c["notice_file"]
        with open(os.path.join(out_folder, filename), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(f"{c['name']} {c['version']}\nLicence: {c['license']}\n\n{text}")
        c["licence_text"] = text
        lines.append(f"{c['name']} {c['version']} ({c['license']}): {filename}")
        components.append(c)
    with open(os.path.join(out_folder, "README.txt"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    # The licences' own texts stay in the list: the bill of materials gives
    # them for every licence that has no SPDX id.
    with open(components_out, "w", encoding="utf-8") as f:
        json.dump(components, f, indent=1, sort_keys=True)


def spdx_id(text):
    return "SPDXRef-" + "".join(ch if ch.isalnum() or ch in ".-" else "-" for ch in text)


# Identifiers the SPDX licence list has deprecated, with their successors
# (SPDX 2.3 tools warn on the old ones; "GPL-2.0" always meant "only").
DEPRECATED_LICENCES = {
    "GPL-1.0": "GPL-1.0-only", "GPL-1.0+": "GPL-1.0-or-later",
    "GPL-2.0": "GPL-2.0-only", "GPL-2.0+": "GPL-2.0-or-later",
    "GPL-3.0": "GPL-3.0-only", "GPL-3.0+": "GPL-3.0-or-later",
    "LGPL-2.0": "LGPL-2.0-only", "LGPL-2.0+": "LGPL-2.0-or-later",
    "LGPL-2.1": "LGPL-2.1-only", "LGPL-2.1+": "LGPL-2.1-or-later",
    "LGPL-3.0": "LGPL-3.0-only", "LGPL-3.0+": "LGPL-3.0-or-later",
    "AGPL-1.0": "AGPL-1.0-only", "AGPL-3.0": "AGPL-3.0-only",
    "GFDL-1.1": "GFDL-1.1-only", "GFDL-1.2": "GFDL-1.2-only", "GFDL-1.3": "GFDL-1.3-only",
    "BSD-2-Clause-FreeBSD": "BSD-2-Clause", "BSD-2-Clause-NetBSD": "BSD-2-Clause",
    "StandardML-NJ": "SMLNJ", "bzip2-1.0.5": "bzip2-1.0.6",
}


def licence_expression(text):
    """An SPDX expression stays as it is, its operators in capitals and
    deprecated identifiers replaced by their successors; anything else (a
    licence's name) becomes a reference to its text."""
    words = text.replace("(", " ( ").replace(")", " ) ").split()
    words = [w.upper() if w.upper() in ("AND", "OR", "WITH") else DEPRECATED_LICENCES.get(w, w) for w in words]
    tokens = words
    text = " ".join(words).replace("( ", "(").replace(" )", ")")
    expect_id = True
    valid = bool(tokens)
    for token in tokens:
        if token in ("(", ")"):
            continue
        if token in ("AND", "OR", "WITH"):
            valid = valid and not expect_id
            expect_id = True
        else:
            valid = valid and expect_id and all(ch.isalnum() or ch in ".+-" for ch in token)
            expect_id = False
    if valid and not expect_id:
        return text
    return "LicenseRef-" + "".join(ch if ch.isalnum() or ch in ".-" else "-" for ch in (text or "unknown"))


def sbom(out, args):
    """An SPDX 2.3 document: the two programs, Qt, every component linked
    into the Windows programs, and the firmware image with its SHA-256."""
    (components_json, project_version, firmware_version, image_path, image_licence, epoch, artefacts_folder) = args
    with open(components_json, encoding="utf-8") as f:
        components = json.load(f)
    with open(image_path, "rb") as f:
        image = f.read()
    image_sha256 = hashlib.sha256(image).hexdigest()
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
    name = f"{UPDATE}-{firmware_version}"
    packages = [{
        "SPDXID": "SPDXRef-" + UPDATE,
        "name": UPDATE,
        "versionInfo": project_version,
        "supplier": "Organization: NAVIRO2 update developers",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "MIT",
        "licenseDeclared": "MIT",
        "copyrightText": "2026 NAVIRO2 update developers",
        "comment": f"{UPDATE}, {FLASH} and {STATION} with firmware {firmware_version} compiled in",
        "sourceInfo": (f"built from git commit {os.environ['NAVIRO2_SOURCE_COMMIT']}"
                       if os.environ.get("NAVIRO2_SOURCE_COMMIT") else "built from sources outside git"),
    }, {
        "SPDXID": "SPDXRef-firmware",
        "name": "firmware image",
        "versionInfo": firmware_version,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "packageFileName": os.path.basename(image_path),
        "checksums": [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(image).hexdigest()},
                      {"algorithm": "SHA256", "checksumValue": image_sha256}],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "comment": image_licence,
    }, {
        "SPDXID": "SPDXRef-Qt",
        "name": "Qt",
        "versionInfo": "5.15.8",
        "supplier": "Organization: The Qt Company",
        "downloadLocation": "https://download.qt.io/archive/qt/5.15/5.15.8/submodules/",
        "filesAnalyzed": False,
        "licenseConcluded": "LGPL-3.0-only",
        "licenseDeclared": "LGPL-3.0-only OR GPL-2.0-only OR GPL-3.0-only",
        "copyrightText": "Copyright (C) The Qt Company Ltd. and other contributors",
        "comment": "qtbase (Core, Gui, Widgets, the Windows platform plugin) and qtserialport; "
                   "linked statically into the Windows programs, dynamically (Debian's packages) into the Linux ones",
    }]
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": "SPDXRef-" + UPDATE},
        {"spdxElementId": "SPDXRef-" + UPDATE, "relationshipType": "CONTAINS", "relatedSpdxElement": "SPDXRef-firmware"},
        {"spdxElementId": "SPDXRef-" + UPDATE, "relationshipType": "DEPENDS_ON", "relatedSpdxElement": "SPDXRef-Qt"},
    ]
    extracted = {}
    used = set()
    for c in components:
        ident = spdx_id(c.get("id") or c["name"])
        while ident in used:
            ident += "-x"
        used.add(ident)
        licence = licence_expression(c.get("license", ""))
        for part in licence.replace("(", " ").replace(")", " ").split():
            if part.startswith("LicenseRef-"):
                text = (c.get("licence_text") or "").strip()
                if not text:
                    raise SystemExit(f"release: no text for {c['name']}'s licence '{c.get('license', '')}'")
                # One reference for one name ("Public Domain"): each
                # component's own words under it.
                if part not in extracted:
                    extracted[part] = {"licenseId": part, "extractedText": text, "name": c.get("license", "")}
                elif text not in extracted[part]["extractedText"]:
                    extracted[part]["extractedText"] += "\n\n" + text
        packages.append({
            "SPDXID": ident,
            "name": c["name"],
            "versionInfo": c.get("version") or "NOASSERTION",
            "downloadLocation": "NOASSERTION",
            "homepage": c.get("homepage") or "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": licence,
            "licenseDeclared": licence,
            "copyrightText": c.get("copyright") or "NOASSERTION",
            "comment": f"{c.get('part_of', '')}; statically linked into the Windows programs; notice: {c.get('notice_file', '')}",
        })
        parent = "SPDXRef-Qt" if c.get("part_of", "").startswith("Qt") else "SPDXRef-" + UPDATE
        relationships.append({"spdxElementId": parent, "relationshipType": "CONTAINS", "relatedSpdxElement": ident})
    files = []
    for filename in sorted(os.listdir(artefacts_folder)):
        path = os.path.join(artefacts_folder, filename)
        if not os.path.isfile(path) or filename in ("SHA256SUMS", os.path.basename(out)):
            continue
        with open(path, "rb") as f:
            data = f.read()
        # SPDX 2.3 requires a file's SHA1; SHA256 is the one to trust.
        files.append({"SPDXID": spdx_id("File-" + filename), "fileName": "./" + filename,
                      "checksums": [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                                    {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}],
                      "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
        relationships.append({"spdxElementId": spdx_id("File-" + filename), "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": "SPDXRef-" + UPDATE})
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://naviro2.org/spdx/{name}-{image_sha256[:16]}",
        "creationInfo": {"created": created, "creators": ["Tool: naviro2update scripts/release"]},
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    if extracted:
        document["hasExtractedLicensingInfos"] = [extracted[k] for k in sorted(extracted)]
    with open(out + ".partial", "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(out + ".partial", out)


CHECKSUM_LENGTHS = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128, "MD5": 32}


def sbom_problems(document, schema):
    """What is wrong with an SPDX 2.3 document: its schema's word, then the
    rules the schema does not hold (SPDX 2.3's own, and what tools that read
    a bill of materials warn of)."""
    import jsonschema
    validator = jsonschema.validators.validator_for(schema)(schema)
    problems = ["schema: %s at %s" % (e.message, "/".join(str(p) for p in e.absolute_path) or "the top")
                for e in sorted(validator.iter_errors(document), key=lambda e: list(map(str, e.absolute_path)))]
    elements = document.get("packages", []) + document.get("files", [])
    ids = [e.get("SPDXID") for e in elements] + [document.get("SPDXID")]
    for ident in set(i for i in ids if ids.count(i) > 1):
        problems.append(f"{ident} names two elements")
    for r in document.get("relationships", []):
        for end in (r.get("spdxElementId"), r.get("relatedSpdxElement")):
            if end not in ids and end not in ("NOASSERTION", "NONE") and not str(end).startswith("DocumentRef-"):
                problems.append(f"a relationship names {end}, which is not in the document")
    namespace = document.get("documentNamespace", "")
    if not re.match(r"^[a-z][a-z0-9+.-]*://", namespace) or "#" in namespace:
        problems.append(f"documentNamespace {namespace!r} is not an absolute URI without '#'")
    for e in elements:
        for c in e.get("checksums", []):
            if len(c.get("checksumValue", "")) != CHECKSUM_LENGTHS.get(c.get("algorithm"), -1) \
                    or not re.fullmatch(r"[0-9a-f]+", c.get("checksumValue", "")):
                problems.append(f"{e['SPDXID']}: its {c.get('algorithm')} is not one in lower-case hex")
    for f in document.get("files", []):
        if "SHA1" not in [c.get("algorithm") for c in f.get("checksums", [])]:
            problems.append(f"{f['SPDXID']}: a file needs its SHA1")
    declared = {x.get("licenseId"): x for x in document.get("hasExtractedLicensingInfos", [])}
    used = set()
    for e in elements:
        for field in ("licenseConcluded", "licenseDeclared"):
            expression = e.get(field, "NOASSERTION")
            for word in expression.replace("(", " ").replace(")", " ").split():
                if word in ("AND", "OR", "WITH", "NOASSERTION", "NONE"):
                    continue
                if word.lower() in ("and", "or", "with"):
                    problems.append(f"{e['SPDXID']}: '{word}' in {field} is not an operator (they are in capitals)")
                elif word in DEPRECATED_LICENCES:
                    problems.append(f"{e['SPDXID']}: {word} is deprecated; {DEPRECATED_LICENCES[word]} is its successor")
                elif word.startswith("LicenseRef-"):
                    used.add(word)
                    if word not in declared:
                        problems.append(f"{e['SPDXID']}: {word} has no text in hasExtractedLicensingInfos")
                elif not re.fullmatch(r"[A-Za-z0-9.+-]+", word):
                    problems.append(f"{e['SPDXID']}: {word!r} in {field} is no licence identifier")
    for ident, info in declared.items():
        text = (info.get("extractedText") or "").strip()
        if ident not in used:
            problems.append(f"{ident} is given a text but used nowhere")
        if not text or text == (info.get("name") or "").strip() or len(text) < 100:
            problems.append(f"{ident}: its extractedText is not a licence's text ({text[:40]!r})")
    return problems


def check_sbom(path, schema_path):
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    problems = sbom_problems(document, schema)
    for problem in problems:
        print(f"{os.path.basename(path)}: {problem}", file=sys.stderr)
    return 1 if problems else 0


# A firmware's pre-release names its final version and then a word that
# says it is not yet that: A00.01.41-rc1, A00.01.41_beta, A00.01.41.pre2.
PRE_RELEASE = re.compile(r"^(.+?)[-_.]((?:rc|beta|alpha|pre)[0-9]*(?:[-_.].*)?)$", re.IGNORECASE)


def deb_version(program, firmware, release, image_sha):
    """The packages' version: the program's, then the firmware's (a
    pre-release after a ~, which Debian sorts before the final), then the
    release's number (a hot-fix of the same firmware is a higher one, so it
    upgrades whatever the hashes; an "r" sorts above the hex digits with
    which a release before the numbers went on), then the image's hash."""
    pre = PRE_RELEASE.match(firmware)
    if pre:
        firmware = pre.group(1) + "~" + pre.group(2)
    return "%s+fw.%s.r%d.%s" % (program, re.sub(r"[-_]", ".", firmware), int(release), image_sha[:8])


# The names a product line renames, as whole words: the programs and what
# is named after them (packages, folders, the service, the station's user,
# the manual pages, the desktop entries), wherever they stand in a word
# (_naviro2flash, %~dp0naviro2flash.exe). Not renamed: the developers'
# address, and the slot locks (their folder and files), which keep every
# line's stations off one another's ports: a port is one whichever line's
# station opens it.
PROGRAM_NAMES = re.compile(r"naviro2(update|flash|station)(?!-devel@|(?:\\e|\\|/)locks|\\?-slot)")
COLUMNED = re.compile(PROGRAM_NAMES.pattern + r"(\S*)( {2,})(?=\S)")
KEEP_NAMES = {"src/station/slotlocks.cpp", "src/station/slotlocks.h"}
# What is built and packaged: the tests, tools and the developers' scripts
# are not.
RENAMED_PARTS = ("CMakeLists.txt", "cmake", "src", "resources", "packaging", "debian", "docs/man")


def rename_product(folder, product):
    """A copy of the sources (FOLDER) made into the product line PRODUCT:
    naviro2update, naviro2flash and naviro2station become PRODUCTupdate,
    PRODUCTflash and PRODUCTstation in the text and the names of every file
    that is built or packaged. Each name stays one word, so what refers to a
    file still finds it. scripts/release has checked the name."""
    if product == DEFAULT_PRODUCT:
        return
    def keep_column(m):
        # A name that heads a column (a table in a read-me, a comment
        # beside a command): what follows it stays in its column, or goes
        # to the next line there when the new name is too long for it.
        name = product + m.group(1) + m.group(2)
        pad = len(m.group(0)) - len(name)
        if pad >= 2:
            return name + " " * pad
        column = m.start() - (m.string.rfind("\n", 0, m.start()) + 1) + len(m.group(0))
        return name + "\n" + " " * column
    renamed = lambda text: PROGRAM_NAMES.sub(lambda m: product + m.group(1), COLUMNED.sub(keep_column, text))
    for part in RENAMED_PARTS:
        top = os.path.join(folder, part)
        paths = [top] if os.path.isfile(top) else [os.path.join(root, name)
                                                     for root, _dirs, names in os.walk(top) for name in names]
        for path in sorted(paths):
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            if relative in KEEP_NAMES:
                continue
            with open(path, "rb") as f:
                data = f.read()
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                text = None  # an icon: its bytes stay, its name follows
            if text is not None:
                new = renamed(text)
                # Two lines side by side in one menu: each entry says its line.
                if relative.endswith(".desktop"):
                    new = re.sub(r"^(Name=.*)$", rf"\1 ({product})", new, flags=re.M)
                elif relative.endswith(".metainfo.xml"):
                    new = re.sub(r"(<name>)(.*)(</name>)", rf"\1\2 ({product})\3", new, count=1)
                if new != text:
                    with open(path, "w", encoding="utf-8", newline="") as f:
                        f.write(new)
            name = os.path.basename(path)
            if renamed(name) != name:
                os.replace(path, os.path.join(os.path.dirname(path), renamed(name)))


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    command = argv[1]
    if command == "zip" and len(argv) == 5:
        write_zip(argv[2], argv[3], argv[4])
    elif command == "scrub" and len(argv) >= 4:
        scrub(argv[2], argv[3:])
    elif command == "pe-checksum" and len(argv) in (3, 4) and argv[3:] in ([], ["--fix"]):
        sys.exit(check_pe_checksum(argv[2], argv[3:] == ["--fix"]))
    elif command == "check-sbom" and len(argv) == 4:
        sys.exit(check_sbom(argv[2], argv[3]))
    elif command == "notices" and len(argv) in (6, 7):
        with open(argv[5], encoding="utf-8") as f:
            mingw = json.load(f)
        notices(argv[2], argv[3], argv[4], mingw, argv[6] if len(argv) == 7 else None)
    elif command == "sbom" and len(argv) == 10:
        sbom(argv[2], argv[3:])
    elif command == "rename-product" and len(argv) == 4:
        rename_product(argv[2], argv[3])
    elif command == "deb-version" and len(argv) == 6:
        print(deb_version(argv[2], argv[3], argv[4], argv[5]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
