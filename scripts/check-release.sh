#!/usr/bin/env bash
# Runs scripts/release.sh from this tree (with the build trees it has) and
# from a copy of the source at another, longer path (with fresh build trees),
# unsigned and then signed with a throwaway certificate made now, and checks:
# - each pair of releases is byte-identical: the four programs built at two
#   paths, the zip and everything beside it;
# - what each holds: the zip's entries in order, each program being the
#   architecture its folder names and the one in dist/, the text files with
#   CRLF line ends, the header, the CMake package (its config as written, its
#   version this one's, no path of the machine that made it), the checksums;
# - what a packager's review reads: the notices and the bill of materials
#   against the link maps and the files, the bill against the CycloneDX
#   schema, the protections of every program; and that these checks fail on
#   releases that lost a protection, a notice, a component or a hash;
# - the signed programs verify against the certificate's root, and one
#   changed byte makes that fail;
# - bad signing input gets one line on the error stream and leaves no dist/;
# - the password shows up in no output and no file of either tree.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/relauncher-release-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-release: $*" >&2; exit 1; }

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
    release "$second" "$copy/$kind" "${settings[@]}"
done
grep -qx "release [0-9.]*, unsigned (set RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign):" \
    "$first/unsigned.log" || fail "an unsigned release does not say so"
for kind in unsigned signed; do
    diff -r "$first/$kind" "$copy/$kind" >/dev/null ||
        fail "the two $kind releases differ: $(diff -rq "$first/$kind" "$copy/$kind")"
    echo "reproducible: the two $kind releases are byte-identical, from this tree and from $second"
done

version=$(cat "$root/build/windows/version.txt")
zip="Relauncher-$version-windows.zip"
programs=(x86/Relauncher.exe x86/RelauncherCheck.exe x64/Relauncher.exe x64/RelauncherCheck.exe)
package=(lib/cmake/Relauncher/RelauncherConfig.cmake lib/cmake/Relauncher/RelauncherConfigVersion.cmake)
notices=THIRD-PARTY-NOTICES.txt
sbom="Relauncher-$version.cdx.json"
beside=("${programs[@]}" relauncher_start.h "${package[@]}" "$notices" "$sbom")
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
    for text in README.txt LICENSE.txt "$notices"; do
        lines=$(wc -l < "$unpacked/$text")
        crlf=$(grep -c $'\r$' "$unpacked/$text" || true)
        [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "$text: $crlf of $lines lines end in CRLF"
    done
    cmp -s <(tr -d '\r' < "$unpacked/README.txt") "$root/docs/guide.md" || fail "README.txt is not the guide"
    cmp -s <(tr -d '\r' < "$unpacked/LICENSE.txt") "$root/LICENSE" || fail "LICENSE.txt is not the licence"
    grep -q "The Relauncher authors" "$unpacked/LICENSE.txt" || fail "LICENSE.txt names no copyright holder"
    cmp -s "$unpacked/relauncher_start.h" "$root/caller/relauncher_start.h" || fail "the zip's relauncher_start.h is not caller/relauncher_start.h"
    for file in relauncher_start.h "${package[@]}" "$notices" "$sbom"; do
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

# The packager's review: the notices and the bill of materials against the
# link maps of the build that made the programs, the bill of materials
# against the official schema, and the protections of every program.
maps=()
for program in "${programs[@]}"; do
    case "$program" in x86/*) tree=windows ;; *) tree=windows64 ;; esac
    name=${program#*/}
    maps+=("$program=$root/build/$tree/link-maps/${name%.exe}.map")
done
review_check() {   # review_check RELEASE [--signed]: the review's checks of one release folder, all of them
    local status=0
    python3 "$root/scripts/review/bill_of_materials.py" check "$1" "$version" "${maps[@]}" || status=1
    node "$root/scripts/review/validate.mjs" "$1/$sbom" >/dev/null || status=1
    python3 "$root/scripts/review/protections.py" "${@:2}" "${programs[@]/#/$1/}" >"$work/protections.txt" || status=1
    return $status
}
for kind in unsigned signed; do
    flag=()
    [ "$kind" = signed ] && flag=(--signed)
    # dist/ holds the same files (check_dist compared them).
    review_check "$work/unpacked-$kind" "${flag[@]}" || fail "the $kind zip does not pass the review's checks"
done
sed "s|$work/unpacked-signed/||" "$work/protections.txt"
# Flags that leave no mark of their own in the image: every compile of the
# programs' code has them.
for tree in windows windows64; do
    compiles=$(ninja -C "$root/build/$tree" -t commands Relauncher RelauncherCheck | grep -- ' -c ')
    unhardened=$(grep -v -e '-fstack-protector-strong' -e '^$' <<<"$compiles" | head -1 || true)
    [ -z "$unhardened" ] || fail "$tree: compiled without the stack protector: $unhardened"
    unfortified=$(grep -v -e '-D_FORTIFY_SOURCE=2' <<<"$compiles" | head -1 || true)
    [ -z "$unfortified" ] || fail "$tree: compiled without _FORTIFY_SOURCE: $unfortified"
done
echo "review checked: $notices and $sbom (CycloneDX, strict schema) match the link maps and the files; every protection met"

