"""The ZELT1 byte forms written in Python from the byte layout alone (hashlib), so that the
client's trust code and these test peers check each other.
"""
import base64
import hashlib
import re
import struct

GENESIS, ADD, REVOKE = 1, 2, 3
TRANSITION_SIZE = 279
DOMAIN_TAG = b"ZELT1/transition"
LABEL_TRANSITION_HASH = b"ZELT1/transition-hash"
LABEL_DEVICE_FINGERPRINT = b"ZELT1/device-fingerprint"


def labelled_hash(label, *objects):
    digest = hashlib.sha256()
    digest.update(struct.pack(">H", len(label)) + label)
    for obj in objects:
        digest.update(struct.pack(">I", len(obj)) + obj)
    return digest.digest()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text, size=None):
    """Strict unpadded base64url (of exactly `size` bytes when given), or None."""
    if not isinstance(text, str) or re.fullmatch(r"[A-Za-z0-9_-]*", text) is None:
        return None
    try:
        data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError:
        return None
    if (size is not None and len(data) != size) or b64url(data) != text:
        return None
    return data


def encode_transition(t):
    out = struct.pack(">H", len(DOMAIN_TAG)) + DOMAIN_TAG + b"ZELT" + struct.pack(">H", 1)
    out += bytes([t["action"], 0]) + t["account"] + struct.pack(">Q", t["sequence"])
    out += t["parent"] + struct.pack(">Q", t["epoch"])
    out += t["actor_id"] + t["actor_key"]
    out += t["subject_id"] + t["subject_key"] + t["subject_olm"]
    out += struct.pack(">I", t.get("key_version", 1)) + t["commitment"] + t["nonce"]
    out += struct.pack(">Q", t["created"]) + bytes([t["state"]])
    assert len(out) == TRANSITION_SIZE
    return out


def parse_transition(raw):
    """The fields of a 279-byte transition, or None when its framing is wrong."""
    if len(raw) != TRANSITION_SIZE:
        return None
    if raw[:24] != struct.pack(">H", 16) + DOMAIN_TAG + b"ZELT" + struct.pack(">H", 1):
        return None
    if raw[24] not in (GENESIS, ADD, REVOKE) or raw[25] != 0 or raw[278] > 4:
        return None
    return {
        "action": raw[24],
        "account": raw[26:42],
        "sequence": struct.unpack(">Q", raw[42:50])[0],
        "parent": raw[50:82],
        "epoch": struct.unpack(">Q", raw[82:90])[0],
        "actor_id": raw[90:106],
        "actor_key": raw[106:138],
        "subject_id": raw[138:154],
        "subject_key": raw[154:186],
        "subject_olm": raw[186:218],
        "key_version": struct.unpack(">I", raw[218:222])[0],
        "commitment": raw[222:254],
        "nonce": raw[254:270],
        "created": struct.unpack(">Q", raw[270:278])[0],
        "state": raw[278],
    }
