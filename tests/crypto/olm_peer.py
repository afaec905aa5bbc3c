#!/usr/bin/python3
"""An independent device for the encryption tests, written on libolm's own Python
binding and PyNaCl. It speaks one JSON request per line on stdin and answers one
JSON line on stdout. It builds and checks the envelope, bound-content and
authenticated-data formats itself, so agreement with the C++ side is real. It also builds
and signs an account's next trust transition (add or revoke) from the byte layout, so that
a device it runs can join and leave an account's chain without the C++ trust code.
"""
import base64
import hashlib
import json
import os
import sys

import nacl.bindings as nb
import nacl.signing
import olm
from _libolm import ffi, lib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from zelt import (ADD, LABEL_TRANSITION_HASH, REVOKE, b64url, encode_transition,  # noqa: E402
                  labelled_hash, parse_transition, unb64url)


def b64_decode_any(text):
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Device:
    def __init__(self, device_id):
        self.device_id = device_id
        self.account = olm.Account()
        self.account.generate_fallback_key()
        self.fallback_key = list(self.account.fallback_key["curve25519"].values())[0]
        self.account.mark_keys_as_published()
        self.sessions = {}  # peer device id -> [Session], oldest first

    def keys(self):
        ids = self.account.identity_keys
        return {"device_id": self.device_id, "curve25519": ids["curve25519"],
                "ed25519": ids["ed25519"], "fallback_key": self.fallback_key}

    def seal(self, req):
        peer = req["recipient"]
        if peer["device_id"] not in self.sessions:
            self.sessions[peer["device_id"]] = [
                olm.OutboundSession(self.account, peer["curve25519"], peer["fallback_key"])]
        bound = compact({
            "version": 1,
            "conversation_id": req["conversation_id"],
            "sender_device_id": self.device_id,
            "recipient_device_id": peer["device_id"],
            "client_event_id": req["client_event_id"],
            "content_kind": req["content_kind"],
            "body": list(bytes.fromhex(req["body_hex"])),
        })
        message = self.sessions[peer["device_id"]][-1].encrypt(bound)
        envelope = compact({
            "version": 1,
            "sender_device_id": self.device_id,
            "sender_curve25519": self.account.identity_keys["curve25519"],
            "recipient_device_id": peer["device_id"],
            "recipient_curve25519": peer["curve25519"],
            "olm_message": {"type": message.message_type, "body": message.ciphertext},
        })
        return {"envelope": envelope, "type": message.message_type}

    def open(self, req):
        sender = req["sender"]
        env = json.loads(req["envelope"])
        if (env["version"] != 1 or env["sender_device_id"] != sender["device_id"]
                or env["recipient_device_id"] != self.device_id
                or env["sender_curve25519"] != sender["curve25519"]
                or env["recipient_curve25519"] != self.account.identity_keys["curve25519"]):
            return {"error": "binding"}
        kind = env["olm_message"]["type"]
        body = env["olm_message"]["body"]
        msg = olm.OlmPreKeyMessage(body) if kind == 0 else olm.OlmMessage(body)
        plain = None
        for session in reversed(self.sessions.get(sender["device_id"], [])):
            try:
                plain = session.decrypt(msg)
                break
            except olm.OlmSessionError:
                continue
        if plain is None:
            if kind != 0:
                return {"error": "no session"}
            session = olm.InboundSession(self.account, msg, env["sender_curve25519"])
            plain = session.decrypt(msg)
            self.sessions.setdefault(sender["device_id"], []).append(session)
        bound = json.loads(plain)
        if (bound["version"] != 1 or bound["conversation_id"] != req["conversation_id"]
                or bound["client_event_id"] != req["client_event_id"]
                or bound["sender_device_id"] != sender["device_id"]
                or bound["recipient_device_id"] != self.device_id):
            return {"error": "content binding"}
        return {"content_kind": bound["content_kind"], "body_hex": bytes(bound["body"]).hex(),
                "type": kind}


