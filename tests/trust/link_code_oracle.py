#!/usr/bin/python3
"""Writes manual link codes from their byte layout alone, as an oracle for the C++ code.

Usage: link_code_oracle.py SEED COUNT
Prints COUNT lines "origin account_hex link_hex capability_hex code" for random values
drawn from SEED. The Base32 text is computed from the whole code as one big integer, not
bit by bit, so it shares no structure with the client's encoder.
"""
import random
import struct
import sys

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def crockford(data):
    count = -(-len(data) * 8 // 5)  # ceil(8n / 5) symbols
    value = int.from_bytes(data, "big") << (count * 5 - len(data) * 8)
    return "".join(ALPHABET[(value >> (5 * (count - 1 - i))) & 31] for i in range(count))


def code(origin, account, link, capability):
    raw = origin.encode()
    data = struct.pack(">HH", 1, len(raw)) + raw + account + link + capability
    text = crockford(data)
    return "ZE1-" + "-".join(text[i:i + 4] for i in range(0, len(text), 4))


def random_origin(rng):
    labels = []
    for _ in range(rng.randint(1, 4)):
        size = rng.randint(1, 12)
        inner = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(size))
        labels.append(rng.choice("abcxyz0189") + inner[1:-1] + rng.choice("abcxyz0189") if size > 1
                      else rng.choice("abcdefghijklmnopqrstuvwxyz0123456789"))
    origin = "https://" + ".".join(labels)
    if rng.random() < 0.5:
        port = rng.randint(1, 65535)
        if port != 443:
            origin += ":%d" % port
    return origin


def main():
    rng = random.Random(int(sys.argv[1]))
    for _ in range(int(sys.argv[2])):
        origin = random_origin(rng)
        account, link = rng.randbytes(16), rng.randbytes(16)
        capability = rng.randbytes(32)
        print(origin, account.hex(), link.hex(), capability.hex(), code(origin, account, link, capability))


if __name__ == "__main__":
    main()
