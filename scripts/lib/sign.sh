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
    sign_requested || [ -z "${SIGN_TIMESTAMP:-}" ] || { echo "--timestamp-url goes with a key to sign the programs with"; return; }
    sign_requested || image_sign_requested || [ -z "${SIGN_MODULE:-}${SIGN_PASS_FILE:-}" ] \
        || { echo "--sign-module and --sign-pass-file go with a key to sign with"; return; }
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
        [ -z "${SIGN_MODULE:-}" ] || [[ "${IMAGE_KEY:-}" == pkcs11:* ]] \
            || { echo "--sign-module is for --sign-pkcs11 (or --sign-image with a pkcs11: URI)"; return; }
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

# ------------------------------------------------------------ the image's signature
# The image is signed with the maker's Ed25519 key (IMAGE_KEY): a PEM key
# file (with or without a pass phrase), a PKCS#12 file, or a pkcs11: URI
# ("pkcs11:token=...;object=..." or id=...) on a token reached through
# SIGN_MODULE. The pass phrase or PIN is the one the programs are signed
# with (SIGN_PASS_FILE or NAVIRO2_SIGN_PASS). The signature is the 64 bytes
# of Ed25519 over the image's bytes (what `openssl pkeyutl -sign -rawin`
# makes), deterministic: the same key and image sign the same.

image_sign_requested() { [ -n "${IMAGE_KEY:-}" ]; }

# pkcs11_attribute URI NAME: the attribute's value, percent-decoded.
pkcs11_attribute() {
    python3 -c '
import sys, urllib.parse
uri, name = sys.argv[1], sys.argv[2]
for part in uri[len("pkcs11:"):].split("?")[0].split(";"):
    key, _, value = part.partition("=")
    if key == name:
        print(urllib.parse.unquote(value))
        break' "$1" "$2"
}

# image_public_key DIR: the signing key's public half, PEM, in DIR.
image_public_key() {
    local dir="$1" pass
    pass=$(sign_pass_file "$dir")
    case "$IMAGE_KEY" in
        pkcs11:*)
            token_image_key public "$dir/image-key.der" || return 1
            openssl pkey -pubin -inform DER -in "$dir/image-key.der" -out "$dir/image-key.pem" 2>/dev/null || return 1 ;;
        *)
            openssl pkey -in "$IMAGE_KEY" -passin "$(sign_passin "$pass")" -pubout -out "$dir/image-key.pem" 2>/dev/null || return 1 ;;
    esac
    echo "$dir/image-key.pem"
}

# token_image_key public DER_OUT | sign PIN_FILE IMAGE SIGNATURE: the key on
# the token through PKCS#11 itself (Debian's python3-pykcs11): OpenSSL's
# engine finds no Edwards key, pkcs11-tool exports none and signs in parts,
# which EdDSA does not.
token_image_key() {
    local what="$1" id
    shift
    id=$(pkcs11_attribute "$IMAGE_KEY" id)
    [ -z "$id" ] || id=$(printf '%s' "$id" | od -An -tx1 | tr -d ' \n')
    /usr/bin/python3 "$ROOT/scripts/lib/tokensign.py" "$what" "$SIGN_MODULE" "$(pkcs11_attribute "$IMAGE_KEY" token)" \
        "$(pkcs11_attribute "$IMAGE_KEY" object)" "$id" "$@" >/dev/null 2>&1
}

# image_sign_check: what is wrong with IMAGE_KEY (empty: nothing).
image_sign_check() {
    local dir key
    image_sign_requested || return 0
    case "$IMAGE_KEY" in
        pkcs11:*)
            [ -n "${SIGN_MODULE:-}" ] && [ -r "$SIGN_MODULE" ] || { echo "--sign-image $IMAGE_KEY needs --sign-module, the token's PKCS#11 module"; return; }
            [ -n "$(pkcs11_attribute "$IMAGE_KEY" token)" ] || { echo "--sign-image $IMAGE_KEY names no token (token=...)"; return; }
            [ -n "$(pkcs11_attribute "$IMAGE_KEY" object)$(pkcs11_attribute "$IMAGE_KEY" id)" ] \
                || { echo "--sign-image $IMAGE_KEY names no key (object=... or id=...)"; return; } ;;
        *)
            [ -f "$IMAGE_KEY" ] && [ -r "$IMAGE_KEY" ] || { echo "--sign-image: cannot read $IMAGE_KEY"; return; } ;;
    esac
    dir=$(mktemp -d)
    if ! key=$(image_public_key "$dir"); then
        rm -rf "$dir"
        echo "--sign-image $IMAGE_KEY cannot be read (not a key, a wrong or missing pass phrase or PIN: --sign-pass-file or NAVIRO2_SIGN_PASS)"
        return
    fi
    openssl pkey -pubin -in "$key" -noout -text 2>/dev/null | grep -q '^ED25519 Public-Key' \
        || echo "--sign-image $IMAGE_KEY is not an Ed25519 key (stations check Ed25519 signatures)"
    rm -rf "$dir"
}

# sign_image IMAGE SIGNATURE: IMAGE's signature written to SIGNATURE, and
# checked against the key's public half before it is let out.
sign_image() {
    local image="$1" out="$2" dir pass key
    dir=$(mktemp -d)
    pass=$(sign_pass_file "$dir")
    case "$IMAGE_KEY" in
        pkcs11:*)
            # The PIN from its file, never on a command line.
            [ -n "$pass" ] && token_image_key sign "$pass" "$image" "$dir/image.sig" || { rm -rf "$dir"; return 1; } ;;
        *)
            openssl pkeyutl -sign -rawin -inkey "$IMAGE_KEY" -passin "$(sign_passin "$pass")" \
                -in "$image" -out "$dir/image.sig" 2>/dev/null || { rm -rf "$dir"; return 1; } ;;
    esac
    key=$(image_public_key "$dir") \
        && openssl pkeyutl -verify -pubin -inkey "$key" -rawin -in "$image" -sigfile "$dir/image.sig" >/dev/null 2>&1 \
        || { rm -rf "$dir"; return 1; }
    mv "$dir/image.sig" "$out"
    # What a station's records will name it by (image_signed_by).
    openssl pkey -pubin -in "$key" -outform DER 2>/dev/null | sha256sum | cut -d' ' -f1
    rm -rf "$dir"
}

# ------------------------------------------------------------ the sums' signature
# SHA256SUMS signed with the maker's OpenPGP key (SUMS_KEY: its id,
# fingerprint or address in the builder's GnuPG keyring, GNUPGHOME as set),
# detached and armoured. Its pass phrase is gpg-agent's business, as for
# any of the maker's signatures.
sums_sign_check() {
    [ -n "${SUMS_KEY:-}" ] || return 0
    command -v gpg >/dev/null || ensure_packages gnupg >/dev/null 2>&1 || true
    gpg --batch --list-secret-keys "$SUMS_KEY" >/dev/null 2>&1 \
        || echo "--sign-sums $SUMS_KEY: no such secret key in the GnuPG keyring${GNUPGHOME:+ $GNUPGHOME}"
}

# sign_sums DIR: DIR/SHA256SUMS.asc.
sign_sums() {
    gpg --batch --yes --local-user "$SUMS_KEY" --armor --detach-sign --output "$1/SHA256SUMS.asc" "$1/SHA256SUMS"
}
