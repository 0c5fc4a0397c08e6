#!/usr/bin/env bash
# sign-test-program.sh IN OUT: signs the program IN into OUT as the release
# does, with a throwaway certificate made now, for the tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
in=$1 out=$2
work=$(mktemp -d /tmp/relauncher-sign-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
signing_fail() {
    echo "sign-test-program: $*" >&2
    exit 1
}
source "$root/scripts/signing.sh"

"$root/testing/throwaway-certificates.sh" "$work/certs"
export RELAUNCHER_SIGN_PKCS12="$work/certs/signer.p12" RELAUNCHER_SIGN_PASSWORD_FILE="$work/certs/password"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
unset RELAUNCHER_SIGN_TIMESTAMP_URL
signing_prepare "$work/signing"
mkdir -p "$(dirname "$out")"
signing_sign "$in" "$out"
echo "signed $out as $signing_subject"
