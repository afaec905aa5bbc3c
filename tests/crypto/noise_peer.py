#!/usr/bin/python3
"""An independent Noise peer for the handshake tests, on dissononce (its own
Noise_XX_25519_ChaChaPoly_SHA256) with hashlib and hmac. It speaks one JSON request per
line on stdin and answers one JSON line on stdout.

Besides plain Noise steps it plays the trusted device of a device link: it writes the
prologue and the issuer hello from their byte layouts, reads the new device's hello and
derives the link transcript and the eight words on its own, so agreement with the C++
side is real.
"""
import hashlib
import hmac
import json
import os
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.x25519.private import PrivateKey
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def labelled_hash(label, *objects):
    digest = hashlib.sha256()
    digest.update(struct.pack(">H", len(label)) + label)
    for obj in objects:
        digest.update(struct.pack(">I", len(obj)) + obj)
    return digest.digest()


def hkdf_sha256(salt, ikm, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


class Peer:
    def __init__(self):
        self.hs = None
        self.dh = X25519DH()
        self.send = None
        self.recv = None
        self.link = None

    def start(self, initiator, prologue, static_hex):
        self.hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), self.dh)
        if static_hex:
            s = self.dh.generate_keypair(PrivateKey(bytes.fromhex(static_hex)))
        else:
            s = self.dh.generate_keypair()
        self.initiator = initiator
        self.hs.initialize(XXHandshakePattern(), initiator, prologue, s=s)
        return s

    def finish(self, states):
        if states is not None:
            # The first cipher state carries initiator -> responder.
            self.send, self.recv = (states[0], states[1]) if self.initiator else (states[1], states[0])

    def write(self, payload):
        buf = bytearray()
        self.finish(self.hs.write_message(payload, buf))
        return bytes(buf)

    def read(self, message):
        payload = bytearray()
        self.finish(self.hs.read_message(message, payload))
        return bytes(payload)

    # ---- the trusted device of a device link ----

    def issuer_start(self, req):
        account = bytes.fromhex(req["account_id"])
        link = bytes.fromhex(req["link_id"])
        capability = bytes.fromhex(req["capability"])
        origin = req["origin"].encode()
        cap_hash = labelled_hash(b"ZELT1/capability-hash", account, link, capability)
        origin_hash = labelled_hash(b"ZELT1/origin", origin)
        tag = b"ZELT1/noise-prologue"
        prologue = struct.pack(">H", len(tag)) + tag + struct.pack(">H", 1) + link + cap_hash + origin_hash
        assert len(prologue) == 104
        self.start(False, prologue, None)
        self.read(bytes.fromhex(req["message1"]))
        hello_account = bytes.fromhex(req.get("hello_account_id", req["account_id"]))
        hello_link = bytes.fromhex(req.get("hello_link_id", req["link_id"]))
        hello_origin_hash = labelled_hash(b"ZELT1/origin", req.get("hello_origin", req["origin"]).encode())
        hello = bytes([req.get("hello_kind", 1)]) + struct.pack(">H", req.get("hello_version", 1))
        hello += hello_account + hello_link
        hello += bytes.fromhex(req["issuer_device_id"]) + bytes.fromhex(req["issuer_bundle_digest"])
        hello += struct.pack(">Q", req["trust_sequence"]) + bytes.fromhex(req["trust_head_hash"])
        hello += struct.pack(">Q", req["revocation_epoch"]) + hello_origin_hash
        hello += struct.pack(">Q", req["expires_at_ms"])
        assert len(hello) == 171
        self.link = {
            "account": account, "link": link, "cap_hash": cap_hash, "origin_hash": origin_hash,
            "issuer_device": bytes.fromhex(req["issuer_device_id"]),
            "issuer_digest": bytes.fromhex(req["issuer_bundle_digest"]),
            "sequence": req["trust_sequence"], "head": bytes.fromhex(req["trust_head_hash"]),
            "epoch": req["revocation_epoch"], "expires": req["expires_at_ms"],
        }
        return {"message2": self.write(hello).hex(), "prologue": prologue.hex()}

    def issuer_finish(self, req):
        hello = self.read(bytes.fromhex(req["message3"]))
        if len(hello) != 99:
            return {"error": "target hello has %d bytes" % len(hello)}
        link = self.link
        if hello[0] != 2 or hello[1:3] != b"\x00\x01" or hello[3:19] != link["link"] or hello[67:99] != link["origin_hash"]:
            return {"error": "target hello does not match the link"}
        target_device, target_digest = hello[19:35], hello[35:67]
        handshake_hash = self.hs.symmetricstate.get_handshake_hash()
        transcript = struct.pack(">H", 1) + link["account"] + link["link"] + link["cap_hash"]
        transcript += link["issuer_device"] + link["issuer_digest"] + target_device + target_digest
        transcript += handshake_hash + struct.pack(">Q", link["sequence"]) + link["head"]
        transcript += struct.pack(">Q", link["epoch"]) + link["origin_hash"] + struct.pack(">Q", link["expires"])
        assert len(transcript) == 282
        transcript_hash = labelled_hash(b"ZELT1/link-transcript", transcript)
        okm = int.from_bytes(hkdf_sha256(transcript_hash, handshake_hash, b"ZELT1/link-sas", 5), "big")
        words = [req["words"][(okm >> (35 - 5 * i)) & 31] for i in range(8)]
        return {
            "sas": "-".join(words[:4]) + " / " + "-".join(words[4:]),
            "target_device_id": target_device.hex(),
            "target_bundle_digest": target_digest.hex(),
            "handshake_hash": handshake_hash.hex(),
            "transcript": transcript.hex(),
        }


def handle(peer, req):
    op = req["op"]
    if op == "init":
        s = peer.start(req["role"] == "initiator", bytes.fromhex(req.get("prologue", "")), req.get("static"))
        return {"static_public": s.public.data.hex()}
    if op == "write":
        return {"message": peer.write(bytes.fromhex(req.get("payload", ""))).hex()}
    if op == "read":
        return {"payload": peer.read(bytes.fromhex(req["message"])).hex()}
    if op == "hash":
        return {"hash": peer.hs.symmetricstate.get_handshake_hash().hex(),
                "remote_static": peer.hs.rs.data.hex() if peer.hs.rs else ""}
    if op == "encrypt":
        return {"ciphertext": peer.send.encrypt_with_ad(b"", bytes.fromhex(req["plaintext"])).hex()}
    if op == "decrypt":
        return {"plaintext": peer.recv.decrypt_with_ad(b"", bytes.fromhex(req["ciphertext"])).hex()}
    if op == "issuer_start":
        return peer.issuer_start(req)
    if op == "issuer_finish":
        return peer.issuer_finish(req)
    return {"error": "unknown op " + op}


def main():
    peer = Peer()
    for line in sys.stdin:
        try:
            answer = handle(peer, json.loads(line))
        except Exception as exc:  # every failure is an answer, never a dead peer
            answer = {"error": "%s: %s" % (type(exc).__name__, exc)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