def unpickle_account(req):
    """Reads an account pickle with a binary key through libolm's C interface."""
    key = bytes.fromhex(req["key_hex"])
    pickle = req["pickle"].encode()
    account = lib.olm_account(ffi.new("uint8_t[]", lib.olm_account_size()))
    buf = ffi.new("char[]", pickle)
    ret = lib.olm_unpickle_account(account, ffi.from_buffer(key), len(key), buf, len(pickle))
    if ret == lib.olm_error():
        return {"error": ffi.string(lib.olm_account_last_error(account)).decode()}
    out = ffi.new("char[]", lib.olm_account_identity_keys_length(account))
    n = lib.olm_account_identity_keys(account, out, len(out))
    return {"identity_keys": json.loads(ffi.buffer(out, n)[:].decode())}


def account_sign(account, raw):
    """Ed25519 signature of `raw` by a libolm account (a C pointer), as 64 bytes."""
    out = ffi.new("char[]", lib.olm_account_signature_length(account))
    n = lib.olm_account_sign(account, ffi.from_buffer(raw), len(raw), out, len(out))
    if n == lib.olm_error():
        raise ValueError(ffi.string(lib.olm_account_last_error(account)).decode())
    return b64_decode_any(ffi.buffer(out, n)[:].decode())


def pickled_account(pickle, key_hex):
    key = bytes.fromhex(key_hex)
    data = pickle.encode()
    account = lib.olm_account(ffi.new("uint8_t[]", lib.olm_account_size()))
    ret = lib.olm_unpickle_account(account, ffi.from_buffer(key), len(key),
                                   ffi.new("char[]", data), len(data))
    if ret == lib.olm_error():
        raise ValueError(ffi.string(lib.olm_account_last_error(account)).decode())
    return account


def trust_step(devices, req):
    """The next transition of an account's chain (given as its wire elements), built and
    signed here: an add or a revoke whose actor signs either as one of this process's
    devices or with an account pickle handed over by the test."""
    chain = [(unb64url(e["signed_bytes"], 279), unb64url(e["signature"], 64))
             for e in req["chain"]]
    if not chain or any(raw is None or sig is None for raw, sig in chain):
        return {"error": "chain"}
    parent_raw, parent_sig = chain[-1]
    parent = parse_transition(parent_raw)
    action = {"add": ADD, "revoke": REVOKE}[req["action"]]
    actor, subject = req["actor"], req["subject"]
    t = {"action": action, "account": uuid_bytes(req["account_id"]),
         "sequence": parent["sequence"] + 1,
         "parent": labelled_hash(LABEL_TRANSITION_HASH, parent_raw, parent_sig),
         "epoch": parent["epoch"] + (1 if action == REVOKE else 0),
         "actor_id": uuid_bytes(actor["device_id"]),
         "actor_key": unb64url(actor["signing_key"], 32),
         "subject_id": uuid_bytes(subject["device_id"]),
         "subject_key": unb64url(subject["signing_key"], 32),
         "subject_olm": unb64url(subject["olm_key"], 32),
         "commitment": os.urandom(32) if action == ADD else bytes(32), "nonce": os.urandom(16),
         "created": req["created_ms"], "state": req.get("state_code", 0)}
    raw = encode_transition(t)
    signer = req["signer"]
    if "device" in signer:
        account = devices[signer["device"]].account._account
    else:
        account = pickled_account(signer["pickle"], signer["key_hex"])
    signature = account_sign(account, raw)
    # The actor key named in the transition must be the one that signed it.
    nacl.signing.VerifyKey(t["actor_key"]).verify(raw, signature)
    return {"signed_bytes": b64url(raw), "signature": b64url(signature)}


def uuid_bytes(text):
    return bytes.fromhex(text.replace("-", ""))


def open_blob(key, nonce, aad, blob):
    try:
        return nb.crypto_aead_xchacha20poly1305_ietf_decrypt(blob, aad, nonce, key)
    except Exception:
        return None


