#!/usr/bin/env bash
# throwaway-certificates.sh DIR: a certificate authority and PKCS#12 files
# made now, for the signing tests only; no key is ever kept in the project.
#   DIR/ca.pem                       the authority's certificate (the root)
#   DIR/password                     the password of every .p12 here
#   DIR/wrong-password               another one
#   DIR/signer.p12                   a code-signing certificate, key and chain
#   DIR/not-for-code-signing.p12     a TLS server certificate
#   DIR/expired.p12                  a code-signing certificate that has expired
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
cat > openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Relauncher Throwaway Test Authority
[authority]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_signing]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
[tls_server]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
CNF
secret=$(openssl rand -hex 12)
printf 'throwaway-%s\n' "$secret" > password
printf 'not-the-password\n' > wrong-password
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3 \
    -config openssl.cnf -extensions authority 2>/dev/null

# leaf NAME EXTENSIONS DAYS: a certificate signed by the authority, in NAME.p12.
leaf() {
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
        -subj "/CN=Relauncher Throwaway $1" 2>/dev/null
    local serial
    serial=$(openssl rand -hex 8)
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$serial" \
        -out "$1.pem" -days "$3" -extfile openssl.cnf -extensions "$2" 2>/dev/null
    openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -certfile ca.pem -out "$1.p12" \
        -passout file:password
}
leaf signer code_signing 2
leaf not-for-code-signing tls_server 2
leaf expired code_signing -1   # ends a day before it starts
