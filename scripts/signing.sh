# Sourced by scripts/release.sh and testing/sign-test-program.sh: Authenticode
# signatures with the packager's own certificate, made by osslsigncode.
#
#   RELAUNCHER_SIGN_PKCS12          the PKCS#12 file: certificate, private key, chain
#   RELAUNCHER_SIGN_PASSWORD_FILE   a file whose first line is its password
#   RELAUNCHER_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp server
#
# The password is read from its file by openssl and osslsigncode themselves:
# it is never on a command line, in the output or in a file written here.
# SHA-256, the description "Relauncher", and a signing time fixed to
# SOURCE_DATE_EPOCH, so that one certificate signs the same file the same way
# every time (an RSA signature of one digest does not change). A time-stamp
# server adds its own time, and the files then differ from run to run.
#
# The caller defines signing_fail MESSAGE, which reports one line and ends it.

signing_requested() {
    [ -n "${RELAUNCHER_SIGN_PKCS12:-}${RELAUNCHER_SIGN_PASSWORD_FILE:-}" ]
}

# openssl pkcs12 with the password from its file; files exported by older
# tools need the legacy algorithms, which OpenSSL 3 keeps apart.
signing_pkcs12() {
    openssl pkcs12 -in "$RELAUNCHER_SIGN_PKCS12" -passin "file:$RELAUNCHER_SIGN_PASSWORD_FILE" "$@" 2>/dev/null ||
        openssl pkcs12 -legacy -in "$RELAUNCHER_SIGN_PKCS12" -passin "file:$RELAUNCHER_SIGN_PASSWORD_FILE" "$@" 2>/dev/null
}

# signing_prepare WORK: checks everything signing needs before anything is
# built, and leaves in WORK (a private directory) the certificates to verify
# signatures with: the PKCS#12 file's own chain and the system's roots.
signing_prepare() {
    signing_work=$1
    local p12=${RELAUNCHER_SIGN_PKCS12:-} password=${RELAUNCHER_SIGN_PASSWORD_FILE:-}
    [ -n "$p12" ] && [ -n "$password" ] ||
        signing_fail "set both RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign, or neither"
    command -v osslsigncode >/dev/null ||
        signing_fail "osslsigncode is not installed, so nothing can be signed (apt-get install osslsigncode)"
    command -v openssl >/dev/null || signing_fail "openssl is not installed (apt-get install openssl)"
    [ -f "$p12" ] && [ -r "$p12" ] || signing_fail "RELAUNCHER_SIGN_PKCS12: cannot read the file $p12"
    [ -f "$password" ] && [ -r "$password" ] ||
        signing_fail "RELAUNCHER_SIGN_PASSWORD_FILE: cannot read the file $password"

    mkdir -p "$signing_work"
    chmod 700 "$signing_work"
    signing_pkcs12 -nokeys -out "$signing_work/chain.pem" ||
        signing_fail "cannot open $p12 with the password in $password: the password is wrong, or the file is not PKCS#12"
    signing_pkcs12 -nokeys -clcerts -out "$signing_work/signer.pem" && [ -s "$signing_work/signer.pem" ] ||
        signing_fail "$p12 holds no certificate of its own key"
    signing_pkcs12 -nocerts -nodes | grep -c "PRIVATE KEY" >/dev/null ||
        signing_fail "$p12 holds no private key"

    local signer="$signing_work/signer.pem" subject
    subject=$(openssl x509 -in "$signer" -noout -subject -nameopt oneline | sed 's/^subject= *//')
    openssl x509 -in "$signer" -noout -checkend 0 >/dev/null ||
        signing_fail "the certificate ($subject) expired on $(openssl x509 -in "$signer" -noout -enddate | cut -d= -f2)"
    local from
    from=$(openssl x509 -in "$signer" -noout -startdate | cut -d= -f2)
    [ "$(date -d "$from" +%s)" -le "$(date +%s)" ] ||
        signing_fail "the certificate ($subject) is not valid before $from"
    openssl x509 -in "$signer" -noout -ext extendedKeyUsage 2>/dev/null | grep -q "Code Signing" ||
        signing_fail "the certificate ($subject) is not for code signing: it lacks the Code Signing extended key usage"

    cp "$signing_work/chain.pem" "$signing_work/trust.pem"
    [ -r /etc/ssl/certs/ca-certificates.crt ] && cat /etc/ssl/certs/ca-certificates.crt >> "$signing_work/trust.pem"
    signing_subject=$subject
}

# signing_sign IN OUT: signs the program IN into OUT and verifies OUT against
# the certificate's own chain. On failure OUT is removed.
signing_sign() {
    local in=$1 out=$2 when=()
    if [ -n "${RELAUNCHER_SIGN_TIMESTAMP_URL:-}" ]; then
        when=(-ts "$RELAUNCHER_SIGN_TIMESTAMP_URL")
    else
        when=(-time "$SOURCE_DATE_EPOCH")
    fi
    rm -f "$out"
    if ! osslsigncode sign -pkcs12 "$RELAUNCHER_SIGN_PKCS12" -readpass "$RELAUNCHER_SIGN_PASSWORD_FILE" \
        -h sha256 -n Relauncher "${when[@]}" -in "$in" -out "$out" >"$signing_work/sign.log" 2>&1; then
        rm -f "$out"
        signing_fail "osslsigncode could not sign $(basename "$in"): $(grep -v '^$' "$signing_work/sign.log" | tail -1)"
    fi
    if ! osslsigncode verify -CAfile "$signing_work/trust.pem" -in "$out" >"$signing_work/verify.log" 2>&1; then
        rm -f "$out"
        signing_fail "the signed $(basename "$in") does not verify against its certificate's chain"
    fi
}
