# Authenticode signing of the Windows programs, with the maker's key where
# the maker keeps it: a PEM key file (with or without a pass phrase), a
# PKCS#12 file, or a token reached through PKCS#11 (publicly trusted
# code-signing keys are issued in hardware only). A pass phrase or PIN comes
# from a file or from NAVIRO2_SIGN_PASS, never from the command line: it is
# handed to osslsigncode in a file only this user can read.
#
# Sourced by scripts/release (and its checks). The caller sets:
#   SIGN_CERT       the certificate (PEM), for a key file or a token
#   SIGN_KEY        a PEM key file
#   SIGN_PKCS12     a PKCS#12 file (certificate and key)
#   SIGN_PKCS11     the key's PKCS#11 URI ("pkcs11:token=...;object=...")
#   SIGN_MODULE     the token's PKCS#11 module (a .so)
#   SIGN_PASS_FILE  where the pass phrase or PIN is
#   SIGN_TIMESTAMP  an RFC 3161 time-stamping authority's URL
# sign_check explains what is wrong with these (empty: nothing, or nothing
# asked for); sign_exe signs one program in place.

sign_requested() { [ -n "${SIGN_CERT:-}${SIGN_KEY:-}${SIGN_PKCS12:-}${SIGN_PKCS11:-}" ]; }

# sign_pass_file DIR: the pass phrase or PIN in a file of DIR that only this
# user reads (from SIGN_PASS_FILE or NAVIRO2_SIGN_PASS), or nothing.
sign_pass_file() {
    local dir="$1"
    if [ -n "${SIGN_PASS_FILE:-}" ]; then
        echo "$SIGN_PASS_FILE"
    elif [ -n "${NAVIRO2_SIGN_PASS:-}" ]; then
        (umask 077 && printf '%s' "$NAVIRO2_SIGN_PASS" >"$dir/sign-pass")
        echo "$dir/sign-pass"
    fi
}

# sign_passin FILE: openssl's -passin for a pass phrase in FILE; without one
# an empty pass phrase, so that openssl never asks on the terminal.
sign_passin() { [ -n "$1" ] && echo "file:$1" || echo "pass:"; }

# sign_cert_pem DIR: the signing certificate as PEM (from a PKCS#12 file,
# taken out into DIR).
sign_cert_pem() {
    local dir="$1" pass
    if [ -n "${SIGN_PKCS12:-}" ]; then
        pass=$(sign_pass_file "$dir")
        openssl pkcs12 -in "$SIGN_PKCS12" -nokeys -clcerts -passin "$(sign_passin "$pass")" \
            -out "$dir/sign-cert.pem" 2>/dev/null || return 1
        echo "$dir/sign-cert.pem"
    else
        echo "$SIGN_CERT"
    fi
}

