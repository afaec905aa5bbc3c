"""Account trust chains, device lists and delivery rosters of the loopback test server.

Written from the byte layouts alone (hashlib and PyNaCl), so that the client's trust code
and this one check each other: chains built here must verify in the client, and a
genesis posted by the client is parsed and its signature verified here before it is
accepted.

Endpoints:
    GET  /v2/account/trust?after_sequence=N   TrustResponse (transitions after N)
    GET  /v2/account/devices                  DevicesResponse
    POST /v2/account/trust/genesis            verifies the genesis, answers Response
    GET  /v2/conversations/{id}/delivery-roster

Control commands (ops starting with "trust_"):
    trust_chain_build {user_id, steps}   append transitions signed by server-held devices;
        a step is {"action": "genesis"|"add"|"revoke", "actor": label,
                   "subject": label | "subject_device": {device_id, signing_key, olm_key},
                   "state_code": n, "name": text, "platform": text}
        (keys as unpadded base64url); answers {"sequence", "head_hash", "devices"}
        a step may also be acted by a device whose key the server does not hold:
    trust_transition_draft {user_id, step}   with "actor_device": {device_id, signing_key};
        answers {"signed_bytes"}, the transition that would follow the chain's head now
    trust_transition_append {user_id, signature}   appends the draft with its signature
        (verified under the actor key, and only onto the head it was drafted for); answers
        as trust_chain_build
    trust_transition_submit {user_id, signed_bytes, signature, name, platform}   appends an
        add or revoke built and signed entirely elsewhere, after the checks the service makes
        of any transition it accepts (see check_submitted); answers as trust_chain_build
    trust_chain_reset {user_id}          forget the account's chain (a later build forks it)
    trust_device_keys {device_id, signing_key, olm_key, fallback_key}
    trust_view {device_id, after_sequence}   the TrustResponse and DevicesResponse
                                             the device would get now
    trust_delivery_view {device_id, conversation_id}   the delivery roster it would get
    trust_state {user_id}                the chain as wire texts and the genesis bodies posted
Tampered answers are served through the generic set_route command.
"""

import base64
import os
import re
import struct
import sys
import uuid

import nacl.bindings
import nacl.exceptions
import nacl.signing
from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from zelt import (ADD, GENESIS, LABEL_TRANSITION_HASH, REVOKE,  # noqa: E402
                  TRANSITION_SIZE, b64url, encode_transition, labelled_hash,
                  parse_transition, unb64url)


def transition_hash(raw, signature):
    return labelled_hash(LABEL_TRANSITION_HASH, raw, signature)


def key_bundle(device_id, signing_key, olm_key, fallback_key):
    return struct.pack(">H", 1) + device_id + signing_key + olm_key + fallback_key


# ---------------------------------------------------------------- state


class TrustState:
    def __init__(self):
        self.chains = {}        # user_id -> [(raw, signature)]
        self.genesis_posts = {}  # user_id -> [body]
        self.server_devices = {}  # label -> {"id", "sk", "olm", "fallback"}
        self.keys = {}          # device_id text -> {"signing", "olm", "fallback"}
        self.meta = {}          # device_id text -> {"name", "platform", "added_at_ms"}
        self.drafts = {}        # user_id -> (step, raw) awaiting a signature made elsewhere


TRUST = TrustState()
SERVER = None  # the main server module, set by add_routes


def server_device(label):
    device = TRUST.server_devices.get(label)
    if device is None:
        sk = nacl.signing.SigningKey.generate()
        device = {"id": uuid.uuid4().bytes, "sk": sk, "olm": os.urandom(32),
                  "fallback": os.urandom(32)}
        TRUST.server_devices[label] = device
        TRUST.keys[str(uuid.UUID(bytes=device["id"]))] = {
            "signing": bytes(sk.verify_key), "olm": device["olm"], "fallback": device["fallback"]}
    return device


def replay(chain):
    """Devices of a chain in admission order: id text -> {signing, olm, state, added}."""
    devices = {}
    for raw, _ in chain:
        t = parse_transition(raw)
        subject = str(uuid.UUID(bytes=t["subject_id"]))
        if t["action"] in (GENESIS, ADD):
            devices[subject] = {"signing": t["subject_key"], "olm": t["subject_olm"],
                                "state": "active", "added": t["created"]}
        elif subject in devices:
            devices[subject]["state"] = "revoked"
    return devices


