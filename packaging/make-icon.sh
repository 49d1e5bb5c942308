#!/usr/bin/env bash
# Makes the Windows icon (packaging/naviro2update.ico) from the SVG icon, at
# the sizes Windows shows. Needs rsvg-convert and icotool (Debian packages
# librsvg2-bin and icoutils). The .ico is committed, so that a Windows build
# needs neither.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 64 256; do
    rsvg-convert -w "$size" -h "$size" "$here/naviro2update.svg" -o "$work/$size.png"
done
icotool -c -o "$here/naviro2update.ico" "$work"/{16,24,32,48,64}.png -r "$work/256.png"
echo "$here/naviro2update.ico"