sign_check() {
    local dir pass cert cert_key key_key purposes now not_before not_after
    sign_requested || [ -z "${SIGN_TIMESTAMP:-}${SIGN_MODULE:-}${SIGN_PASS_FILE:-}" ] \
        || { echo "--timestamp-url, --sign-module and --sign-pass-file go with a key to sign with"; return; }
    sign_requested || return 0
    local ways=0
    [ -z "${SIGN_KEY:-}" ] || ways=$((ways + 1))
    [ -z "${SIGN_PKCS12:-}" ] || ways=$((ways + 1))
    [ -z "${SIGN_PKCS11:-}" ] || ways=$((ways + 1))
    [ "$ways" = 1 ] || { echo "give one key to sign with: --sign-key, --sign-pkcs12 or --sign-pkcs11"; return; }
    if [ -n "${SIGN_PKCS12:-}" ]; then
        [ -z "${SIGN_CERT:-}" ] || { echo "--sign-pkcs12 holds its certificate; drop --sign-cert"; return; }
    else
        [ -n "${SIGN_CERT:-}" ] || { echo "--sign-key and --sign-pkcs11 need --sign-cert"; return; }
    fi
    if [ -n "${SIGN_PKCS11:-}" ]; then
        [[ "$SIGN_PKCS11" == pkcs11:* ]] || { echo "--sign-pkcs11 '$SIGN_PKCS11' is not a pkcs11: URI"; return; }
        [ -n "${SIGN_MODULE:-}" ] && [ -r "$SIGN_MODULE" ] || { echo "--sign-pkcs11 needs --sign-module, the token's PKCS#11 module"; return; }
    else
        [ -z "${SIGN_MODULE:-}" ] || { echo "--sign-module is for --sign-pkcs11"; return; }
    fi
    for file in ${SIGN_CERT:+"$SIGN_CERT"} ${SIGN_KEY:+"$SIGN_KEY"} ${SIGN_PKCS12:+"$SIGN_PKCS12"} ${SIGN_PASS_FILE:+"$SIGN_PASS_FILE"}; do
        [ -f "$file" ] && [ -r "$file" ] || { echo "cannot read $file"; return; }
    done
    if [ -n "${SIGN_TIMESTAMP:-}" ]; then
        [[ "$SIGN_TIMESTAMP" =~ ^https?://[^[:space:]]+$ ]] || { echo "--timestamp-url '$SIGN_TIMESTAMP' is not an http(s) URL"; return; }
    fi
    dir=$(mktemp -d)
    pass=$(sign_pass_file "$dir")
    cert=$(sign_cert_pem "$dir") || { rm -rf "$dir"; echo "--sign-pkcs12 $SIGN_PKCS12 cannot be read (a wrong pass phrase?)"; return; }
    cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) \
        || { rm -rf "$dir"; echo "--sign-cert $cert is not a PEM certificate"; return; }
    # Windows accepts a program's signature only from a certificate made
    # for signing code.
    purposes=$(openssl x509 -in "$cert" -noout -ext extendedKeyUsage 2>/dev/null || true)
    grep -q "Code Signing" <<<"$purposes" \
        || { rm -rf "$dir"; echo "the certificate $cert is not for signing code (its extended key usage has no Code Signing)"; return; }
    openssl x509 -in "$cert" -noout -checkend 0 >/dev/null 2>&1 \
        || { rm -rf "$dir"; echo "the certificate $cert has expired"; return; }
    if [ -n "${SIGN_KEY:-}" ]; then
        key_key=$(openssl pkey -in "$SIGN_KEY" -passin "$(sign_passin "$pass")" -pubout 2>/dev/null) \
            || { rm -rf "$dir"; echo "--sign-key $SIGN_KEY cannot be read (not a PEM key, or a wrong or missing pass phrase: --sign-pass-file or NAVIRO2_SIGN_PASS)"; return; }
        [ "$cert_key" = "$key_key" ] || { rm -rf "$dir"; echo "--sign-key $SIGN_KEY is not the key of --sign-cert $cert"; return; }
    fi
    rm -rf "$dir"
}

# sign_exe EXE DESCRIPTION: EXE signed in place (SHA-256).
# The time a signature states is the sources' (SOURCE_DATE_EPOCH), so that
# the same input signs the same bytes, but never before the certificate's
# start: a signature dated before its certificate was valid does not
# verify. With a time-stamping authority, its counter-signature states the
# moment of signing and keeps the signature valid after the certificate
# expires.
sign_exe() {
    local exe="$1" description="$2" dir pass cert how=() start when
    dir=$(mktemp -d)
    pass=$(sign_pass_file "$dir")
    cert=$(sign_cert_pem "$dir")
    start=$(date -d "$(openssl x509 -in "$cert" -noout -startdate | cut -d= -f2)" +%s)
    when=${SOURCE_DATE_EPOCH:-$(date +%s)}
    [ "$when" -ge "$start" ] || when=$start
    if [ -n "${SIGN_PKCS12:-}" ]; then
        how=(-pkcs12 "$SIGN_PKCS12")
    elif [ -n "${SIGN_PKCS11:-}" ]; then
        how=(-pkcs11module "$SIGN_MODULE" -certs "$SIGN_CERT" -key "$SIGN_PKCS11")
    else
        how=(-certs "$SIGN_CERT" -key "$SIGN_KEY")
    fi
    [ -z "$pass" ] || how+=(-readpass "$pass")
    [ -z "${SIGN_TIMESTAMP:-}" ] || how+=(-ts "$SIGN_TIMESTAMP")
    if osslsigncode sign "${how[@]}" -h sha256 -n "$description" -time "$when" \
        -in "$exe" -out "$dir/signed.exe" >&2; then
        mv "$dir/signed.exe" "$exe"
        rm -rf "$dir"
    else
        rm -rf "$dir"
        return 1
    fi
}