def head_of(chain):
    if not chain:
        return {"sequence": 0, "head_hash": b64url(bytes(32)), "revocation_epoch": 0}
    raw, signature = chain[-1]
    t = parse_transition(raw)
    return {"sequence": t["sequence"], "head_hash": b64url(transition_hash(raw, signature)),
            "revocation_epoch": t["epoch"]}


def user_of(device_id):
    return SERVER.STATE.devices[device_id]["user_id"]


# ---------------------------------------------------------------- uploaded key bundles

BUNDLE_FIELDS = ("version", "device_id", "curve25519", "ed25519", "fallback_key", "signature")
_UUID_HYPHENATED = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}"
                              r"-[0-9a-fA-F]{12}")


def read_uuid(text):
    """A UUID text in one of the four layouts a record may carry, as 36 lower-case
    characters; None for anything else."""
    if not isinstance(text, str):
        return None
    if len(text) == 45 and text.startswith("urn:uuid:"):
        text = text[9:]
    elif len(text) == 38 and text[0] == "{" and text[-1] == "}":
        text = text[1:-1]
    if (len(text) == 36 and _UUID_HYPHENATED.fullmatch(text)) or \
            (len(text) == 32 and re.fullmatch(r"[0-9a-fA-F]{32}", text)):
        return str(uuid.UUID(text.replace("-", "")))
    return None


def std_b64(text, size):
    """Standard base64 of exactly `size` bytes, padding optional, no stray bits; or None."""
    if not isinstance(text, str) or re.fullmatch(r"[A-Za-z0-9+/]*={0,2}", text) is None:
        return None
    body = text.rstrip("=")
    if body != text and len(text) % 4 != 0:
        return None
    try:
        data = base64.b64decode(body + "=" * (-len(body) % 4), validate=True)
    except ValueError:
        return None
    if len(data) != size or base64.b64encode(data).decode().rstrip("=") != body:
        return None
    return data


def read_key_bundle(raw):
    """The six fields of a DeviceKeyBundle JSON text (object or array form); raises
    ValueError with the reason when it does not read."""
    value = SERVER.strict_json(raw)
    if isinstance(value, list):
        if len(value) < len(BUNDLE_FIELDS):
            raise ValueError("invalid length %d, expected struct DeviceKeyBundle with 6 elements"
                             % len(value))
        if len(value) > len(BUNDLE_FIELDS):
            raise ValueError("trailing characters")
        fields = dict(zip(BUNDLE_FIELDS, value))
    elif isinstance(value, dict):
        for name in BUNDLE_FIELDS:
            if name not in value:
                raise ValueError("missing field `%s`" % name)
        fields = {name: value[name] for name in BUNDLE_FIELDS}
    else:
        raise ValueError("invalid type, expected struct DeviceKeyBundle")
    if type(fields["version"]) is not int or not 0 <= fields["version"] <= 255:
        raise ValueError("invalid type for `version`, expected u8")
    for name in BUNDLE_FIELDS[1:]:
        if not isinstance(fields[name], str):
            raise ValueError("invalid type for `%s`, expected a string" % name)
    return fields


def verify_uploaded_bundle(raw, device_id):
    """None when `raw` is a key bundle of `device_id` whose signature holds, else the
    reason, checked in the order the client checks a bundle."""
    try:
        bundle = read_key_bundle(raw)
    except (UnicodeDecodeError, ValueError) as error:
        return "decode device key bundle: %s" % error
    if bundle["version"] != 1 or read_uuid(bundle["device_id"]) != device_id:
        return "device key bundle binding mismatch"
    if std_b64(bundle["curve25519"], 32) is None:
        return "invalid Curve25519 identity key"
    if std_b64(bundle["fallback_key"], 32) is None:
        return "invalid Curve25519 fallback key"
    signing = std_b64(bundle["ed25519"], 32)
    if signing is None or not nacl.bindings.crypto_core_ed25519_is_valid_point(signing):
        return "invalid Ed25519 identity key"
    signature = std_b64(bundle["signature"], 64)
    if signature is None:
        return "invalid bundle signature"
    # The signature covers the compact unsigned bundle with the key texts as they stand.
    unsigned = '{"version":1,"device_id":"%s","curve25519":"%s","ed25519":"%s",' \
        '"fallback_key":"%s"}' % (device_id, bundle["curve25519"], bundle["ed25519"],
                                  bundle["fallback_key"])
    try:
        nacl.signing.VerifyKey(signing).verify(unsigned.encode(), signature)
    except nacl.exceptions.BadSignatureError:
        return "device key bundle signature verification failed"
    return None


