# What the scripts' checks share: each check prints "ok" or "FAIL" with its
# description, and failures counts the FAILs for the exit status.
failures=0
check() { # check DESCRIPTION EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1: expected '$2', got '$3'"
        failures=$((failures + 1))
    fi
}
holds() { # holds DESCRIPTION COMMAND...
    if "${@:2}" >/dev/null 2>&1; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
# token_with_key DIR KEY.pem [PASS]: a SoftHSM token "maker" in DIR holding
# KEY.pem (under the pass phrase PASS, if any) as its private key
# "code-signing", standing in for a maker's hardware token; its PIN is in
# DIR/pin. Exports SOFTHSM2_CONF and sets token_uri and token_module.
token_with_key() {
    local dir="$1" key="$2" pass="${3:-}"
    mkdir -p "$dir/tokens"
    echo "directories.tokendir = $dir/tokens" >"$dir/softhsm2.conf"
    export SOFTHSM2_CONF="$dir/softhsm2.conf"
    softhsm2-util --init-token --free --label maker --pin 4711 --so-pin 0815 >/dev/null
    openssl pkcs8 -topk8 -nocrypt -in "$key" ${pass:+-passin "pass:$pass"} -out "$dir/token-key.pem"
    softhsm2-util --import "$dir/token-key.pem" --token maker --label code-signing --id 01 --pin 4711 >/dev/null
    rm "$dir/token-key.pem"
    printf '4711' >"$dir/pin"
    token_uri="pkcs11:token=maker;object=code-signing;type=private"
    token_module=/usr/lib/softhsm/libsofthsm2.so
}
