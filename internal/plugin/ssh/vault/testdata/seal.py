#!/usr/bin/env python3
"""An independent reader and writer of sealed files, for tests: scrypt (N=32768, r=8, p=1)
of the passphrase and the 16-byte salt after the magic line, then AES-256-GCM with the next
12 bytes as the nonce over the rest.

  seal.py open MAGIC PASSPHRASE FILE     prints the payload as hex, or "wrong" on failure
  seal.py seal MAGIC PASSPHRASE HEX OUT  writes a sealed file of the payload
MAGIC is given without its line feed."""

import hashlib
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def key(passphrase, salt):
    return hashlib.scrypt(passphrase, salt=salt, n=32768, r=8, p=1, maxmem=64 << 20, dklen=32)


def main():
    op, magic, passphrase = sys.argv[1], sys.argv[2].encode() + b"\n", sys.argv[3].encode()
    if op == "open":
        data = open(sys.argv[4], "rb").read()
        if not data.startswith(magic):
            print("header")
            return
        rest = data[len(magic):]
        try:
            payload = AESGCM(key(passphrase, rest[:16])).decrypt(rest[16:28], rest[28:], None)
        except InvalidTag:
            print("wrong")
            return
        print(payload.hex())
    else:
        salt, nonce = os.urandom(16), os.urandom(12)
        sealed = AESGCM(key(passphrase, salt)).encrypt(nonce, bytes.fromhex(sys.argv[4]), None)
        with open(sys.argv[5], "wb") as f:
            f.write(magic + salt + nonce + sealed)


main()
