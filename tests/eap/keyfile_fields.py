#!/usr/bin/env python3
"""Compares fields of a NetworkManager keyfile with the bytes expected.

Usage: keyfile_fields.py KEYFILE SECTION.KEY=EXPECTED...

EXPECTED is the value as hexadecimal bytes, or @PATH for the bytes of a
file. Values are read as NetworkManager reads them: the keyfile escapes
\\s \\n \\t \\r \\\\, a "file://" prefix on certificate and key paths, and
the SSID either as a string (with \\; for ';') or as a list of byte values.
Prints one line per field and exits 1 when one differs or is missing.
"""
import re
import sys

ESCAPES = {"s": b" ", "n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\"}
FILE_VALUES = {"802-1x.client-cert", "802-1x.private-key"}


def unescape(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i:i + 1]
        if c == b"\\" and i + 1 < len(raw):
            nxt = raw[i + 1:i + 2].decode("latin-1")
            out += ESCAPES.get(nxt, b"\\" + raw[i + 1:i + 2])
            i += 2
        else:
            out += c
            i += 1
    return bytes(out)


def read_keyfile(path):
    fields = {}
    section = None
    with open(path, "rb") as keyfile:
        for line in keyfile.read().split(b"\n"):
            if not line or line.startswith(b"#"):
                continue
            if line.startswith(b"[") and line.endswith(b"]"):
                section = line[1:-1].decode()
                continue
            key, _, value = line.partition(b"=")
            fields[f"{section}.{key.decode()}"] = value
    return fields


def value_of(name, raw):
    text = unescape(raw)
    if name in FILE_VALUES and text.startswith(b"file://"):
        return text[len(b"file://"):]
    if name == "wifi.ssid":
        if re.fullmatch(rb"(\d+;)+", raw):
            return bytes(int(n) for n in raw.split(b";")[:-1])
        return text.replace(b"\\;", b";")
    return text


def main():
    fields = read_keyfile(sys.argv[1])
    bad = 0
    for expectation in sys.argv[2:]:
        name, _, expected = expectation.partition("=")
        if expected.startswith("@"):
            with open(expected[1:], "rb") as source:
                want = source.read()
        else:
            want = bytes.fromhex(expected)
        if name not in fields:
            print(f"  {name}: missing")
            bad += 1
            continue
        got = value_of(name, fields[name])
        if got != want:
            print(f"  {name}: {got!r}, expected {want!r}")
            bad += 1
    sys.exit(1 if bad else 0)


main()
