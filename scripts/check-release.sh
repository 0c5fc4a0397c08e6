#!/usr/bin/env bash
# Runs scripts/release.sh from this tree (with the build trees it has) and
# from a copy of the source at another, longer path (with fresh build trees,
# compiled without the compiler cache), unsigned and then signed with a
# throwaway certificate made now, and checks:
# - each pair of releases is byte-identical: the four programs built at two
#   paths, the zip and everything beside it;
# - what each holds: the zip's entries in the order of
#   scripts/release-layout.txt, the programs the ones in dist/, the text
#   files with CRLF line ends, the header, the CMake package (its config as
#   written, its version this one's, no path of the machine that made it),
#   the checksums;
# - what a packager's review reads, on both: the notices and the bill of
#   materials against the link maps and the files, the bill against the
#   CycloneDX schema, the protections of every program, and the hardening
#   flags in every compile of the programs (that these checks catch a flawed
#   release is shown by scripts/review/review_test.py);
# - the signed programs verify against the certificate's root, and one
#   changed byte makes that fail;
# - bad signing input gets one line on the error stream and leaves a release
#   that was there as it was;
# - the password shows up in no output and no file of either tree.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/relauncher-release-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-release: $*" >&2; exit 1; }
source "$root/scripts/release-layout.sh"
layout_fail() { fail "$@"; }

# The copy has no git history: both carry the same time.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)}
unset RELAUNCHER_SIGN_PKCS12 RELAUNCHER_SIGN_PASSWORD_FILE RELAUNCHER_SIGN_TIMESTAMP_URL

certs="$work/certs"
"$root/testing/throwaway-certificates.sh" "$certs"
signed_by=(RELAUNCHER_SIGN_PKCS12="$certs/signer.p12" RELAUNCHER_SIGN_PASSWORD_FILE="$certs/password")

# release TREE OUT [VARIABLE=VALUE...]: runs the tree's release into OUT with
# those settings; its output goes to OUT.log.
release() {
    local tree=$1 out=$2
    shift 2
    env "$@" "$tree/scripts/release.sh" "$out" >"$out.log" 2>&1 || fail "$(basename "$out"): $(tail -1 "$out.log")"
}
second="$work/second-tree-at-a-longer-path"
mkdir -p "$second"
(cd "$root" && tar -cf - --exclude=./build --exclude=./dist --exclude=./.git .) | tar -xf - -C "$second"
first="$work/first" copy="$work/second"
mkdir -p "$first" "$copy"
for kind in unsigned signed; do
    settings=()
    [ "$kind" = signed ] && settings=("${signed_by[@]}")
    release "$root" "$first/$kind" "${settings[@]}"
    release "$second" "$copy/$kind" RELAUNCHER_CCACHE=0 "${settings[@]}"
done
grep -qx "release [0-9.]*, unsigned (set RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign):" \
    "$first/unsigned.log" || fail "an unsigned release does not say so"
for kind in unsigned signed; do
    diff -r "$first/$kind" "$copy/$kind" >/dev/null ||
        fail "the two $kind releases differ: $(diff -rq "$first/$kind" "$copy/$kind")"
    echo "reproducible: the two $kind releases are byte-identical, from this tree and from $second"
done

version=$(cat "$root/build/windows/version.txt")
release_layout "$version"
zip="Relauncher-$version-windows.zip"
source="Relauncher-$version-source.tar.gz"
expected=$(printf '%s\n' "${layout_entries[@]}")