def device_keys(device_id):
    """Keys of a device: set explicitly, from the chain, or from its uploaded bundle (which
    was verified when it was uploaded)."""
    keys = dict(TRUST.keys.get(device_id, {}))
    uploaded = SERVER.STATE.devices.get(device_id, {}).get("key_bundle")
    if uploaded and not all(k in keys for k in ("signing", "olm", "fallback")):
        bundle = read_key_bundle(bytes(uploaded))
        keys.setdefault("signing", std_b64(bundle["ed25519"], 32))
        keys.setdefault("olm", std_b64(bundle["curve25519"], 32))
        keys.setdefault("fallback", std_b64(bundle["fallback_key"], 32))
    return keys


# ---------------------------------------------------------------- roster boundaries of a send


def deliverable_under(account_id, device_id):
    """Whether the account's delivery roster lists the device: an active device of its
    chain, or, for an account without a chain, one of its own devices."""
    chain = TRUST.chains.get(account_id)
    if chain:
        return replay(chain).get(device_id, {}).get("state") == "active"
    device = SERVER.STATE.devices.get(device_id)
    return device is not None and device["user_id"] == account_id


def roster_refusal(boundaries, recipients):
    """None when every roster boundary of a send (account id -> boundary) is the current
    trust head of its account and every recipient is a device the rosters cover; else
    the error code and message of the refusal."""
    for account_id, boundary in boundaries.items():
        if account_id not in SERVER.STATE.accounts and account_id not in TRUST.chains:
            return "unknown_account", "account %s is unknown" % account_id
        head = head_of(TRUST.chains.get(account_id, []))
        sent = (boundary["sequence"], boundary["head_hash"], boundary["revocation_epoch"])
        if sent != (head["sequence"], head["head_hash"], head["revocation_epoch"]):
            return "roster_stale", ("roster boundary of account %s is not its current trust "
                                    "head (sequence %d)" % (account_id, head["sequence"]))
    for recipient in recipients:
        if not any(deliverable_under(account_id, recipient) for account_id in boundaries):
            return "roster_incomplete", ("device %s is not a device of the accounts the rosters "
                                         "name" % recipient)
    return None


def trust_response(user_id, after):
    chain = TRUST.chains.get(user_id, [])
    head = head_of(chain)
    return {"account_id": user_id, "sequence": head["sequence"], "head_hash": head["head_hash"],
            "revocation_epoch": head["revocation_epoch"],
            "transitions": [{"signed_bytes": b64url(raw), "signature": b64url(sig)}
                            for raw, sig in chain[after:]]}


def devices_response(device_id):
    user_id = user_of(device_id)
    chain = TRUST.chains.get(user_id, [])
    devices = []
    for listed, info in replay(chain).items():
        meta = TRUST.meta.get(listed, {})
        record = SERVER.STATE.devices.get(listed, {})
        devices.append({
            "device_id": listed,
            "name": meta.get("name", record.get("name", "Device")),
            "platform": meta.get("platform", "linux"),
            "state": info["state"],
            "added_at_ms": info["added"],
            "last_seen_at_ms": None,
            "current": listed == device_id,
        })
    return {"account_id": user_id, "current_device_id": device_id, "trust": head_of(chain),
            "devices": devices}


def delivery_roster(device_id, conversation_id):
    conversation = SERVER.STATE.conversations.get(conversation_id)
    if conversation is None or device_id not in conversation["member_device_ids"]:
        return None
    accounts = []
    by_account = {}
    for member in conversation["member_device_ids"]:
        user_id = user_of(member)
        if user_id not in by_account:
            by_account[user_id] = []
            accounts.append(user_id)
        by_account[user_id].append(member)
    out = []
    for user_id in accounts:
        chain = TRUST.chains.get(user_id, [])
        if chain:
            listed = [d for d, info in replay(chain).items() if info["state"] == "active"]
        else:
            listed = by_account[user_id]
        devices = []
        for listed_id in listed:
            keys = device_keys(listed_id)
            if not all(k in keys for k in ("signing", "olm", "fallback")):
                continue
            bundle = key_bundle(uuid.UUID(listed_id).bytes, keys["signing"], keys["olm"],
                                keys["fallback"])
            devices.append({"device_id": listed_id, "key_bundle": b64url(bundle)})
        out.append({"account_id": user_id, "boundary": head_of(chain), "devices": devices})
    return {"conversation_id": conversation_id, "accounts": out}


