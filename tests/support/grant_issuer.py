#!/usr/bin/env python3
"""Issues transfer grants the way the controller signs them, for tests of the worker's check.

Library use: `issue(payload_json_text, key)`, `grant(...)` for a payload. Command line: reads a
JSON list of requests from stdin, each {"payload": <text>, "key": <text>, "form": <form>}, and
prints one token per line. Forms: "plain" (what the controller sends), "padded" (base64 with "="),
"std_alphabet" ("+" and "/"), "sign_decoded" (MAC over the JSON rather than its base64 text),
"sig31"/"sig33" (signature cut or extended), "no_dot", "three_parts", "trailing_bits" (the
signature's last character with non-zero unused bits).
"""
import base64
import hashlib
import hmac
import json
import sys
import time

_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def mac(key: str, text: bytes) -> bytes:
    return hmac.new(key.encode(), text, hashlib.sha256).digest()


def grant(source, dest, kind="models", hf_repo=None, revision=None, expires_at=None, **extra):
    body = {"sourceNodeId": source, "destNodeId": dest, "kind": kind}
    if hf_repo is not None:
        body["hfRepo"] = hf_repo
    if revision is not None:
        body["revision"] = revision
    body["expiresAt"] = expires_at if expires_at is not None else int(time.time() * 1000) + 600_000
    body.update(extra)
    return json.dumps(body)


def issue(payload: str, key: str, form: str = "plain") -> str:
    raw = payload.encode()
    text = b64url(raw)
    sig = mac(key, text.encode())
    if form == "plain":
        return f"{text}.{b64url(sig)}"
    if form == "padded":
        return f"{text}.{base64.urlsafe_b64encode(sig).decode()}"
    if form == "std_alphabet":
        std = base64.b64encode(sig).decode().rstrip("=")
        return f"{text}.{std}"
    if form == "sign_decoded":
        return f"{text}.{b64url(mac(key, raw))}"
    if form == "sig31":
        return f"{text}.{b64url(sig[:31])}"
    if form == "sig33":
        return f"{text}.{b64url(sig + b'x')}"
    if form == "no_dot":
        return f"{text}{b64url(sig)}"
    if form == "three_parts":
        return f"{text}.{b64url(sig)}.{b64url(sig)}"
    if form == "trailing_bits":
        s = b64url(sig)  # 43 characters: the last carries 2 unused bits
        last = _ALPHABET.index(s[-1])
        return f"{text}.{s[:-1]}{_ALPHABET[last | 1]}"
    raise ValueError(f"unknown form {form}")


def main():
    for request in json.load(sys.stdin):
        print(issue(request["payload"], request["key"], request.get("form", "plain")))


if __name__ == "__main__":
    main()