# The review's checks fail on a release that lost something: a copy of the
# zip's files with one thing taken away, one row each.
clear_nx() {   # clear_nx PROGRAM: takes NX_COMPAT out of its PE header
    python3 - "$1" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 70
struct.pack_into("<H", data, at, struct.unpack_from("<H", data, at)[0] & ~0x100)
open(sys.argv[1], "wb").write(data)
PY
}
drop_notice() {   # drop_notice TITLE: takes one component's section out of the notices
    python3 - "$notices" "$1" <<'PY'
import sys
path, title = sys.argv[1], sys.argv[2]
lines = open(path, newline="").read().split("\r\n")
rule = "=" * 76
start = next(i for i in range(len(lines) - 2) if lines[i] == rule and lines[i + 1] == title)
end = next((i for i in range(start + 3, len(lines)) if lines[i] == rule), len(lines) - 1)
open(path, "w", newline="").write("\r\n".join(lines[:start] + lines[end:]))
PY
}
drop_component() {   # drop_component BOM-REF: takes one component out of the bill of materials
    python3 - "$sbom" "$1" <<'PY'
import json, sys
path, ref = sys.argv[1], sys.argv[2]
bom = json.load(open(path))
bom["components"] = [c for c in bom["components"] if not c["bom-ref"].startswith(ref)]
open(path, "w").write(json.dumps(bom, indent=2) + "\n")
PY
}
mutations=(
    "NX_COMPAT taken out of x86/Relauncher.exe|x86/Relauncher.exe: nx|clear_nx x86/Relauncher.exe"
    "NX_COMPAT taken out of x64/RelauncherCheck.exe|x64/RelauncherCheck.exe: nx|clear_nx x64/RelauncherCheck.exe"
    "the notice of winpthreads taken out|no notice for winpthreads|drop_notice 'winpthreads (mingw-w64)'"
    "the notice of gdtoa taken out|no notice for gdtoa|drop_notice \"gdtoa (in mingw-w64's libmingwex)\""
    "libstdc++ taken out of the bill of materials|lists no component libstdc++@|drop_component libstdc++@"
    "a changed README.txt|SHA-256 of README.txt|sed -i s/Relauncher/Relaunchex/ README.txt"
    "a file the bill of materials does not list|does not list the release's file x86/extra.dll|touch x86/extra.dll"
)
for row in "${mutations[@]}"; do
    IFS='|' read -r what says command <<<"$row"
    rm -rf "$work/mutated"
    cp -r "$work/unpacked-unsigned" "$work/mutated"
    (cd "$work/mutated" && eval "$command")
    ! review_check "$work/mutated" >"$work/mutated.out" 2>&1 || fail "the review's checks pass a release with $what"
    grep -qF -- "$says" "$work/mutated.out" || fail "$what: the checks failed without saying \"$says\": $(cat "$work/mutated.out")"
    echo "review check fails as it should: $what"
done
# A piece of the link that no rule attributes stops the notices, naming it.
unknown="$work/unknown.map"
sed '0,/^Archive member included/s//&\n\n\/usr\/lib\/gcc\/i686-w64-mingw32\/12-posix\/libquadmath.a(quadmath_snprintf.o)\n                              x.o (f)/' \
    "${maps[0]#*=}" > "$unknown"
! python3 "$root/scripts/review/bill_of_materials.py" notices "$work/n.txt" "$version" "x86/Relauncher.exe=$unknown" \
    2>"$work/unknown.err" || fail "the notices were made for a link with a piece no rule attributes"
grep -qF "x86/Relauncher.exe: libquadmath.a(quadmath_snprintf.o)" "$work/unknown.err" ||
    fail "an unattributed piece is not named: $(cat "$work/unknown.err")"
echo "review check fails as it should: a piece of the link without a component: $(cat "$work/unknown.err")"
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
grep -q "signed by CN = Relauncher Throwaway signer" "$first/signed.log" || fail "a signed release does not say who signed it"
echo "signatures checked: the four programs verify against the certificate's root; a changed byte does not"

# Bad signing input: one line on the error stream, exit 1, no dist/, and no
# build started (the inputs are checked first).
no_osslsigncode="$work/path-without-osslsigncode"
mkdir -p "$no_osslsigncode"
# The first of each name, as PATH would find it; one ln for them all (a
# process per program took half a minute).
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
for row in "${bad_inputs[@]}"; do
    IFS='|' read -r what p12 password path <<<"$row"
    [ -d "$work/bad-dist" ] || cp -r "$first/signed" "$work/bad-dist"   # a complete one from before
    status=0
    env ${path:+PATH="$path"} RELAUNCHER_SIGN_PKCS12="$p12" RELAUNCHER_SIGN_PASSWORD_FILE="$password" \
        "$root/scripts/release.sh" "$work/bad-dist" >"$work/bad.out" 2>"$work/bad.err" || status=$?
    [ "$status" -eq 1 ] || fail "$what: exit code $status, not 1"
    [ "$(wc -l < "$work/bad.err")" -eq 1 ] || fail "$what: not one line on the error stream: $(cat "$work/bad.err")"
    grep -q '^release: ' "$work/bad.err" || fail "$what: $(cat "$work/bad.err")"
    [ ! -s "$work/bad.out" ] || fail "$what: wrote to the output: $(cat "$work/bad.out")"
    [ ! -e "$work/bad-dist" ] && [ ! -e "$work/bad-dist.partial" ] || fail "$what: left a dist/ behind"
    cat "$work/bad.err" >> "$work/bad-inputs.log"
    echo "bad input refused: $what: $(cat "$work/bad.err")"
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