# ---------------------------------------------------------------- handlers


def _authorized(request):
    return SERVER.auth_device(request)


async def get_trust(request):
    device_id = _authorized(request)
    if device_id is None:
        return SERVER.json_error(401, "unauthorized")
    text = request.query.get("after_sequence", "0")
    if re.fullmatch(r"[0-9]{1,19}", text) is None:
        return SERVER.json_error(400, "bad_after_sequence")
    return web.json_response(trust_response(user_of(device_id), int(text)))


async def get_devices(request):
    device_id = _authorized(request)
    if device_id is None:
        return SERVER.json_error(401, "unauthorized")
    return web.json_response(devices_response(device_id))


async def post_genesis(request):
    device_id = _authorized(request)
    if device_id is None:
        return SERVER.json_error(401, "unauthorized")
    user_id = user_of(device_id)
    body = await SERVER.json_body(request)
    members = ["idempotency_key", "transition_body", "transition_signature", "name", "platform"]
    if not isinstance(body, dict) or not all(isinstance(body.get(m), str) for m in members):
        return SERVER.json_error(400, "bad_request")
    TRUST.genesis_posts.setdefault(user_id, []).append(body)
    raw = unb64url(body["transition_body"], TRANSITION_SIZE)
    signature = unb64url(body["transition_signature"], 64)
    t = parse_transition(raw) if raw is not None else None
    if t is None or signature is None:
        return SERVER.json_error(400, "malformed_genesis")
    bound = (t["action"] == GENESIS and t["sequence"] == 1 and t["parent"] == bytes(32)
             and t["epoch"] == 0 and t["key_version"] == 1 and t["commitment"] == bytes(32)
             and t["state"] == 0 and t["actor_key"] == t["subject_key"]
             and t["actor_id"] == t["subject_id"] == uuid.UUID(device_id).bytes
             and t["account"] == uuid.UUID(user_id).bytes
             and body["idempotency_key"] == str(uuid.UUID(bytes=t["nonce"])))
    if not bound:
        return SERVER.json_error(400, "genesis_not_bound")
    try:
        nacl.signing.VerifyKey(t["actor_key"]).verify(raw, signature)
    except (nacl.exceptions.BadSignatureError, ValueError):
        return SERVER.json_error(400, "bad_signature")
    chain = TRUST.chains.get(user_id)
    if chain and chain[0] != (raw, signature):
        return SERVER.json_error(409, "trust_chain_exists")
    if not chain:
        TRUST.chains[user_id] = [(raw, signature)]
        TRUST.keys.setdefault(device_id, {}).update(
            {"signing": t["subject_key"], "olm": t["subject_olm"]})
        TRUST.meta[device_id] = {"name": body["name"], "platform": body["platform"]}
    SERVER.STATE.trust[user_id] = body
    return web.json_response({
        "account_id": user_id,
        "trust": {"sequence": 1, "head_hash": b64url(transition_hash(raw, signature)),
                  "revocation_epoch": 0}})


async def get_delivery_roster(request):
    device_id = _authorized(request)
    if device_id is None:
        return SERVER.json_error(401, "unauthorized")
    roster = delivery_roster(device_id, SERVER.path_uuid(request, "conversation_id"))
    if roster is None:
        return SERVER.json_error(404, "unknown_conversation")
    return web.json_response(roster)


def add_routes(router, server_module):
    global SERVER
    SERVER = server_module
    router.add_post("/v2/account/trust/genesis", post_genesis)
    router.add_get("/v2/account/trust", get_trust)
    router.add_get("/v2/account/devices", get_devices)
    router.add_get("/v2/conversations/{conversation_id}/delivery-roster", get_delivery_roster)


# ---------------------------------------------------------------- control


def _subject(step):
    if "subject_device" in step:
        given = step["subject_device"]
        device_id = uuid.UUID(given["device_id"]).bytes
        signing = unb64url(given["signing_key"], 32)
        olm = unb64url(given["olm_key"], 32)
        if signing is None or olm is None:
            raise ValueError("subject keys must be unpadded base64url of 32 bytes")
        return device_id, signing, olm
    device = server_device(step["subject"])
    return device["id"], bytes(device["sk"].verify_key), device["olm"]