def open_attachment(req):
    rec = json.loads(req["record"])
    blob = bytes.fromhex(req["blob_hex"])
    if hashlib.sha256(blob).hexdigest() != rec["ciphertext_sha256"]:
        return {"error": "digest"}
    aad = compact([1, rec["conversation_id"], rec["client_event_id"], rec["file_name"],
                   rec["mime"], rec["plaintext_size"]]).encode()
    plain = open_blob(base64.b64decode(rec["key"] + "="), base64.b64decode(rec["nonce"]), aad,
                      blob)
    return {"error": "auth"} if plain is None else {"plain_hex": plain.hex()}


def open_voice_note(req):
    rec = json.loads(req["record"])
    blob = bytes.fromhex(req["blob_hex"])
    aad = compact({"version": 1, "conversation_id": rec["conversation_id"],
                   "client_event_id": rec["client_event_id"], "mime": rec["mime"],
                   "duration_ms": rec["duration_ms"],
                   "plaintext_size": rec["plaintext_size"]}).encode()
    plain = open_blob(base64.b64decode(rec["key"] + "="), base64.b64decode(rec["nonce"]), aad,
                      blob)
    return {"error": "auth"} if plain is None else {"plain_hex": plain.hex()}


def frame_nonce(call_id, sender, seq_bytes):
    digest = hashlib.sha256(b"quorvel-call-nonce-v1" + uuid_bytes(call_id) +
                            uuid_bytes(sender)).digest()
    return digest[:16] + seq_bytes


def frame_aad(version, secret, sender, seq):
    return compact({"version": version, "call_id": secret["call_id"],
                    "conversation_id": secret["conversation_id"],
                    "sender_device_id": sender, "sequence": seq}).encode()


def open_call_frame(req):
    secret = req["secret"]
    frame = bytes.fromhex(req["frame_hex"])
    seq = int.from_bytes(frame[:8], "big")
    key = b64_decode_any(secret["key"])
    plain = open_blob(key, frame_nonce(secret["call_id"], req["sender"], frame[:8]),
                      frame_aad(1, secret, req["sender"], seq), frame[8:])
    return {"error": "auth"} if plain is None else {"sequence": seq, "plain_hex": plain.hex()}


def seal_call_frame(req):
    secret = req["secret"]
    seq = req["sequence"]
    seq_bytes = seq.to_bytes(8, "big")
    key = b64_decode_any(secret["key"])
    ct = nb.crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes.fromhex(req["plain_hex"]), frame_aad(secret["version"], secret, req["sender"], seq),
        frame_nonce(secret["call_id"], req["sender"], seq_bytes), key)
    return {"frame_hex": (seq_bytes + ct).hex()}


def main():
    devices = {}
    for line in sys.stdin:
        req = json.loads(line)
        cmd = req["cmd"]
        try:
            if cmd == "new_device":
                devices[req["device_id"]] = Device(req["device_id"])
                out = devices[req["device_id"]].keys()
            elif cmd == "seal":
                out = devices[req["device"]].seal(req)
            elif cmd == "open":
                out = devices[req["device"]].open(req)
            elif cmd == "forget_sessions":
                devices[req["device"]].sessions.pop(req["peer"], None)
                out = {}
            elif cmd == "session_count":
                out = {"count": len(devices[req["device"]].sessions.get(req["peer"], []))}
            elif cmd == "unpickle_account":
                out = unpickle_account(req)
            elif cmd == "trust_step":
                out = trust_step(devices, req)
            elif cmd == "open_attachment":
                out = open_attachment(req)
            elif cmd == "open_voice_note":
                out = open_voice_note(req)
            elif cmd == "open_call_frame":
                out = open_call_frame(req)
            elif cmd == "seal_call_frame":
                out = seal_call_frame(req)
            else:
                out = {"error": "unknown command " + cmd}
        except Exception as exc:  # reported to the test, which fails on it
            out = {"error": "%s: %s" % (type(exc).__name__, exc)}
        sys.stdout.write(compact(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
