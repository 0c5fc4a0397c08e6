"""Authenticode signatures with the packager's own certificate, made by
osslsigncode, for the release and for the tests under Wine.

  RELAUNCHER_SIGN_PKCS12          the PKCS#12 file: certificate, private key, chain
  RELAUNCHER_SIGN_PASSWORD_FILE   a file whose first line is its password
  RELAUNCHER_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp server

The password is read from its file by openssl and osslsigncode themselves,
and the private key is checked by openssl alone: neither is on a command
line, in the output, in a file written here or in this process. SHA-256,
the description "Relauncher", and a signing time fixed to SOURCE_DATE_EPOCH,
so that one certificate signs the same file the same way every time. A
time-stamp server adds its own time, and the files then differ.

  python -m workshop.signing test-sign IN OUT   with a throwaway certificate made now
                                                (testing/sign-test-program.sh)
"""

import argparse
import os
import shutil
import ssl
import tempfile
import time

from workshop import commands, files, settings
from workshop.commands import StepFailed

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
THROWAWAY = os.path.join(settings.ROOT, "testing", "throwaway-certificates.sh")


class SigningError(StepFailed):
    """What stops signing, in one line for the user."""

    def __init__(self, what):
        super().__init__("signing", what)

    def __str__(self):
        return self.what


def requested():
    return bool(settings.SIGN_PKCS12 or settings.SIGN_PASSWORD_FILE)


def check_settings(p12=settings.SIGN_PKCS12, password=settings.SIGN_PASSWORD_FILE):
    """What can be checked before anything is installed: both are set and
    name files this run can read."""
    if not p12 or not password:
        raise SigningError("set both RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign, or neither")
    for setting, path in (("RELAUNCHER_SIGN_PKCS12", p12), ("RELAUNCHER_SIGN_PASSWORD_FILE", password)):
        if not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise SigningError(f"{setting}: cannot read the file {path}")


def quiet(command, **options):
    return commands.capture("signing", command, check=False, **options)


class Signer:
    """Checks everything signing needs before anything is built (the tools,
    so after the set-up that installs them), and keeps in WORK (made
    private) the certificates to verify signatures with: the PKCS#12 file's
    own chain and the system's roots."""

    def __init__(self, work, p12=settings.SIGN_PKCS12, password=settings.SIGN_PASSWORD_FILE,
                 timestamp_url=settings.SIGN_TIMESTAMP_URL):
        self.p12, self.password, self.timestamp_url = p12, password, timestamp_url
        check_settings(p12, password)
        for tool in ("osslsigncode", "openssl"):
            if not shutil.which(tool):
                raise SigningError(f"{tool} is not installed, so nothing can be signed (apt-get install {tool})")
        os.makedirs(work, exist_ok=True)
        os.chmod(work, 0o700)
        chain, signer = os.path.join(work, "chain.pem"), os.path.join(work, "signer.pem")
        if not self.pkcs12(["-nokeys", "-out", chain]):
            raise SigningError(f"cannot open {p12} with the password in {password}: the password is wrong, "
                               "or the file is not PKCS#12")
        if not self.pkcs12(["-nokeys", "-clcerts", "-out", signer]) or not os.path.getsize(signer):
            raise SigningError(f"{p12} holds no certificate of its own key")
        if not self.pkcs12(["-nocerts", "-nodes"], ["openssl", "pkey", "-noout"]):
            raise SigningError(f"{p12} holds no private key")

        def x509(*options):
            return quiet(["openssl", "x509", "-in", signer, "-noout", *options]).stdout.strip()
        self.subject = x509("-subject", "-nameopt", "oneline").removeprefix("subject=")
        ends, starts = x509("-enddate").partition("=")[2], x509("-startdate").partition("=")[2]
        if not self.subject or not starts:
            raise SigningError(f"openssl cannot read the certificate of {p12}")
        if quiet(["openssl", "x509", "-in", signer, "-noout", "-checkend", "0"]).returncode != 0:
            raise SigningError(f"the certificate ({self.subject}) expired on {ends}")
        if ssl.cert_time_to_seconds(starts) > time.time():
            raise SigningError(f"the certificate ({self.subject}) is not valid before {starts}")
        if "Code Signing" not in x509("-ext", "extendedKeyUsage"):
            raise SigningError(f"the certificate ({self.subject}) is not for code signing: it lacks the Code Signing "
                               "extended key usage")
        self.trust = os.path.join(work, "trust.pem")
        files.write_text(self.trust, "".join(files.read_text(part, "") for part in (chain, SYSTEM_ROOTS)))

    def pkcs12(self, options, reader=None):
        """Whether openssl pkcs12 succeeds with the password from its file,
        and READER with its output, which then goes from one openssl to the
        other through a pipe: only the verdicts come here. Files exported
        by older tools need the legacy algorithms, which OpenSSL 3 keeps
        apart."""
        for legacy in ([], ["-legacy"]):
            command = ["openssl", "pkcs12", *legacy, "-in", self.p12, "-passin", f"file:{self.password}", *options]
            if not reader:
                if quiet(command).returncode == 0:
                    return True
                continue
            out = commands.start("signing", command, stdout=commands.PIPE)
            try:
                read = commands.start("signing", reader, stdin=out.stdout)
            finally:
                out.stdout.close()
            if commands.finished("signing", read) == 0 and commands.finished("signing", out) == 0:
                return True
        return False

    def sign(self, program, out, epoch):
        """Signs PROGRAM into OUT, with the signing time EPOCH unless a
        time-stamp server gives its own, and verifies OUT against the
        certificate's chain. On failure OUT is removed."""
        when = ["-ts", self.timestamp_url] if self.timestamp_url else ["-time", str(epoch)]
        name = os.path.basename(program)
        files.remove(out)
        signed = quiet(["osslsigncode", "sign", "-pkcs12", self.p12, "-readpass", self.password, "-h", "sha256",
                        "-n", "Relauncher", *when, "-in", program, "-out", out])
        if signed.returncode != 0:
            said = [line for line in (signed.stdout + signed.stderr).splitlines() if line.strip()]
            files.remove(out)
            raise SigningError(f"osslsigncode could not sign {name}: {said[-1] if said else ''}")
        if quiet(["osslsigncode", "verify", "-CAfile", self.trust, "-in", out]).returncode != 0:
            files.remove(out)
            raise SigningError(f"the signed {name} does not verify against its certificate's chain")


def entry(argv):
    parser = argparse.ArgumentParser(prog="python -m workshop.signing",
                                     description="Signs a program with a throwaway certificate made now.")
    parser.add_argument("how", choices=("test-sign",))
    parser.add_argument("program", metavar="IN")
    parser.add_argument("out", metavar="OUT")
    given = parser.parse_args(argv)
    epoch = settings.SOURCE_DATE_EPOCH or str(int(time.time()))
    with tempfile.TemporaryDirectory(prefix="relauncher-sign-test.") as work:
        certificates = os.path.join(work, "certs")
        commands.run("making throwaway certificates", [THROWAWAY, certificates])
        # No time-stamp server: the tests sign offline.
        signer = Signer(os.path.join(work, "signing"), os.path.join(certificates, "signer.p12"),
                        os.path.join(certificates, "password"), "")
        os.makedirs(os.path.dirname(os.path.abspath(given.out)), exist_ok=True)
        signer.sign(given.program, given.out, epoch)
        print(f"signed {given.out} as {signer.subject}")
    return 0


if __name__ == "__main__":
    commands.main(entry, "sign-test-program")