def _actor(step):
    """The acting device of a step: (device_id, verify key bytes, signing key or None).

    A server-held device (label in "actor") signs here; a device given as "actor_device"
    {device_id, signing_key} signs elsewhere (see trust_transition_draft)."""
    if "actor_device" in step:
        given = step["actor_device"]
        verify = unb64url(given["signing_key"], 32)
        if verify is None:
            raise ValueError("actor signing_key must be unpadded base64url of 32 bytes")
        return uuid.UUID(given["device_id"]).bytes, verify, None
    device = server_device(step["actor"])
    return device["id"], bytes(device["sk"].verify_key), device["sk"]


def draft_step(user_id, step, created):
    """The transition a step appends to the account's chain now: (fields, actor signing key)."""
    chain = TRUST.chains.get(user_id, [])
    actor_id, actor_key, signer = _actor(step)
    action = {"genesis": GENESIS, "add": ADD, "revoke": REVOKE}[step["action"]]
    if action == GENESIS:
        if signer is None:
            raise ValueError("a genesis is built by a server-held device")
        subject_id, subject_key = actor_id, actor_key
        subject_olm = server_device(step["actor"])["olm"]
    elif action == ADD:
        subject_id, subject_key, subject_olm = _subject(step)
    else:
        if "subject_id" in step:
            subject_id = uuid.UUID(step["subject_id"]).bytes
            info = replay(chain)[str(uuid.UUID(bytes=subject_id))]
            subject_key, subject_olm = info["signing"], info["olm"]
        else:
            subject_id, subject_key, subject_olm = _subject(step)
    if chain:
        parent_raw, parent_sig = chain[-1]
        parent = parse_transition(parent_raw)
        sequence = parent["sequence"] + 1
        parent_hash = transition_hash(parent_raw, parent_sig)
        epoch = parent["epoch"] + (1 if action == REVOKE else 0)
    else:
        sequence, parent_hash, epoch = 1, bytes(32), 0
    if action == REVOKE:
        state = step.get("state_code", 2 if subject_id == actor_id else 1)
    else:
        state = 0
    t = {"action": action, "account": uuid.UUID(user_id).bytes, "sequence": sequence,
         "parent": parent_hash, "epoch": epoch, "actor_id": actor_id, "actor_key": actor_key,
         "subject_id": subject_id, "subject_key": subject_key, "subject_olm": subject_olm,
         "commitment": os.urandom(32) if action == ADD else bytes(32),
         "nonce": os.urandom(16), "created": created, "state": state}
    return t, signer


def append_step(user_id, step, raw, signature):
    t = parse_transition(raw)
    TRUST.chains.setdefault(user_id, []).append((raw, signature))
    subject_text = str(uuid.UUID(bytes=t["subject_id"]))
    if t["action"] != REVOKE:
        TRUST.keys.setdefault(subject_text, {}).update(
            {"signing": t["subject_key"], "olm": t["subject_olm"]})
        meta = TRUST.meta.setdefault(subject_text, {})
        for field in ("name", "platform"):
            if field in step:
                meta[field] = step[field]


def check_submitted(user_id, raw, signature):
    """Why the service would refuse a transition offered as the next one of the account's
    chain, or None: its form, that it follows the head, that its actor is an active device
    under the key it names and signed it, and the admission and revocation rules."""
    t = parse_transition(raw) if raw is not None else None
    if t is None or signature is None:
        return "malformed transition"
    if t["action"] not in (ADD, REVOKE) or t["key_version"] != 1:
        return "only an add or a revoke follows a chain"
    if (t["action"] == ADD) == (t["commitment"] == bytes(32)):
        return "admission commitment does not fit the action"
    if t["action"] == ADD and (t["state"] != 0 or t["actor_id"] == t["subject_id"]):
        return "an add admits another device with state code 0"
    if t["action"] == REVOKE and (t["state"] == 0 or
                                  (t["actor_id"] == t["subject_id"] and t["state"] != 2)):
        return "revoke state code does not fit"
    chain = TRUST.chains.get(user_id, [])
    if not chain:
        return "the account has no chain"
    head = parse_transition(chain[-1][0])
    if (t["account"] != uuid.UUID(user_id).bytes or t["sequence"] != head["sequence"] + 1
            or t["parent"] != transition_hash(*chain[-1])
            or t["epoch"] != head["epoch"] + (1 if t["action"] == REVOKE else 0)):
        return "not the successor of the chain's head"
    devices = replay(chain)
    actor = devices.get(str(uuid.UUID(bytes=t["actor_id"])))
    if actor is None or actor["state"] != "active" or actor["signing"] != t["actor_key"]:
        return "actor is not an active device under that key"
    try:
        nacl.signing.VerifyKey(t["actor_key"]).verify(raw, signature)
    except (nacl.exceptions.BadSignatureError, ValueError):
        return "bad signature"
    subject_text = str(uuid.UUID(bytes=t["subject_id"]))
    active = [d for d in devices.values() if d["state"] == "active"]
    if t["action"] == ADD:
        if subject_text in devices or any(d["signing"] == t["subject_key"] or
                                          d["olm"] == t["subject_olm"] for d in devices.values()):
            return "device identity is already known"
        if len(active) >= 2:
            return "device limit exceeded"
    else:
        subject = devices.get(subject_text)
        if subject is None or subject["state"] != "active" or \
                (subject["signing"], subject["olm"]) != (t["subject_key"], t["subject_olm"]):
            return "revocation subject identity mismatch"
        if t["actor_id"] == t["subject_id"] and len(active) < 2:
            return "last active device cannot remove itself"
    return None


