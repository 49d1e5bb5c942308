"""An Ed25519 key on a PKCS#11 token, for scripts/lib/sign.sh: the image's
signature in one part (EdDSA has no other; pkcs11-tool signs in parts), or
the key's public half. Run by Debian's own Python, whose python3-pykcs11
it needs.

  tokensign.py sign MODULE TOKEN LABEL ID_HEX PIN_FILE IMAGE SIGNATURE
  tokensign.py public MODULE TOKEN LABEL ID_HEX DER_OUT
"""

import sys

import PyKCS11

# SubjectPublicKeyInfo of an Ed25519 key, before its 32 bytes.
ED25519_SPKI = bytes.fromhex("302a300506032b6570032100")


def session_of(module, token):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    for slot in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(slot).label.strip() == token:
            return lib, lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    raise SystemExit(f"tokensign: no token {token!r} in {module}")


def find(session, kind, label, id_hex):
    template = [(PyKCS11.CKA_CLASS, kind)]
    if label:
        template.append((PyKCS11.CKA_LABEL, label))
    if id_hex:
        template.append((PyKCS11.CKA_ID, bytes.fromhex(id_hex)))
    found = session.findObjects(template)
    if not found:
        raise SystemExit(f"tokensign: no such key on the token (label {label!r}, id {id_hex!r})")
    return found[0]


def main():
    what = sys.argv[1]
    if what == "sign":
        module, token, label, id_hex, pin_file, image, out = sys.argv[2:9]
        _, session = session_of(module, token)
        with open(pin_file) as f:
            session.login(f.read().strip())
        key = find(session, PyKCS11.CKO_PRIVATE_KEY, label, id_hex)
        with open(image, "rb") as f:
            data = f.read()
        signature = bytes(session.sign(key, data, PyKCS11.Mechanism(PyKCS11.CKM_EDDSA, None)))
        session.logout()
        with open(out, "wb") as f:
            f.write(signature)
    elif what == "public":
        module, token, label, id_hex, out = sys.argv[2:7]
        _, session = session_of(module, token)
        key = find(session, PyKCS11.CKO_PUBLIC_KEY, label, id_hex)
        point = bytes(session.getAttributeValue(key, [PyKCS11.CKA_EC_POINT])[0])
        # Bare, or as a DER octet string (tokens differ).
        if len(point) == 34 and point[:2] == b"\x04\x20":
            point = point[2:]
        if len(point) != 32:
            raise SystemExit("tokensign: the key is not an Ed25519 key")
        with open(out, "wb") as f:
            f.write(ED25519_SPKI + point)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
