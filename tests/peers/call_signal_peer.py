"""A second, independent implementation of the call signal frames (PyNaCl and hashlib only),
driven over stdin/stdout with one JSON object per line, so the client's sealing and this one
check each other.

Requests:
  {"cmd": "seal", "secret": {...}, "sender": id, "sequence": n, "signal": value}
      -> {"frame": standard base64 of the sealed frame}
  {"cmd": "seal_text", ... as "seal" but "text": the exact signal text to frame}
  {"cmd": "open", "secret": {...}, "sender": id, "frame": base64}
      -> {"sequence": n, "signal": value, "text": the signal text} or {"error": text}
The secret is the call offer: "version", "call_id", "conversation_id", "key" (32 bytes in
standard base64 without padding).
"""
import base64
import hashlib
import json
import struct
import sys
import uuid

from nacl import bindings

NONCE_LABEL = b"quorvel-call-nonce-v1"


def key_bytes(secret):
    text = secret["key"]
    raw = base64.b64decode(text + "=" * (-len(text) % 4), validate=True)
    if len(raw) != 32:
        raise ValueError("call key must hold 32 bytes")
    return raw


def nonce(call_id, sender, sequence):
    digest = hashlib.sha256(NONCE_LABEL + uuid.UUID(call_id).bytes +
                            uuid.UUID(sender).bytes).digest()
    return digest[:16] + struct.pack(">Q", sequence)


def aad(secret, sender, sequence):
    # Members in this order, compact, as both sides bind them.
    return ('{"version":%d,"call_id":"%s","conversation_id":"%s","sender_device_id":"%s",'
            '"sequence":%d}' % (secret["version"], secret["call_id"], secret["conversation_id"],
                                sender, sequence)).encode()


def frame_text(text):
    body = text.encode("utf-8")
    plain = struct.pack("<H", len(body)) + body
    if len(body) % 2:
        plain += b"\0"
    return plain


def seal(secret, sender, sequence, plain):
    sealed = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
        plain, aad(secret, sender, sequence), nonce(secret["call_id"], sender, sequence),
        key_bytes(secret))
    return struct.pack(">Q", sequence) + sealed


def open_frame(secret, sender, frame):
    sequence = struct.unpack(">Q", frame[:8])[0]
    plain = bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        frame[8:], aad(secret, sender, sequence), nonce(secret["call_id"], sender, sequence),
        key_bytes(secret))
    if len(plain) < 2:
        raise ValueError("short plaintext")
    length = struct.unpack("<H", plain[:2])[0]
    if length > len(plain) - 2:
        raise ValueError("length prefix beyond the plaintext")
    if len(plain) % 2:
        raise ValueError("plaintext of odd length")
    text = plain[2:2 + length].decode("utf-8")
    return sequence, text


def handle(request):
    cmd = request["cmd"]
    secret = request["secret"]
    if cmd in ("seal", "seal_text"):
        if cmd == "seal":
            text = json.dumps(request["signal"], sort_keys=True, separators=(",", ":"),
                              ensure_ascii=False)
        else:
            text = request["text"]
        frame = seal(secret, request["sender"], request["sequence"], frame_text(text))
        return {"frame": base64.b64encode(frame).decode()}
    if cmd == "open":
        try:
            sequence, text = open_frame(secret, request["sender"],
                                        base64.b64decode(request["frame"], validate=True))
        except Exception as error:  # reported to the test
            return {"error": "%s: %s" % (type(error).__name__, error)}
        return {"sequence": sequence, "signal": json.loads(text), "text": text}
    raise KeyError("unknown command " + cmd)


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = handle(json.loads(line))
        except Exception as error:  # reported to the test, never fatal
            reply = {"error": "%s: %s" % (type(error).__name__, error)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
