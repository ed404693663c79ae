#!/usr/bin/env python3
"""An independent release signer for the update manifest tests.

Reads a JSON request file: {"seed": hex of a 32-byte Ed25519 seed,
"bodies": [hex of manifest bytes, ...]}. Prints {"key": base64 public key,
"rows": [...]}, one row per body:
  "detached": base64 signature over b"tarnwell-update-v1\\n" + body;
  "canonical": hex of the canonical body (the top-level "signatures" removed)
               or null when the body is not a JSON object;
  "embedded": base64 signature over b"tarnwell-update-body-v2\\n" +
              canonical, or null.
Exit status 2 when python3-cryptography is missing.
"""
import base64
import json
import math
import sys
from decimal import Decimal

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization
except ImportError:
    sys.exit(2)

I64_MIN = -(1 << 63)
U64_MAX = (1 << 64) - 1


def write_float(f):
    """Shortest round-trip digits; plain notation while the decimal point lies
    within 16 digits of the first one (a whole value keeps ".0"), else
    d.ddde<exp> with no "+" and no leading zeros in the exponent."""
    if math.isnan(f) or math.isinf(f):
        return "null"
    if f == 0:
        return "-0.0" if math.copysign(1.0, f) < 0 else "0.0"
    sign = "-" if f < 0 else ""
    _, digit_tuple, exp = Decimal(repr(abs(f))).as_tuple()
    digits = "".join(str(d) for d in digit_tuple)
    while len(digits) > 1 and digits.endswith("0"):
        digits = digits[:-1]
        exp += 1
    stripped = digits.lstrip("0")
    digits = stripped or "0"
    n = len(digits)
    point = n + exp  # digits before the decimal point
    if exp >= 0 and point <= 16:
        return sign + digits + "0" * exp + ".0"
    if 0 < point <= 16:
        return sign + digits[:point] + "." + digits[point:]
    if -5 < point <= 0:
        return sign + "0." + "0" * (-point) + digits
    mantissa = digits[0] + ("." + digits[1:] if n > 1 else "")
    return sign + mantissa + "e" + str(point - 1)


def canonical(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        if v < I64_MIN or v > U64_MAX:
            return write_float(float(v))
        return str(v)
    if isinstance(v, float):
        return write_float(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v.keys(), key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v[k]) for k in keys) + "}"
    raise TypeError(type(v))


def main():
    with open(sys.argv[1], "rb") as f:
        request = json.load(f)
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(request["seed"]))
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    rows = []
    for body_hex in request["bodies"]:
        body = bytes.fromhex(body_hex)
        row = {"detached": base64.b64encode(key.sign(b"tarnwell-update-v1\n" + body)).decode(),
               "canonical": None, "embedded": None}
        try:
            # "-0" is read as the float -0.0, as the daemon's JSON reader does.
            value = json.loads(body.decode("utf-8"), parse_int=lambda t: -0.0 if t == "-0" else int(t))
        except ValueError:
            value = None
        if isinstance(value, dict):
            value.pop("signatures", None)
            text = canonical(value).encode("utf-8")
            row["canonical"] = text.hex()
            row["embedded"] = base64.b64encode(key.sign(b"tarnwell-update-body-v2\n" + text)).decode()
        rows.append(row)
    json.dump({"key": base64.b64encode(public).decode(), "rows": rows}, sys.stdout)


if __name__ == "__main__":
    main()
