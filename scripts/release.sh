#!/usr/bin/env bash
# Sets up, builds both programs and writes the release under dist/:
#   Relauncher-<version>-windows.zip   x86/ and x64/: Relauncher.exe and
#                                      RelauncherCheck.exe (the companion that
#                                      explains a restart); relauncher_start.h
#                                      (for applications); README.txt (the
#                                      guide); LICENSE.txt
#   x86/, x64/                         the same programs
#   SHA256SUMS                         for the zip and the four programs (sha256sum -c)
#
# Signed with the packager's certificate when RELAUNCHER_SIGN_PKCS12 and
# RELAUNCHER_SIGN_PASSWORD_FILE are set (scripts/signing.sh); each signed
# program is verified before it goes in. Else unsigned, and it says so.
#
# Two runs from the same source (and the same certificate) give byte-identical
# files wherever they run: the programs build reproducibly, the signing time is
# fixed, and the zip has a fixed entry order, fixed entry times
# (SOURCE_DATE_EPOCH, else the last commit's date), fixed modes and no owner or
# host data.
#
# dist/ appears only whole: it is written beside, as dist.partial, and renamed
# at the end; a run that fails leaves no dist/ at all.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

signing_fail() {
    echo "release: $*" >&2
    exit 1
}
source scripts/signing.sh

rm -rf dist dist.partial
work=$(mktemp -d /tmp/relauncher-release.XXXXXX)
trap 'rm -rf "$work" "$root/dist.partial"' EXIT

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
        signing_fail "not a git checkout: set SOURCE_DATE_EPOCH to the time the files should carry"
fi

# Signing is checked before the build, so that a bad certificate or password
# costs nothing.
if signing_requested; then
    signing_prepare "$work/signing"
    signing_note="signed by $signing_subject"
else
    signing_note="unsigned (set RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign)"
fi

scripts/setup.sh
for preset in windows windows64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target Relauncher RelauncherCheck >/dev/null
done
version=$(cat build/windows/version.txt)

stage="$work/stage"
mkdir -p "$stage/x86" "$stage/x64"
programs=(x86/Relauncher.exe x86/RelauncherCheck.exe x64/Relauncher.exe x64/RelauncherCheck.exe)
for program in "${programs[@]}"; do
    preset=windows
    [ "${program%%/*}" = x64 ] && preset=windows64
    built="build/$preset/bin/${program#*/}"
    if signing_requested; then
        signing_sign "$built" "$stage/$program"
    else
        cp "$built" "$stage/$program"
    fi
done
# Text files for Windows readers: CRLF line ends.
sed 's/$/\r/' docs/guide.md > "$stage/README.txt"
sed 's/$/\r/' LICENSE > "$stage/LICENSE.txt"
cp caller/relauncher_start.h "$stage/relauncher_start.h"
entries=("${programs[@]}" relauncher_start.h README.txt LICENSE.txt)
(cd "$stage" && chmod 644 "${entries[@]}" && touch -d "@$SOURCE_DATE_EPOCH" "${entries[@]}")

zip_name="Relauncher-$version-windows.zip"
partial="$root/dist.partial"
mkdir -p "$partial/x86" "$partial/x64"
# -X: no owner ids or extra times; -D: no directory entries; UTC: zip stores
# local times.
(cd "$stage" && TZ=UTC zip -X -D -q -9 "$partial/$zip_name" "${entries[@]}")
for program in "${programs[@]}"; do cp "$stage/$program" "$partial/$program"; done
(cd "$partial" && sha256sum "$zip_name" "${programs[@]}" > SHA256SUMS)
mv "$partial" dist

echo "release $version, $signing_note:"
(cd dist && ls -l --time-style=+ "$zip_name" && cat SHA256SUMS)