check_dist() {   # check_dist DIST UNPACKED
    local dist=$1 unpacked=$2 entry lines crlf
    [ -f "$dist/$zip" ] || fail "no $zip in $dist"
    (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
    [ "$(wc -l < "$dist/SHA256SUMS")" -eq $((2 + ${#layout_beside[@]})) ] ||
        fail "SHA256SUMS should name the zip, the source archive and every file beside them"
    # The source archive: exactly the tracked files, each as the tree holds it.
    [ "$(tar -tzf "$dist/$source")" = "$(git -C "$root" ls-files | LC_ALL=C sort | sed "s|^|Relauncher-$version/|")" ] ||
        fail "$source does not hold exactly the tracked files"
    mkdir -p "$unpacked-source"
    tar -xzf "$dist/$source" -C "$unpacked-source"
    local differing
    differing=$(cd "$unpacked-source/Relauncher-$version" && git -C "$root" ls-files -z |
        while IFS= read -r -d '' file; do cmp -s "$file" "$root/$file" || echo "$file"; done)
    [ -z "$differing" ] || fail "$source holds files that differ from the tree's: $differing"
    [ "$(unzip -Z1 "$dist/$zip")" = "$expected" ] || fail "the zip holds: $(unzip -Z1 "$dist/$zip" | tr '\n' ' ')"
    unzip -q "$dist/$zip" -d "$unpacked"
    for entry in "${layout_beside[@]}"; do
        cmp -s "$unpacked/$entry" "$dist/$entry" || fail "the zip's $entry differs from dist/$entry"
    done
    for entry in "${layout_entries[@]}"; do
        case "${layout_kind[$entry]}" in
            text)
                cmp -s <(tr -d '\r' < "$unpacked/$entry") "$root/${layout_from[$entry]}" ||
                    fail "$entry is not ${layout_from[$entry]}" ;;
            source)
                cmp -s "$unpacked/$entry" "$root/${layout_from[$entry]}" || fail "the zip's $entry is not ${layout_from[$entry]}" ;;
        esac
        case "${layout_kind[$entry]}" in
            text|notices)
                lines=$(wc -l < "$unpacked/$entry")
                crlf=$(grep -c $'\r$' "$unpacked/$entry" || true)
                [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "$entry: $crlf of $lines lines end in CRLF" ;;
        esac
    done
    grep -q "The Relauncher authors" "$unpacked/LICENSE.txt" || fail "LICENSE.txt names no copyright holder"
    local package=lib/cmake/Relauncher
    grep -qx "set(PACKAGE_VERSION \"$version\")" "$unpacked/$package/RelauncherConfigVersion.cmake" ||
        fail "the package's version file is not for $version"
    if grep -nE "/(tmp|work|home|root|usr)/|[A-Za-z]:[\\/]" "$unpacked/$package"/*.cmake | grep -v '^[^:]*:[0-9]*: *#'; then
        fail "the CMake package names a path of the machine that made it"
    fi
}
check_dist "$first/unsigned" "$work/unpacked-unsigned"
check_dist "$first/signed" "$work/unpacked-signed"

# The packager's review, as a reviewer runs it on the unpacked zip: the
# notices and the bill of materials against the link maps of the build that
# made the programs, the bill against the official schema, the protections
# of every program (among them each program's processor, which its folder
# names).
for kind in unsigned signed; do
    flag=()
    [ "$kind" = signed ] && flag=(--signed)
    release_dir="$work/unpacked-$kind"
    /usr/bin/python3 "$root/scripts/review/bill_of_materials.py" check "$release_dir" "$version" "$root/build" ||
        fail "the $kind zip's notices or bill of materials do not match its link maps"
    node "$root/scripts/review/validate.mjs" "$release_dir/$layout_sbom" >/dev/null ||
        fail "the $kind zip's bill of materials does not follow the CycloneDX schema"
    /usr/bin/python3 "$root/scripts/review/protections.py" "${flag[@]}" "$release_dir" "$root/build" \
        >"$work/protections.txt" || fail "a program of the $kind zip lost a protection"
done
cat "$work/protections.txt"
# Flags that leave no mark of their own in the image: every compile of the
# programs' code has them.
for preset in windows windows64; do
    compiles=$(ninja -C "$root/build/$preset" -t commands Relauncher RelauncherCheck | grep -- ' -c ')
    unhardened=$(grep -v -e '-fstack-protector-strong' -e '^$' <<<"$compiles" | head -1 || true)
    [ -z "$unhardened" ] || fail "$preset: compiled without the stack protector: $unhardened"
    unfortified=$(grep -v -e '-D_FORTIFY_SOURCE=2' <<<"$compiles" | head -1 || true)
    [ -z "$unfortified" ] || fail "$preset: compiled without _FORTIFY_SOURCE: $unfortified"
done
echo "review checked: $layout_notices and $layout_sbom (CycloneDX, strict schema) match the link maps and the files; every protection met"
"$root/caller/check-header.sh" "$work/unpacked-unsigned/relauncher_start.h" >/dev/null ||
    fail "the zip's relauncher_start.h does not compile cleanly"
echo "release checked: $zip ($(stat -c %s "$first/unsigned/$zip") bytes) holds ${expected//$'\n'/, }"

# Signatures: the signed programs verify against the throwaway root, the
# unsigned ones carry none, and one changed byte breaks a signature.
verifies() { osslsigncode verify -CAfile "$certs/ca.pem" -in "$1" >/dev/null 2>&1; }
for program in "${layout_programs[@]}"; do
    verifies "$first/signed/$program" || fail "the signed $program does not verify"
    ! verifies "$first/unsigned/$program" || fail "the unsigned $program verifies"
    cmp -s "$first/signed/$program" "$first/unsigned/$program" && fail "the signed $program is the unsigned one"
    changed="$work/changed.exe"
    cp "$first/signed/$program" "$changed"
    printf '\x5a' | dd of="$changed" bs=1 seek=1100 conv=notrunc status=none
    cmp -s "$changed" "$first/signed/$program" && fail "the byte was not changed"
    ! verifies "$changed" || fail "$program verifies after a byte of its code changed"
done
grep -q "signed by CN = Relauncher Throwaway signer" "$first/signed.log" || fail "a signed release does not say who signed it"
echo "signatures checked: the programs verify against the certificate's root; a changed byte does not"

# Bad signing input: one line on the error stream, exit 1, no build started
# (the inputs are checked first), and the release that was there before is
# there as it was.
no_osslsigncode="$work/path-without-osslsigncode"
mkdir -p "$no_osslsigncode"
# The first of each name, as PATH would find it.
declare -A named=()
links=()
for program in /usr/local/bin/* /usr/bin/* /bin/*; do
    name=${program##*/}
    [ -e "$program" ] && [ "$name" != osslsigncode ] && [ -z "${named[$name]:-}" ] || continue
    named[$name]=1
    links+=("$program")
done
ln -s -t "$no_osslsigncode" "${links[@]}"
bad_inputs=(
    "wrong password|$certs/signer.p12|$certs/wrong-password|"
    "missing certificate file|$certs/missing.p12|$certs/password|"
    "certificate file that is a directory|$certs|$certs/password|"
    "certificate file that is not PKCS#12|$certs/ca.pem|$certs/password|"
    "missing password file|$certs/signer.p12|$certs/missing-password|"
    "password file without a certificate file||$certs/password|"
    "certificate not for code signing|$certs/not-for-code-signing.p12|$certs/password|"
    "expired certificate|$certs/expired.p12|$certs/password|"
    "osslsigncode missing|$certs/signer.p12|$certs/password|$no_osslsigncode"
)
good="$work/good-dist"
cp -a "$first/signed" "$good"
for row in "${bad_inputs[@]}"; do
    IFS='|' read -r what p12 password path <<<"$row"
    status=0
    env ${path:+PATH="$path"} RELAUNCHER_SIGN_PKCS12="$p12" RELAUNCHER_SIGN_PASSWORD_FILE="$password" \
        "$root/scripts/release.sh" "$good" >"$work/bad.out" 2>"$work/bad.err" || status=$?
    [ "$status" -eq 1 ] || fail "$what: exit code $status, not 1"
    [ "$(wc -l < "$work/bad.err")" -eq 1 ] || fail "$what: not one line on the error stream: $(cat "$work/bad.err")"
    grep -q '^release: ' "$work/bad.err" || fail "$what: $(cat "$work/bad.err")"
    [ ! -s "$work/bad.out" ] || fail "$what: wrote to the output: $(cat "$work/bad.out")"
    diff -r "$first/signed" "$good" >/dev/null || fail "$what: the release that was there changed"
    ! compgen -G "$good.partial*" >/dev/null || fail "$what: left a partial release behind"
    cat "$work/bad.err" >> "$work/bad-inputs.log"
    echo "bad input refused, the release before kept: $what: $(cat "$work/bad.err")"
done

# The password is in no output and in no file of either copy, build trees and
# releases included.
# The releases, their logs, the copy and its build trees, this tree's build
# trees of the programs (its Wine prefixes are none of the release's).
searched=("$work" "$root/build/windows" "$root/build/windows64")
if grep -rqF -f "$certs/password" --exclude=password "${searched[@]}"; then
    fail "the password shows up in: $(grep -rlF -f "$certs/password" --exclude=password "${searched[@]}" | head -3)"
fi
echo "password checked: in no output and no file of the release trees"
