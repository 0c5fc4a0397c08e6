#!/usr/bin/env bash
# Runs scripts/release.sh from two copies of the source at different paths,
# unsigned and then signed with a throwaway certificate made now, and checks:
# - each pair of dist/ folders is byte-identical;
# - what each holds: the zip's entries in order, each program being the
#   architecture its folder names and the one in dist/, the text files with
#   CRLF line ends, the header, the CMake package (its config as written, its
#   version this one's, no path of the machine that made it), the checksums;
# - the signed programs verify against the certificate's root, and one
#   changed byte makes that fail;
# - bad signing input gets one line on the error stream and leaves no dist/;
# - the password shows up in no output and no file of either copy.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/relauncher-release-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-release: $*" >&2; exit 1; }

# The copies have no git history: both carry the same time.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)}
unset RELAUNCHER_SIGN_PKCS12 RELAUNCHER_SIGN_PASSWORD_FILE RELAUNCHER_SIGN_TIMESTAMP_URL

certs="$work/certs"
"$root/testing/throwaway-certificates.sh" "$certs"
signed_by=(RELAUNCHER_SIGN_PKCS12="$certs/signer.p12" RELAUNCHER_SIGN_PASSWORD_FILE="$certs/password")

# release COPY NAME [VARIABLE=VALUE...]: runs the copy's release with those
# settings; its output goes to $work/NAME.log and dist/ is kept as COPY/NAME.
release() {
    local copy=$1 name=$2
    shift 2
    if [ ! -d "$copy" ]; then
        mkdir -p "$copy"
        (cd "$root" && tar -cf - --exclude=./build --exclude=./dist --exclude=./.git .) | tar -xf - -C "$copy"
    fi
    env "$@" "$copy/scripts/release.sh" >"$work/$name.log" 2>&1 || fail "$name: $(tail -1 "$work/$name.log")"
    rm -rf "${copy:?}/$name"
    cp -r "$copy/dist" "$copy/$name"
}
first="$work/a"
second="$work/second-tree-at-a-longer-path"
for copy in "$first" "$second"; do
    release "$copy" unsigned
    release "$copy" signed "${signed_by[@]}"
done
grep -qx "release [0-9.]*, unsigned (set RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign):" \
    "$work/unsigned.log" || fail "an unsigned release does not say so"
for kind in unsigned signed; do
    diff -r "$first/$kind" "$second/$kind" >/dev/null ||
        fail "the two $kind releases differ: $(diff -rq "$first/$kind" "$second/$kind")"
    echo "reproducible: the two $kind releases are byte-identical"
done

version=$(cat "$first/build/windows/version.txt")
zip="Relauncher-$version-windows.zip"
programs=(x86/Relauncher.exe x86/RelauncherCheck.exe x64/Relauncher.exe x64/RelauncherCheck.exe)
package=(lib/cmake/Relauncher/RelauncherConfig.cmake lib/cmake/Relauncher/RelauncherConfigVersion.cmake)
beside=("${programs[@]}" relauncher_start.h "${package[@]}")
expected=$(printf '%s\n' "${beside[@]}" README.txt LICENSE.txt)

# The PE header's machine field: 0x014c for x86, 0x8664 for x64.
machine() {   # machine FILE
    local pe
    pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' '
}

