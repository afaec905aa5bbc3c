#!/usr/bin/python3
"""Independent peer for the trust chain format, written from the byte layout alone.

make           print a signed chain of several transitions and what a verifier must
               conclude from it, one record per line
check FILE     read transitions (wire texts) written by the client, verify every
               signature, parent link and hash, and print the head
"""
import hashlib
import os
import sys

import nacl.signing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from zelt import (ADD, GENESIS, REVOKE, b64url, labelled_hash, parse_transition,  # noqa: E402
                  unb64url)
from zelt import LABEL_DEVICE_FINGERPRINT as LABEL_FP  # noqa: E402
from zelt import LABEL_TRANSITION_HASH as LABEL_HASH  # noqa: E402
from zelt import encode_transition as encode  # noqa: E402


def decode(raw):
    t = parse_transition(raw)
    assert t is not None, "transition framing"
    return t


class Device:
    def __init__(self, n):
        self.id = bytes([0x20] + [0] * 14 + [n])
        self.sk = nacl.signing.SigningKey(hashlib.sha256(b"peer device %d" % n).digest())
        self.key = bytes(self.sk.verify_key)
        self.olm = hashlib.sha256(b"peer olm %d" % n).digest()

    def fingerprint(self):
        return labelled_hash(LABEL_FP, self.key, self.olm)


def make():
    account = bytes([0x3C] * 15 + [7])
    a, b, c, d = (Device(n) for n in range(1, 5))
    # genesis a; a adds b; a revokes b; a adds c; a revokes itself; c adds d
    steps = [(GENESIS, a, a), (ADD, a, b), (REVOKE, a, b), (ADD, a, c), (REVOKE, a, a),
             (ADD, c, d)]
    parent, epoch, created = bytes(32), 0, 1_700_000_000_000
    for seq, (action, actor, subject) in enumerate(steps, start=1):
        if action == REVOKE:
            epoch += 1
        t = {
            "action": action, "account": account, "sequence": seq, "parent": parent,
            "epoch": epoch, "actor_id": actor.id, "actor_key": actor.key,
            "subject_id": subject.id, "subject_key": subject.key, "subject_olm": subject.olm,
            "commitment": hashlib.sha256(b"commit %d" % seq).digest() if action == ADD
            else bytes(32),
            "nonce": hashlib.sha256(b"nonce %d" % seq).digest()[:16],
            "created": created + seq,
            "state": 0 if action != REVOKE else (2 if actor is subject else 1),
        }
        body = encode(t)
        sig = actor.sk.sign(body).signature
        parent = labelled_hash(LABEL_HASH, body, sig)
        print("element", b64url(body), b64url(sig), parent.hex())
    print("checkpoint", account.hex(), len(steps), parent.hex(), epoch)
    for dev, state in ((a, "revoked"), (b, "revoked"), (c, "active"), (d, "active")):
        print("device", dev.id.hex(), dev.key.hex(), dev.olm.hex(), state)
    for fp in sorted([a.fingerprint(), b.fingerprint()]):
        print("revoked", fp.hex())


def check(path):
    parent, epoch, seq = bytes(32), 0, 0
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    for body_text, sig_text in lines:
        body, sig = unb64url(body_text), unb64url(sig_text)
        assert b64url(body) == body_text and b64url(sig) == sig_text, "non-canonical text"
        t = decode(body)
        nacl.signing.VerifyKey(t["actor_key"]).verify(body, sig)
        seq += 1
        if t["action"] == REVOKE:
            epoch += 1
        assert t["sequence"] == seq, "sequence"
        assert t["parent"] == parent, "parent hash"
        assert t["epoch"] == epoch, "epoch"
        assert t["key_version"] == 1, "key version"
        parent = labelled_hash(LABEL_HASH, body, sig)
    print("head", seq, parent.hex(), epoch)


if __name__ == "__main__":
    if sys.argv[1:] == ["make"]:
        make()
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    else:
        sys.exit(__doc__)
