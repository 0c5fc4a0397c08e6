#!/usr/bin/env bash
# Sets up, builds both programs and writes the release under dist/ (or the
# folder given):
#   scripts/release.sh [FOLDER]
#
#   Relauncher-<version>-windows.zip   every file of scripts/release-layout.txt:
#                                      x86/ and x64/ (Relauncher.exe and the
#                                      companion RelauncherCheck.exe), the
#                                      header, the CMake package, the guide,
#                                      the licence, the third-party notices and
#                                      the bill of materials
#   the same files but the guide and   so that the folder itself serves as the
#   the licence                        CMake package too
#   Relauncher-<version>-source.tar.gz the source that made it: the tracked
#                                      files (scripts/source-archive.py)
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
# (scripts/review/bill_of_materials.py); a piece of the link whose licence
# cannot be read stops the release, and so does a program that lost one of
# its protections (scripts/review/protections.py).
#
# The inputs are checked before anything is built, and the release is made in
# a folder of its own: bad input, or a failure on the way, leaves the folder
# given as it was. A complete new release takes its place in one step.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -le 1 ] || { echo "usage: $0 [FOLDER]" >&2; exit 64; }
dist=$(realpath -m "${1:-$root/dist}")
cd "$root"

release_fail() {
    echo "release: $*" >&2
    exit 1
}
signing_fail() { release_fail "$@"; }
source scripts/common.sh
source scripts/signing.sh
source scripts/release-layout.sh
layout_fail() { release_fail "$@"; }

work=$(mktemp -d /tmp/relauncher-release.XXXXXX)
partial=""
trap 'rm -rf "$work" ${partial:+"$partial"}' EXIT

# The inputs, before anything is built.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
        release_fail "not a git checkout: set SOURCE_DATE_EPOCH to the time the files should carry"
fi
if signing_requested; then
    signing_prepare "$work/signing"
    signing_note="signed by $signing_subject"
else
    signing_note="unsigned (set RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign)"
fi
mkdir -p "$(dirname "$dist")" 2>/dev/null && [ -w "$(dirname "$dist")" ] ||
    release_fail "cannot write the release into $(dirname "$dist")"

scripts/setup.sh release
release_layout ""
declare -A targets=()
for program in "${layout_programs[@]}"; do
    targets[$(layout_preset "$program")]+=" $(layout_target "$program")"
done
for preset in "${!targets[@]}"; do
    # shellcheck disable=SC2086 # the targets, one word each
    build_preset "$preset" ${targets[$preset]} >/dev/null
done
version=$(cat build/windows/version.txt)
release_layout "$version"

stage="$work/stage"
for entry in "${layout_entries[@]}"; do
    mkdir -p "$(dirname "$stage/$entry")"
    case "${layout_kind[$entry]}" in
        program)
            if signing_requested; then
                signing_sign "$(layout_built_file "$root" "$entry")" "$stage/$entry"
            else
                cp "$(layout_built_file "$root" "$entry")" "$stage/$entry"
            fi ;;
        built) cp "$(layout_built_file "$root" "$entry")" "$stage/$entry" ;;
        source) cp "${layout_from[$entry]}" "$stage/$entry" ;;
        # Text files for Windows readers: CRLF line ends.
        text) sed 's/$/\r/' "${layout_from[$entry]}" > "$stage/$entry" ;;
    esac
done

# What the programs are made of, from the link that made them; then the
# protections Windows scanners read, checked on the files that ship.
review() { /usr/bin/python3 "scripts/review/$1" "${@:2}" || release_fail "$1 failed: see above"; }
review protections.py "$stage" "$root/build" >/dev/null
review bill_of_materials.py notices "$stage/$layout_notices" "$version" "$root/build"
# The bill of materials lists every file of the zip but itself.
review bill_of_materials.py sbom "$stage/$layout_sbom" "$stage" "$version" "$SOURCE_DATE_EPOCH" "$root/build"

(cd "$stage" && chmod 644 "${layout_entries[@]}" && touch -d "@$SOURCE_DATE_EPOCH" "${layout_entries[@]}")
zip_name="Relauncher-$version-windows.zip"
out="$work/out"
mkdir -p "$out"
# -X: no owner ids or extra times; -D: no directory entries; UTC: zip stores
# local times.
(cd "$stage" && TZ=UTC zip -X -D -q -9 "$out/$zip_name" "${layout_entries[@]}")
(cd "$stage" && cp --parents -p "${layout_beside[@]}" "$out/")
source_name="Relauncher-$version-source.tar.gz"
/usr/bin/python3 scripts/source-archive.py "$root" "$version" "$SOURCE_DATE_EPOCH" "$out/$source_name" >/dev/null ||
    release_fail "the source archive failed: see above"
(cd "$out" && sha256sum "$zip_name" "$source_name" "${layout_beside[@]}" > SHA256SUMS)

# Beside the folder given, so that the last step is a rename on one file
# system: an exchange where a release is there already, which then goes.
partial=$(mktemp -d "$dist.partial.XXXXXX")
cp -a "$out/." "$partial/"
chmod 755 "$partial"
/usr/bin/python3 scripts/replace-folder.py "$partial" "$dist" || release_fail "cannot put the release in $dist"

echo "release $version, $signing_note:"
(cd "$dist" && ls -l --time-style=+ "$zip_name" "$source_name" && cat SHA256SUMS)