def build_step(user_id, step, created):
    t, signer = draft_step(user_id, step, created)
    if signer is None:
        raise ValueError("a device that signs elsewhere needs trust_transition_draft")
    raw = encode_transition(t)
    append_step(user_id, step, raw, signer.sign(raw).signature)


def _built(user_id):
    """The head of the account's chain and the ids of the server-held devices by label."""
    result = head_of(TRUST.chains[user_id])
    result["devices"] = {label: str(uuid.UUID(bytes=d["id"]))
                         for label, d in TRUST.server_devices.items()}
    return result


def control(op, args):
    if op == "trust_chain_build":
        user_id = args["user_id"]
        created = SERVER.now_ms()
        for step in args["steps"]:
            build_step(user_id, step, created)
        return _built(user_id)
    if op == "trust_transition_draft":
        user_id = args["user_id"]
        t, _ = draft_step(user_id, args["step"], SERVER.now_ms())
        raw = encode_transition(t)
        TRUST.drafts[user_id] = (args["step"], raw)
        return {"signed_bytes": b64url(raw)}
    if op == "trust_transition_append":
        user_id = args["user_id"]
        step, raw = TRUST.drafts.pop(user_id)
        signature = unb64url(args["signature"], 64)
        t = parse_transition(raw)
        if signature is None:
            raise ValueError("signature must be unpadded base64url of 64 bytes")
        nacl.signing.VerifyKey(t["actor_key"]).verify(raw, signature)
        chain = TRUST.chains.get(user_id, [])
        if head_of(chain)["sequence"] + 1 != t["sequence"] or (
                chain and transition_hash(*chain[-1]) != t["parent"]):
            raise ValueError("the chain moved since the draft")
        append_step(user_id, step, raw, signature)
        return _built(user_id)
    if op == "trust_transition_submit":
        user_id = args["user_id"]
        raw = unb64url(args["signed_bytes"], TRANSITION_SIZE)
        signature = unb64url(args["signature"], 64)
        refusal = check_submitted(user_id, raw, signature)
        if refusal is not None:
            raise ValueError(refusal)
        append_step(user_id, args, raw, signature)
        return _built(user_id)
    if op == "trust_chain_reset":
        TRUST.chains.pop(args["user_id"], None)
        return {}
    if op == "trust_device_keys":
        keys = TRUST.keys.setdefault(str(uuid.UUID(args["device_id"])), {})
        for field, member in (("signing", "signing_key"), ("olm", "olm_key"),
                              ("fallback", "fallback_key")):
            if member in args:
                value = unb64url(args[member], 32)
                if value is None:
                    raise ValueError(member + " must be unpadded base64url of 32 bytes")
                keys[field] = value
        return {}
    if op == "trust_view":
        device_id = args["device_id"]
        return {"trust": trust_response(user_of(device_id), int(args.get("after_sequence", 0))),
                "devices": devices_response(device_id)}
    if op == "trust_delivery_view":
        roster = delivery_roster(args["device_id"], args["conversation_id"])
        if roster is None:
            raise KeyError("no such conversation for this device")
        return {"roster": roster}
    if op == "trust_state":
        user_id = args["user_id"]
        return {"transitions": [{"signed_bytes": b64url(raw), "signature": b64url(sig)}
                                for raw, sig in TRUST.chains.get(user_id, [])],
                "genesis_posts": TRUST.genesis_posts.get(user_id, [])}
    raise KeyError("unknown control command " + op)
