#!/usr/bin/env bash
# Signing as a maker's keys come: a PEM key with a pass phrase, a PKCS#12
# file, a key on a token (SoftHSM standing in for the hardware, through
# PKCS#11), each on a small Windows program, each signature verified; a
# time-stamp from an RFC 3161 authority on 127.0.0.1 (openssl ts behind a
# small HTTP responder); and what must be refused before anything is built.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"
set +e
source "$ROOT/scripts/lib/sign.sh"
source "$ROOT/tests/scripts/checks.sh"
verifies() { # verifies DESCRIPTION EXE [osslsigncode verify options...]
    if osslsigncode verify -CAfile "$work/cert.pem" -in "${@:2}" >"$work/verify.log" 2>&1; then
        echo "ok   $1"
    else
        echo "FAIL $1: $(tail -5 "$work/verify.log")"
        failures=$((failures + 1))
    fi
}

# The POSIX-threads MinGW the Windows build uses: the plain package would
# make its win32 twin the default compiler.
ensure_packages osslsigncode openssl softhsm2 libengine-pkcs11-openssl gcc-mingw-w64-x86-64-posix python3
work=$(mktemp -d /tmp/naviro2-signing.XXXXXX)
tsa_pid=
cleanup() {
    [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

echo 'int main(void) { return 0; }' >program.c
x86_64-w64-mingw32-gcc-posix -s -o program.exe program.c || exit 1
certificate() { # certificate NAME PURPOSE [openssl req options...]: NAME.pem, NAME-key.pem
    local name="$1" purpose="$2"
    shift 2
    openssl req -x509 -newkey rsa:2048 -days 3 -subj "/CN=$name/O=throwaway" -keyout "$name-key.pem" -out "$name.pem" \
        -addext "keyUsage=critical,digitalSignature" ${purpose:+-addext "extendedKeyUsage=$purpose"} "$@" 2>/dev/null
}
# The maker's certificate; its key under a pass phrase.
certificate cert codeSigning -passout pass:correct-horse
mv cert-key.pem key.pem
printf 'correct-horse' >pass
chmod 600 pass
certificate web serverAuth -nodes
certificate plain codeSigning -nodes
SOURCE_DATE_EPOCH=$(date +%s)
export SOURCE_DATE_EPOCH

sign_as() { # sign_as EXE VAR=VALUE...: EXE signed with the settings given; its status
    local exe="$1"
    shift
    cp program.exe "$exe"
    (
        SIGN_CERT= SIGN_KEY= SIGN_PKCS12= SIGN_PKCS11= SIGN_MODULE= SIGN_PASS_FILE= SIGN_TIMESTAMP=
        for setting in "$@"; do export "${setting?}"; done
        error=$(sign_check)
        [ -z "$error" ] || { echo "$error" >"$exe.refused"; exit 2; }
        sign_exe "$exe" "NAVIRO2 update check" 2>"$exe.log"
    )
}

# A PEM key with a pass phrase, from a file.
sign_as pem.exe SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_PASS_FILE=pass
check "a PEM key with its pass phrase from a file signs" 0 $?
verifies "and the signature verifies" pem.exe
# A PEM key without a pass phrase (a throwaway key, a build machine's).
sign_as plain.exe SIGN_CERT=plain.pem SIGN_KEY=plain-key.pem
check "a PEM key without a pass phrase signs" 0 $?
# A PKCS#12 file, its pass phrase from the environment.
openssl pkcs12 -export -in cert.pem -inkey key.pem -passin pass:correct-horse -passout pass:p12-pass -out maker.p12 2>/dev/null
sign_as p12.exe SIGN_PKCS12=maker.p12 NAVIRO2_SIGN_PASS=p12-pass
check "a PKCS#12 file with its pass phrase from NAVIRO2_SIGN_PASS signs" 0 $?
verifies "and the signature verifies" p12.exe
# A key on a token: SoftHSM, its PIN from a file.
token_with_key "$work" key.pem correct-horse
sign_as token.exe SIGN_CERT=cert.pem "SIGN_PKCS11=$token_uri" SIGN_MODULE=$token_module SIGN_PASS_FILE=pin
check "a key on a PKCS#11 token with its PIN from a file signs" 0 $?
verifies "and the signature verifies" token.exe
check "the PIN was never on osslsigncode's command line" 0 "$(grep -c 4711 token.exe.log)"

# A certificate that starts after the sources' time: the signature is dated
# at its start, not before it, and verifies.
SOURCE_DATE_EPOCH=$((SOURCE_DATE_EPOCH - 30 * 86400)) sign_as early.exe SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_PASS_FILE=pass
verifies "a certificate younger than the sources still gives a signature that verifies" early.exe
# The same input signs the same bytes.
sign_as again.exe SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_PASS_FILE=pass
check "the same input signs the same bytes" "$(sha256sum <pem.exe | cut -d' ' -f1)" "$(sha256sum <again.exe | cut -d' ' -f1)"

# A time-stamp from an authority on this machine: openssl ts behind a small
# HTTP responder.
cat >tsa.cnf <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Local time-stamping authority
[tsa]
default_tsa = authority
[authority]
serial = $work/tsa-serial
signer_cert = $work/tsa.pem
signer_key = $work/tsa-key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.2
digests = sha256, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
openssl req -x509 -newkey rsa:2048 -nodes -days 3 -config tsa.cnf -keyout tsa-key.pem -out tsa.pem \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" 2>/dev/null
echo 01 >tsa-serial
cat >tsa.py <<'EOF'
import http.server, subprocess, sys, tempfile
class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with tempfile.NamedTemporaryFile() as query:
            query.write(self.rfile.read(int(self.headers["Content-Length"])))
            query.flush()
            reply = subprocess.run(["openssl", "ts", "-reply", "-queryfile", query.name, "-config", sys.argv[1]],
                                   capture_output=True)
        self.send_response(200 if reply.returncode == 0 else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.end_headers()
        self.wfile.write(reply.stdout)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
print(server.server_port, flush=True)
server.serve_forever()
EOF
python3 tsa.py "$work/tsa.cnf" >tsa.port &
tsa_pid=$!
for _ in $(seq 50); do [ -s tsa.port ] && break; sleep 0.1; done
sign_as stamped.exe SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_PASS_FILE=pass "SIGN_TIMESTAMP=http://127.0.0.1:$(cat tsa.port)"
check "a signature time-stamped by an RFC 3161 authority" 0 $?
verifies "and the signature and its time-stamp verify" stamped.exe -TSA-CAfile tsa.pem
check "and it carries the authority's time" 1 "$(grep -c 'Timestamp time' verify.log)"

# Refused before anything is built.
while IFS='|' read -r what expected settings; do
    # shellcheck disable=SC2086
    sign_as refused.exe $settings
    check "refused: $what" 2 $?
    check "and said: $what" 1 "$(grep -c "$expected" refused.exe.refused 2>/dev/null)"
    rm -f refused.exe.refused
done <<EOF
a certificate not for signing code|not for signing code|SIGN_CERT=web.pem SIGN_KEY=web-key.pem
a wrong pass phrase|cannot be read (not a PEM key, or a wrong or missing pass phrase|SIGN_CERT=cert.pem SIGN_KEY=key.pem NAVIRO2_SIGN_PASS=wrong
a pass phrase key without its pass phrase|or a wrong or missing pass phrase|SIGN_CERT=cert.pem SIGN_KEY=key.pem
a PKCS#12 file with a wrong pass phrase|a wrong pass phrase?|SIGN_PKCS12=maker.p12 NAVIRO2_SIGN_PASS=wrong
a token without its module|needs --sign-module|SIGN_CERT=cert.pem SIGN_PKCS11=pkcs11:token=maker
two keys|give one key|SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_PKCS12=maker.p12
a time-stamp that is no URL|is not an http(s) URL|SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_PASS_FILE=pass SIGN_TIMESTAMP=file:///etc/passwd
EOF

[ "$failures" = 0 ] && echo "signing: all passed" || echo "signing: $failures failed"
exit $(( failures > 0 ))
