#!/usr/bin/env bash
# Sets up, builds both programs and writes the release under dist/:
#   Relauncher-<version>-windows.zip   x86/Relauncher.exe, x64/Relauncher.exe,
#                                      relauncher_start.h (for applications),
#                                      README.txt (the guide), LICENSE.txt
#   x86/Relauncher.exe, x64/Relauncher.exe
#   SHA256SUMS                         for the zip and both programs (sha256sum -c)
#
# Two runs from the same source give byte-identical files wherever they run:
# the programs build reproducibly, and the zip has a fixed entry order, fixed
# entry times (SOURCE_DATE_EPOCH, else the last commit's date), fixed modes and
# no owner or host data.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh
for preset in windows windows64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target Relauncher >/dev/null
done
version=$(cat build/windows/version.txt)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
        echo "release: not a git checkout: set SOURCE_DATE_EPOCH to the time the files should carry" >&2
        exit 1
    }
fi

stage=$(mktemp -d /tmp/relauncher-release.XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/x86" "$stage/x64"
cp build/windows/bin/Relauncher.exe "$stage/x86/Relauncher.exe"
cp build/windows64/bin/Relauncher.exe "$stage/x64/Relauncher.exe"
# Text files for Windows readers: CRLF line ends.
sed 's/$/\r/' docs/guide.md > "$stage/README.txt"
sed 's/$/\r/' LICENSE > "$stage/LICENSE.txt"
cp caller/relauncher_start.h "$stage/relauncher_start.h"
entries=(x86/Relauncher.exe x64/Relauncher.exe relauncher_start.h README.txt LICENSE.txt)
(cd "$stage" && chmod 644 "${entries[@]}" && touch -d "@$SOURCE_DATE_EPOCH" "${entries[@]}")

zip_name="Relauncher-$version-windows.zip"
rm -rf dist
mkdir -p dist/x86 dist/x64
# -X: no owner ids or extra times; -D: no directory entries; UTC: zip stores
# local times.
(cd "$stage" && TZ=UTC zip -X -D -q -9 "$root/dist/$zip_name" "${entries[@]}")
cp "$stage/x86/Relauncher.exe" dist/x86/Relauncher.exe
cp "$stage/x64/Relauncher.exe" dist/x64/Relauncher.exe
(cd dist && sha256sum "$zip_name" x86/Relauncher.exe x64/Relauncher.exe > SHA256SUMS)

echo "release $version:"
(cd dist && ls -l --time-style=+ "$zip_name" && cat SHA256SUMS)