check_dist() {   # check_dist DIST UNPACKED
    local dist=$1 unpacked=$2
    [ -f "$dist/$zip" ] || fail "no $zip in $dist"
    (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
    [ "$(wc -l < "$dist/SHA256SUMS")" -eq $((1 + ${#beside[@]})) ] || fail "SHA256SUMS should name the zip and every file beside it"
    [ "$(unzip -Z1 "$dist/$zip")" = "$expected" ] || fail "the zip holds: $(unzip -Z1 "$dist/$zip" | tr '\n' ' ')"
    unzip -q "$dist/$zip" -d "$unpacked"
    for program in "${programs[@]}"; do
        case "$program" in x86/*) want=014c ;; *) want=8664 ;; esac
        [ "$(machine "$unpacked/$program")" = "$want" ] || fail "$program is not a program for its folder's processor"
        cmp -s "$unpacked/$program" "$dist/$program" || fail "the zip's $program differs from dist/$program"
    done
    for text in README.txt LICENSE.txt; do
        lines=$(wc -l < "$unpacked/$text")
        crlf=$(grep -c $'\r$' "$unpacked/$text" || true)
        [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "$text: $crlf of $lines lines end in CRLF"
    done
    cmp -s <(tr -d '\r' < "$unpacked/README.txt") "$root/docs/guide.md" || fail "README.txt is not the guide"
    cmp -s <(tr -d '\r' < "$unpacked/LICENSE.txt") "$root/LICENSE" || fail "LICENSE.txt is not the licence"
    grep -q "The Relauncher authors" "$unpacked/LICENSE.txt" || fail "LICENSE.txt names no copyright holder"
    cmp -s "$unpacked/relauncher_start.h" "$root/caller/relauncher_start.h" || fail "the zip's relauncher_start.h is not caller/relauncher_start.h"
    for file in relauncher_start.h "${package[@]}"; do
        cmp -s "$unpacked/$file" "$dist/$file" || fail "the zip's $file differs from dist/$file"
    done
    cmp -s "$unpacked/${package[0]}" "$root/caller/cmake/RelauncherConfig.cmake" ||
        fail "the zip's RelauncherConfig.cmake is not caller/cmake/RelauncherConfig.cmake"
    grep -qx "set(PACKAGE_VERSION \"$version\")" "$unpacked/${package[1]}" || fail "the package's version file is not for $version"
    if grep -nE "/(tmp|work|home|root|usr)/|[A-Za-z]:[\\/]" "$unpacked/${package[0]}" "$unpacked/${package[1]}" | grep -v '^[^:]*:[0-9]*: *#'; then
        fail "the CMake package names a path of the machine that made it"
    fi
}
check_dist "$first/unsigned" "$work/unpacked-unsigned"
check_dist "$first/signed" "$work/unpacked-signed"
"$root/caller/check-header.sh" "$work/unpacked-unsigned/relauncher_start.h" >/dev/null ||
    fail "the zip's relauncher_start.h does not compile cleanly"
echo "release checked: $zip ($(stat -c %s "$first/unsigned/$zip") bytes) holds ${expected//$'\n'/, }"

# Signatures: the signed programs verify against the throwaway root, the
# unsigned ones carry none, and one changed byte breaks a signature.
verifies() { osslsigncode verify -CAfile "$certs/ca.pem" -in "$1" >/dev/null 2>&1; }
for program in "${programs[@]}"; do
    verifies "$first/signed/$program" || fail "the signed $program does not verify"
    ! verifies "$first/unsigned/$program" || fail "the unsigned $program verifies"
    cmp -s "$first/signed/$program" "$first/unsigned/$program" && fail "the signed $program is the unsigned one"
    changed="$work/changed.exe"
    cp "$first/signed/$program" "$changed"
    printf '\x5a' | dd of="$changed" bs=1 seek=1100 conv=notrunc status=none
    cmp -s "$changed" "$first/signed/$program" && fail "the byte was not changed"
    ! verifies "$changed" || fail "$program verifies after a byte of its code changed"
done
grep -q "signed by CN = Relauncher Throwaway signer" "$work/signed.log" || fail "a signed release does not say who signed it"
echo "signatures checked: the four programs verify against the certificate's root; a changed byte does not"

# Bad signing input: one line on the error stream, exit 1, no dist/, and no
# build started (the inputs are checked first).
no_osslsigncode="$work/path-without-osslsigncode"
mkdir -p "$no_osslsigncode"
for program in /usr/local/bin/* /usr/bin/* /bin/*; do
    name=$(basename "$program")
    [ "$name" = osslsigncode ] || [ -e "$no_osslsigncode/$name" ] || ln -s "$program" "$no_osslsigncode/$name"
done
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
for row in "${bad_inputs[@]}"; do
    IFS='|' read -r what p12 password path <<<"$row"
    [ -d "$first/dist" ] || cp -r "$first/signed" "$first/dist"   # a complete one from before
    status=0
    env ${path:+PATH="$path"} RELAUNCHER_SIGN_PKCS12="$p12" RELAUNCHER_SIGN_PASSWORD_FILE="$password" \
        "$first/scripts/release.sh" >"$work/bad.out" 2>"$work/bad.err" || status=$?
    [ "$status" -eq 1 ] || fail "$what: exit code $status, not 1"
    [ "$(wc -l < "$work/bad.err")" -eq 1 ] || fail "$what: not one line on the error stream: $(cat "$work/bad.err")"
    grep -q '^release: ' "$work/bad.err" || fail "$what: $(cat "$work/bad.err")"
    [ ! -s "$work/bad.out" ] || fail "$what: wrote to the output: $(cat "$work/bad.out")"
    [ ! -e "$first/dist" ] && [ ! -e "$first/dist.partial" ] || fail "$what: left a dist/ behind"
    cat "$work/bad.err" >> "$work/bad-inputs.log"
    echo "bad input refused: $what: $(cat "$work/bad.err")"
done

# The password is in no output and in no file of either copy, build trees and
# releases included.
if grep -rqF -f "$certs/password" "$first" "$second" "$work"/*.log; then
    fail "the password shows up in: $(grep -rlF -f "$certs/password" "$first" "$second" "$work"/*.log | head -3)"
fi
echo "password checked: in no output and no file of the release trees"
