#!/usr/bin/env bash
# Sets up, builds both programs and writes the release under dist/ (or the
# folder given):
#   scripts/release.sh [FOLDER]
#
#   Relauncher-<version>-windows.zip   x86/ and x64/: Relauncher.exe and
#                                      RelauncherCheck.exe (the companion that
#                                      explains a restart); relauncher_start.h
#                                      (for applications); lib/cmake/Relauncher/
#                                      (the CMake package: find_package(Relauncher));
#                                      README.txt (the guide); LICENSE.txt;
#                                      THIRD-PARTY-NOTICES.txt (what the
#                                      runtime linked into the programs asks
#                                      for); Relauncher-<version>.cdx.json (the
#                                      CycloneDX bill of materials)
#   x86/, x64/, relauncher_start.h,    the same files, so that the folder itself
#   lib/cmake/Relauncher/, the notices serves as the CMake package too
#   and the bill of materials
#   SHA256SUMS                         for the zip and every file beside it (sha256sum -c)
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
# The notices and the bill of materials are made from the programs' link maps
# (scripts/review/bill_of_materials.py); a piece of the link that cannot be
# attributed to a component and its licence stops the release, and so does a
# program that lost one of its protections (scripts/review/protections.py).
#
# dist/ appears only whole: it is written beside, as dist.partial, and renamed
# at the end; a run that fails leaves no dist/ at all.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -le 1 ] || { echo "usage: $0 [FOLDER]" >&2; exit 64; }
dist=$(realpath -m "${1:-$root/dist}")
partial="$dist.partial"
cd "$root"

signing_fail() {
    echo "release: $*" >&2
    exit 1
}
source scripts/signing.sh

rm -rf "$dist" "$partial"
work=$(mktemp -d /tmp/relauncher-release.XXXXXX)
trap 'rm -rf "$work" "$partial"' EXIT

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
    # A configured tree reconfigures itself when it must; not configuring it
    # again leaves its files alone for whatever else reads them (tests).
    [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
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
# The CMake package: the config as written, the version file as this version's.
package=(lib/cmake/Relauncher/RelauncherConfig.cmake lib/cmake/Relauncher/RelauncherConfigVersion.cmake)
mkdir -p "$stage/lib/cmake/Relauncher"
cp caller/cmake/RelauncherConfig.cmake "$stage/${package[0]}"
cp build/windows64/package/RelauncherConfigVersion.cmake "$stage/${package[1]}"

# What the programs are made of, from the link that made them; then the
# protections Windows scanners read, checked on the files that ship.
maps=()
for program in "${programs[@]}"; do
    preset=windows
    [ "${program%%/*}" = x64 ] && preset=windows64
    name=${program#*/}
    maps+=("$program=build/$preset/link-maps/${name%.exe}.map")
done
review() { python3 "scripts/review/$1" "${@:2}" || signing_fail "$1 failed: see above"; }
review protections.py "${programs[@]/#/$stage/}" >/dev/null
notices=THIRD-PARTY-NOTICES.txt
sbom="Relauncher-$version.cdx.json"
review bill_of_materials.py notices "$stage/$notices" "$version" "${maps[@]}"
# The bill of materials lists every file of the zip but itself.
review bill_of_materials.py sbom "$stage/$sbom" "$stage" "$version" "$SOURCE_DATE_EPOCH" "${maps[@]}"

beside=("${programs[@]}" relauncher_start.h "${package[@]}" "$notices" "$sbom")
entries=("${beside[@]}" README.txt LICENSE.txt)
(cd "$stage" && chmod 644 "${entries[@]}" && touch -d "@$SOURCE_DATE_EPOCH" "${entries[@]}")

zip_name="Relauncher-$version-windows.zip"
mkdir -p "$partial"
# -X: no owner ids or extra times; -D: no directory entries; UTC: zip stores
# local times.
(cd "$stage" && TZ=UTC zip -X -D -q -9 "$partial/$zip_name" "${entries[@]}")
(cd "$stage" && cp --parents -p "${beside[@]}" "$partial/")
(cd "$partial" && sha256sum "$zip_name" "${beside[@]}" > SHA256SUMS)
mv "$partial" "$dist"

echo "release $version, $signing_note:"
(cd "$dist" && ls -l --time-style=+ "$zip_name" && cat SHA256SUMS)
