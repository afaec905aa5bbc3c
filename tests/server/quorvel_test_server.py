#!/usr/bin/python3
"""Loopback HTTPS/WSS server that stands in for the Quorvel service in tests.

It keeps real state in memory (invites, accounts, devices, sessions, conversations,
per-device event streams with cursors, blobs, key bundles) and answers the REST and
websocket interface the client uses. A test certificate authority is made at start-up.

On start it prints one JSON line on stdout:
    {"base_url": "https://127.0.0.1:PORT", "ca_file": ..., "other_ca_file": ...,
     "stall_port": N, "pid": N}
After that it reads control commands, one JSON object per line, from stdin and answers
each with one JSON line on stdout ({"ok": true, ...} or {"ok": false, "error": ...}).
The same commands are served as POST /_control/<op> with a JSON body. End of stdin stops
the server unless --keep-running is given.
"""

import argparse
import asyncio
import base64
import datetime
import ipaddress
import json
import os
import re
import secrets
import selectors
import shutil
import ssl
import sys
import tempfile
import time
import uuid

from aiohttp import web, WSMsgType
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import call_routes
import issued_link_routes
import sync_routes
import link_routes
import trust_routes


# ---------------------------------------------------------------- certificates

def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_ca(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(_name(common_name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def make_server_cert(ca_key, ca_cert, names=None):
    key = ec.generate_private_key(ec.SECP256R1())
    if names is None:
        names = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("127.0.0.1"))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def write_pem(path, data):
    with open(path, "wb") as f:
        f.write(data)


def build_tls(directory):
    ca_key, ca_cert = make_ca("Quorvel Test CA")
    _, other_ca = make_ca("Quorvel Unrelated CA")
    key, cert = make_server_cert(ca_key, ca_cert)
    ca_file = os.path.join(directory, "ca.pem")
    other_ca_file = os.path.join(directory, "other-ca.pem")
    cert_file = os.path.join(directory, "server.pem")
    key_file = os.path.join(directory, "server.key")
    write_pem(ca_file, ca_cert.public_bytes(serialization.Encoding.PEM))
    write_pem(other_ca_file, other_ca.public_bytes(serialization.Encoding.PEM))
    write_pem(cert_file, cert.public_bytes(serialization.Encoding.PEM))
    write_pem(key_file, key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_file, key_file)
    # A certificate from the trusted CA that names another host.
    wrong_key, wrong_cert = make_server_cert(ca_key, ca_cert, [x509.DNSName("elsewhere.invalid")])
    wrong_cert_file = os.path.join(directory, "wrong-name.pem")
    wrong_key_file = os.path.join(directory, "wrong-name.key")
    write_pem(wrong_cert_file, wrong_cert.public_bytes(serialization.Encoding.PEM))
    write_pem(wrong_key_file, wrong_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    wrong_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    wrong_context.load_cert_chain(wrong_cert_file, wrong_key_file)
    return context, wrong_context, ca_file, other_ca_file


# ---------------------------------------------------------------- helpers

def now_ms():
    return int(time.time() * 1000)


def rfc3339(ms=None):
    if ms is None:
        ms = now_ms()
    moment = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def new_token(prefix):
    return prefix + "_" + secrets.token_urlsafe(24)


def json_error(status, code, message=None):
    return web.json_response({"error": code, "message": message or code}, status=status)


def refuse(code, message=None):
    """Ends the handler with 400 and a JSON error: the answer to a malformed request."""
    raise web.HTTPBadRequest(text=json.dumps({"error": code, "message": message or code}),
                             content_type="application/json")


# Identifiers travel as 36 lower-case characters with hyphens, in paths and bodies alike.
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def strict_uuid(text):
    """The identifier when it is in the canonical form, else None."""
    if not isinstance(text, str) or UUID_RE.fullmatch(text) is None:
        return None
    return text


def path_uuid(request, name):
    """An identifier of the path; any other form is refused."""
    value = strict_uuid(request.match_info[name])
    if value is None:
        refuse("bad_id", name + " must be a lower-case hyphenated UUID")
    return value


def is_u64(value):
    return type(value) is int and 0 <= value < 2 ** 64


def _refuse_repeated_keys(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise ValueError("duplicate key " + json.dumps(key))
        seen.add(key)
    return dict(pairs)


def _refuse_constant(name):
    raise ValueError("invalid number " + name)


def strict_json(raw):
    """One JSON value from UTF-8 bytes: no repeated keys, no NaN or Infinity."""
    return json.loads(raw.decode("utf-8"), object_pairs_hook=_refuse_repeated_keys,
                      parse_constant=_refuse_constant)


async def json_body(request):
    """The request's JSON body. It must be sent as application/json and be one well-formed
    JSON value; anything else is refused with 400."""
    if request.content_type != "application/json":
        refuse("unsupported_content_type", "request body must be sent as application/json")
    try:
        return strict_json(await request.read())
    except (UnicodeDecodeError, ValueError) as error:
        refuse("bad_json", str(error))


# ---------------------------------------------------------------- state

class State:
    def __init__(self):
        self.invites = set()
        self.spent_invites = set()
        self.accounts = {}        # user_id -> {"display_name", "devices": [device_id]}
        # device_id -> {"user_id", "name", "key_bundle", "last_seen_ms", "presence"}; presence
        # is a fixed answer set by a test, None while the device's own activity decides it
        self.devices = {}
        self.access_tokens = {}   # token -> device_id
        self.refresh_tokens = {}  # token -> device_id
        self.conversations = {}   # id -> record
        self.streams = {}         # device_id -> [event]
        self.acked = {}           # device_id -> event_order
        self.issued = {}          # device_id -> cursors handed out (sync pages, recovery)
        self.event_ids = {}       # client_event_id -> event_order
        self.next_order = 1
        self.blobs = {}           # blob_id -> bytes
        self.sockets = {}         # id(ws) -> (device_id, ws)
        self.pongs = []           # payloads of pongs received on /v2/ws
        self.requests = []        # every request received
        self.rules = []           # injected behaviour
        self.stalled = []         # transports of the requests held by a stall rule
        self.held = []            # gates of the replies held by a hold rule, oldest first
        self.routes = {}          # (method, path) -> canned reply
        self.trust = {}           # user_id -> posted genesis body
        self.session_ttl_ms = 3600 * 1000

    def new_account(self, display_name):
        user_id = str(uuid.uuid4())
        device_id = str(uuid.uuid4())
        self.accounts[user_id] = {"display_name": display_name, "devices": [device_id]}
        self.devices[device_id] = {
            "user_id": user_id, "name": display_name, "key_bundle": None,
            "last_seen_ms": 0, "presence": None}
        self.streams[device_id] = []
        self.acked[device_id] = 0
        return user_id, device_id

    def new_session(self, device_id):
        access = new_token("at")
        refresh = new_token("rt")
        self.access_tokens[access] = device_id
        self.refresh_tokens[refresh] = device_id
        return access, refresh


STATE = State()


def auth_device(request):
    """The device whose access token the request carries, or None. A device that makes an
    authenticated request has been seen now."""
    header = request.headers.get("Authorization", "")
    if not header.startswith("Bearer "):
        return None
    device_id = STATE.access_tokens.get(header[len("Bearer "):])
    if device_id in STATE.devices:
        STATE.devices[device_id]["last_seen_ms"] = now_ms()
    return device_id


def device_online(device_id):
    """A device is online while it holds a realtime websocket."""
    return any(dev == device_id for dev, _ in STATE.sockets.values())


# ---------------------------------------------------------------- middleware

INTERIM_REASONS = {100: "Continue", 102: "Processing", 103: "Early Hints"}


@web.middleware
async def record_and_inject(request, handler):
    if request.path.startswith("/_control/"):
        return await handler(request)
    body = await request.read()
    STATE.requests.append({
        "method": request.method,
        "path": request.path,
        "query": request.rel_url.raw_query_string,
        "authorization": request.headers.get("Authorization"),
        "link_capability": request.headers.get("x-link-capability"),
        "content_type": request.headers.get("Content-Type"),
        "body": body.decode("utf-8", "replace"),
        "body_size": len(body),
        "time_ms": now_ms(),
    })
    for rule in list(STATE.rules):
        if rule.get("method") and rule["method"] != request.method:
            continue
        path = rule.get("path", "*")
        if path.endswith("*"):
            if not request.path.startswith(path[:-1]):
                continue
        elif path != request.path:
            continue
        if "body_contains" in rule and rule["body_contains"] not in STATE.requests[-1]["body"]:
            continue
        if rule.get("same_event"):
            # The first request the rule meets names the event it is aimed at from then on.
            event = event_of(body)
            if "event" not in rule:
                rule["event"] = event
            elif rule["event"] != event:
                continue
        if rule.get("times", 1) > 0:
            rule["times"] = rule.get("times", 1) - 1
            if rule["times"] == 0:
                STATE.rules.remove(rule)
        if rule.get("delay_ms"):
            await asyncio.sleep(rule["delay_ms"] / 1000)
        if rule.get("interim"):
            # Interim replies (a head each, no body) go out before the answer, which is made
            # as the rest of the rule says.
            codes = rule["interim"] if isinstance(rule["interim"], list) else [rule["interim"]]
            for code in codes:
                reason = INTERIM_REASONS.get(code, "Interim")
                extra = "Link: </style.css>; rel=preload; as=style\r\n" if code == 103 else ""
                request.transport.write(
                    ("HTTP/1.1 %d %s\r\n%s\r\n" % (code, reason, extra)).encode("ascii"))
        if rule.get("hold"):
            # The reply is made now, from the state as it is, and sent when a test releases
            # it: answers to requests made one after another can arrive in any order.
            if "status" in rule:
                response = canned_reply(request, rule["status"], rule)
            else:
                response = await handler(request)
            gate = asyncio.Event()
            STATE.held.append(gate)
            await gate.wait()
            return response
        if rule.get("stall"):
            STATE.stalled.append(request.transport)
            await asyncio.Event().wait()
        if rule.get("drop"):
            request.transport.close()
            await asyncio.Event().wait()
        if rule.get("cut_body"):
            # The head and the start of the body, then the connection ends: the client
            # learns the status but never gets the whole body.
            response = web.StreamResponse(status=rule.get("status", 200))
            response.content_type = "application/json"
            response.content_length = 4096
            await response.prepare(request)
            await response.write(b'{"partial":')
            request.transport.close()
            await asyncio.Event().wait()
        if "status" in rule:
            return canned_reply(request, rule["status"], rule)
        break
    canned = STATE.routes.get((request.method, request.path))
    if canned is not None:
        return canned_reply(request, canned.get("status", 200), canned)
    return await handler(request)


def event_of(body):
    """The client_event_id a request body names, or None."""
    try:
        parsed = json.loads(body)
    except ValueError:
        return None
    return parsed.get("client_event_id") if isinstance(parsed, dict) else None


def canned_reply(request, status, rule):
    raw = rule.get("body", "")
    if not isinstance(raw, str):
        raw = json.dumps(raw)
    # A cursor in a canned sync answer was handed out by this server like any other.
    if request.path in ("/v2/sync", "/v2/sync/cursor/recover") and status == 200:
        device_id = auth_device(request)
        try:
            answer = json.loads(raw)
        except ValueError:
            answer = None
        for member in ("next_cursor", "cursor"):
            if device_id and isinstance(answer, dict) and isinstance(answer.get(member), str):
                issue_cursor(device_id, answer[member])
    headers = {"Location": rule["location"]} if "location" in rule else None
    return web.Response(status=status, text=raw, headers=headers,
                        content_type=rule.get("content_type", "application/json"))


# ---------------------------------------------------------------- REST handlers

async def health(request):
    return web.Response(text="ok", content_type="text/plain")


async def activate(request):
    body = await json_body(request)
    if not isinstance(body, dict):
        return json_error(400, "bad_request")
    invite = body.get("invite_token")
    name = body.get("display_name")
    key = body.get("device_public_key")
    # Key bytes are numbers: JSON true and false are not (Python counts bool as int).
    if not isinstance(invite, str) or not isinstance(name, str) or not isinstance(key, list) \
            or len(key) != 32 or not all(type(b) is int and 0 <= b <= 255 for b in key):
        return json_error(400, "bad_request")
    if not name.strip():
        return json_error(400, "bad_display_name", "display_name must not be blank")
    if invite not in STATE.invites:
        return json_error(401, "invalid_invite")
    STATE.invites.discard(invite)
    STATE.spent_invites.add(invite)
    user_id, device_id = STATE.new_account(name)
    access, _ = STATE.new_session(device_id)
    return web.json_response({"user_id": user_id, "device_id": device_id, "access_token": access})


async def refresh_session(request):
    body = await json_body(request)
    if not isinstance(body, dict) or not isinstance(body.get("refresh_token"), str):
        return json_error(400, "bad_request")
    device_id = STATE.refresh_tokens.pop(body["refresh_token"], None)
    if device_id is None:
        return json_error(401, "invalid_refresh_token")
    access, refresh = STATE.new_session(device_id)
    now = now_ms()
    return web.json_response({
        "access_token": access,
        "refresh_token": refresh,
        "access_expires_at": rfc3339(now + STATE.session_ttl_ms),
        "refresh_expires_at": rfc3339(now + 30 * 24 * 3600 * 1000),
    })


async def create_conversation(request):
    device_id = auth_device(request)
    if device_id is None:
        return json_error(401, "unauthorized")
    body = await json_body(request)
    if not isinstance(body, dict) or body.get("kind") not in ("direct", "group") \
            or not isinstance(body.get("member_device_ids"), list):
        return json_error(400, "bad_request")
    members = []
    for text in body["member_device_ids"]:
        member = strict_uuid(text)
        if member is None:
            return json_error(400, "bad_member")
        members.append(member)
    # Members are devices the server knows; a chat needs someone besides its creator, and a
    # direct chat is with exactly one peer device.
    unknown = [member for member in members if member not in STATE.devices]
    if unknown:
        return json_error(400, "unknown_member", "unknown device " + unknown[0])
    others = sorted(set(members) - {device_id})
    if not others:
        return json_error(400, "no_other_member", "a chat needs a device besides the caller")
    if body["kind"] == "direct" and (len(members) != 1 or len(others) != 1):
        return json_error(400, "bad_direct", "a direct chat names exactly one peer device")
    if device_id not in members:
        members.append(device_id)
    conversation = {
        "id": str(uuid.uuid4()),
        "kind": body["kind"],
        "member_device_ids": sorted(set(members)),
        "created_at": rfc3339(),
    }
    STATE.conversations[conversation["id"]] = conversation
    return web.json_response({"conversation": conversation})


async def presence(request):
    if auth_device(request) is None:
        return json_error(401, "unauthorized")
    device_id = path_uuid(request, "device_id")
    device = STATE.devices.get(device_id)
    if device is None:
        return json_error(404, "unknown_device")
    if device.get("presence") is not None:
        return web.json_response(device["presence"])
    return web.json_response({"online": device_online(device_id),
                              "last_seen_ms": device.get("last_seen_ms", 0)})


def read_rosters(rosters):
    """The roster boundaries of a send, each account once; a malformed one is refused."""
    if not isinstance(rosters, list):
        refuse("bad_request")
    boundaries = {}
    for roster in rosters:
        account_id = strict_uuid(roster.get("account_id")) if isinstance(roster, dict) else None
        if account_id is None or not is_u64(roster.get("sequence")) \
                or not is_u64(roster.get("revocation_epoch")) \
                or trust_routes.unb64url(roster.get("head_hash"), 32) is None:
            refuse("bad_roster", "a roster boundary is malformed")
        if account_id in boundaries:
            refuse("bad_roster", "account %s has more than one roster boundary" % account_id)
        boundaries[account_id] = roster
    return boundaries


async def send_event(request):
    sender = auth_device(request)
    if sender is None:
        return json_error(401, "unauthorized")
    body = await json_body(request)
    if not isinstance(body, dict):
        refuse("bad_request")
    conversation_id = strict_uuid(body.get("conversation_id"))
    client_event_id = strict_uuid(body.get("client_event_id"))
    envelopes = body.get("envelopes")
    if conversation_id is None or client_event_id is None or not isinstance(envelopes, list) \
            or body.get("event_kind") != "message.olm.v1":
        refuse("bad_request")
    deliveries = []
    for envelope in envelopes:
        recipient = strict_uuid(envelope.get("recipient_device_id")) \
            if isinstance(envelope, dict) else None
        ciphertext = envelope.get("ciphertext") if isinstance(envelope, dict) else None
        # A sealed envelope is never empty, and travels as unpadded URL-safe base64.
        if recipient is None or not trust_routes.unb64url(ciphertext):
            refuse("bad_envelope", "an envelope is malformed")
        deliveries.append((recipient, ciphertext))
    boundaries = read_rosters(body.get("rosters"))
    rosters = body["rosters"]
    if client_event_id in STATE.event_ids:
        # Accepted before (its reply was lost): the same answer, whatever changed since.
        return web.json_response({"event_order": STATE.event_ids[client_event_id],
                                  "duplicate": True, "rosters": rosters})
    refusal = trust_routes.roster_refusal(boundaries, [r for r, _ in deliveries])
    if refusal is not None:
        refuse(*refusal)
    order = STATE.next_order
    STATE.next_order += 1
    STATE.event_ids[client_event_id] = order
    woken = set()
    for recipient, ciphertext in deliveries:
        STATE.streams.setdefault(recipient, []).append({
            "event_order": order,
            "conversation_id": conversation_id,
            "sender_device_id": sender,
            "client_event_id": client_event_id,
            "event_kind": "message.olm.v1",
            "created_at": rfc3339(),
            "ciphertext": ciphertext,
        })
        woken.add(recipient)
    for _, (device_id, ws) in list(STATE.sockets.items()):
        if device_id in woken:
            try:
                await ws.send_str("sync")
            except Exception:
                pass
    return web.json_response({"event_order": order, "duplicate": False, "rosters": rosters})


def cursor_value(text):
    if text is None:
        return 0
    if not isinstance(text, str) or not text.startswith("c") or not text[1:].isdigit():
        return None
    return int(text[1:])


def issue_cursor(device_id, cursor):
    """Remembers a cursor handed to the device: only those can be acknowledged."""
    STATE.issued.setdefault(device_id, set()).add(cursor)
    return cursor


async def sync(request):
    device_id = auth_device(request)
    if device_id is None:
        return json_error(401, "unauthorized")
    try:
        limit = int(request.query.get("limit", "250"))
    except ValueError:
        return json_error(400, "bad_limit")
    after = cursor_value(request.query.get("cursor"))
    if after is None:
        return web.json_response({"code": "cursor_invalid", "message": "unknown cursor",
                                  "retryable": False}, status=409)
    pending = [e for e in STATE.streams.get(device_id, []) if e["event_order"] > after]
    page = pending[:max(1, min(limit, 250))]
    last = page[-1]["event_order"] if page else after
    return web.json_response({"events": page, "next_cursor": issue_cursor(device_id, "c%d" % last),
                              "has_more": len(pending) > len(page)})


async def sync_ack(request):
    device_id = auth_device(request)
    if device_id is None:
        return json_error(401, "unauthorized")
    body = await json_body(request)
    if not isinstance(body, dict) or list(body) != ["cursor"] \
            or not isinstance(body["cursor"], str):
        refuse("bad_request", "the body must be an object with the one member cursor")
    if body["cursor"] not in STATE.issued.get(device_id, ()):
        refuse("unknown_cursor", "the cursor was never issued to this device")
    value = cursor_value(body["cursor"])
    STATE.acked[device_id] = max(STATE.acked.get(device_id, 0), value)
    return web.json_response({"acknowledged_event_order": STATE.acked[device_id]})


async def sync_recover(request):
    device_id = auth_device(request)
    if device_id is None:
        return json_error(401, "unauthorized")
    if await json_body(request) != {}:
        refuse("bad_request", "the body must be the empty object")
    # Never below the retained stream: an older cursor would be stale at once.
    acked = max(STATE.acked.get(device_id, 0), sync_routes.floor_of(device_id))
    return web.json_response({"cursor": issue_cursor(device_id, "c%d" % acked),
                              "acknowledged_event_order": acked})


async def upload_blob(request):
    if auth_device(request) is None:
        return json_error(401, "unauthorized")
    body = await json_body(request)
    if not isinstance(body, dict) or strict_uuid(body.get("conversation_id")) is None \
            or not isinstance(body.get("ciphertext"), str):
        refuse("bad_request")
    try:
        data = base64.b64decode(body["ciphertext"], validate=True)
    except ValueError:
        refuse("bad_base64")
    if base64.b64encode(data).decode() != body["ciphertext"]:
        refuse("bad_base64")
    blob_id = str(uuid.uuid4())
    STATE.blobs[blob_id] = data
    return web.json_response({"blob_id": blob_id, "ciphertext_size": len(data)})


async def download_blob(request):
    if auth_device(request) is None:
        return json_error(401, "unauthorized")
    data = STATE.blobs.get(path_uuid(request, "blob_id"))
    if data is None:
        return json_error(404, "unknown_blob")
    return web.Response(body=data, content_type="application/octet-stream")


async def put_keys(request):
    device_id = auth_device(request)
    if device_id is None:
        return json_error(401, "unauthorized")
    if path_uuid(request, "device_id") != device_id:
        return json_error(403, "forbidden")
    body = await json_body(request)
    raw = body.get("key_bundle") if isinstance(body, dict) else None
    if not isinstance(raw, list) or not all(type(b) is int and 0 <= b <= 255 for b in raw):
        refuse("bad_request", "key_bundle must be an array of byte values")
    failure = trust_routes.verify_uploaded_bundle(bytes(raw), device_id)
    if failure is not None:
        refuse("bad_key_bundle", failure)
    STATE.devices[device_id]["key_bundle"] = raw
    return web.Response(status=204)


async def not_served(request):
    if auth_device(request) is None:
        return json_error(401, "unauthorized")
    return json_error(404, "not_available", "set a reply with the set_route control command")


# ---------------------------------------------------------------- realtime websocket

async def realtime(request):
    device_id = auth_device(request)
    if device_id is None:
        return json_error(401, "unauthorized")
    ws = web.WebSocketResponse(autoping=False)
    await ws.prepare(request)
    key = id(ws)
    STATE.sockets[key] = (device_id, ws)
    try:
        async for message in ws:
            if message.type == WSMsgType.PING:
                await ws.pong(message.data)
            elif message.type == WSMsgType.PONG:
                STATE.pongs.append(message.data.decode("utf-8", "replace"))
            elif message.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                break
    finally:
        STATE.sockets.pop(key, None)
        if device_id in STATE.devices:
            STATE.devices[device_id]["last_seen_ms"] = now_ms()
    return ws


# ---------------------------------------------------------------- control

def target_sockets(args):
    device = args.get("device_id")
    return [ws for (dev, ws) in list(STATE.sockets.values()) if device is None or dev == device]


async def write_each(sockets, write):
    """Writes a frame to each socket; how many took it. A socket whose connection has ended
    (a window that closed it) stays listed until its handler sees the end: it misses the
    frame, as the service's would, and the others still get theirs."""
    sent = 0
    for ws in sockets:
        try:
            await write(ws)
            sent += 1
        except ConnectionError:
            pass
    return sent


async def control(op, args):
    if op == "issue_invite":
        token = args.get("token") or new_token("inv")
        STATE.invites.add(token)
        return {"invite": token}
    if op == "invite_state":
        token = args["token"]
        state = "open" if token in STATE.invites else \
            "spent" if token in STATE.spent_invites else "unknown"
        return {"state": state}
    if op == "seed_session":
        user_id, device_id = STATE.new_account(args.get("display_name", "Test"))
        access, refresh = STATE.new_session(device_id)
        return {"user_id": user_id, "device_id": device_id,
                "access_token": access, "refresh_token": refresh}
    if op == "seed_refresh_token":
        device_id = args.get("device_id")
        if device_id not in STATE.devices:
            _, device_id = STATE.new_account("Test")
        token = args.get("token") or new_token("rt")
        STATE.refresh_tokens[token] = device_id
        return {"refresh_token": token, "device_id": device_id}
    if op == "revoke_access_token":
        STATE.access_tokens.pop(args["token"], None)
        return {}
    if op == "set_presence":
        # A fixed answer for the device (any JSON value); null returns it to its activity.
        STATE.devices[args["device_id"]]["presence"] = args.get("presence")
        return {}
    if op == "set_last_seen":
        STATE.devices[args["device_id"]]["last_seen_ms"] = args["last_seen_ms"]
        return {}
    if op == "inject":
        rule = dict(args)
        rule.setdefault("times", 1)
        STATE.rules.append(rule)
        return {}
    if op == "clear_injections":
        STATE.rules.clear()
        STATE.routes.clear()
        return {}
    if op == "release_stalled":
        # The held requests end as a dropped connection would end them.
        released = len(STATE.stalled)
        for transport in STATE.stalled:
            transport.close()
        STATE.stalled.clear()
        return {"released": released}
    if op == "release_held":
        # The oldest `count` held replies (all by default) go out, in the order they came.
        count = args.get("count", len(STATE.held))
        released = STATE.held[:count]
        del STATE.held[:count]
        for gate in released:
            gate.set()
        return {"released": len(released)}
    if op == "held":
        return {"count": len(STATE.held)}
    if op == "set_route":
        STATE.routes[(args.get("method", "GET"), args["path"])] = args
        return {}
    if op == "requests":
        path = args.get("path")
        return {"requests": [r for r in STATE.requests if path is None or r["path"] == path]}
    if op == "clear_requests":
        STATE.requests.clear()
        return {}
    if op == "ws_count":
        return {"count": len(target_sockets(args))}
    if op == "push_ws":
        binary = args.get("binary")
        text = args.get("text", "" if binary else "wake")

        async def push(ws):
            await (ws.send_bytes(text.encode()) if binary else ws.send_str(text))
        return {"sent": await write_each(target_sockets(args), push)}
    if op == "ping_ws":
        payload = args.get("payload", "").encode()
        return {"sent": await write_each(target_sockets(args), lambda ws: ws.ping(payload))}
    if op == "pong_ws":
        payload = args.get("payload", "").encode()
        return {"sent": await write_each(target_sockets(args), lambda ws: ws.pong(payload))}
    if op == "pongs":
        return {"pongs": list(STATE.pongs)}
    if op == "drop_ws":
        sockets = target_sockets(args)
        for ws in sockets:
            await ws.close()
        return {"closed": len(sockets)}
    if op == "events":
        return {"events": STATE.streams.get(args["device_id"], [])}
    if op == "blob":
        data = STATE.blobs.get(args["blob_id"])
        return {"size": None if data is None else len(data)}
    if op == "tamper_blob":
        # One byte of the stored ciphertext flipped, as a server that alters blobs would.
        data = bytearray(STATE.blobs[args["blob_id"]])
        data[args.get("offset", 0)] ^= 0x01
        STATE.blobs[args["blob_id"]] = bytes(data)
        return {}
    if op == "put_blob":
        blob_id = str(uuid.uuid4())
        STATE.blobs[blob_id] = base64.b64decode(args["base64"])
        return {"blob_id": blob_id}
    if op == "state":
        return {"devices": list(STATE.devices), "conversations": list(STATE.conversations),
                "refresh_tokens": len(STATE.refresh_tokens)}
    if op.startswith("trust_"):
        return trust_routes.control(op, args)
    if op.startswith("issued_link_"):
        return issued_link_routes.control(op, args)
    if op.startswith("link_"):
        return link_routes.control(op, args)
    if op.startswith("sync_"):
        return await sync_routes.control(op, args)
    if op.startswith("call_"):
        return await call_routes.control(op, args)
    raise KeyError("unknown control command " + op)


async def run_control(op, args):
    try:
        result = await control(op, args or {})
        result["ok"] = True
        return result
    except Exception as error:  # reported to the test, never fatal
        return {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}


async def control_http(request):
    args = json.loads(await request.read() or b"{}")
    return web.json_response(await run_control(request.match_info["op"], args))


def pollable(stream):
    """Whether the event loop can wait for `stream` to become readable. epoll refuses
    regular files and some character devices, /dev/null among them; the pipe transport
    accepts those and only fails once the loop runs, with a traceback and no end of input."""
    try:
        with selectors.DefaultSelector() as probe:
            probe.register(stream.fileno(), selectors.EVENT_READ)
        return True
    except (ValueError, OSError):
        return False


async def stdin_lines():
    """The lines of standard input as they come; b"" once it has ended. A pipe, a socket or a
    terminal is read without a thread; a regular file or a device the loop cannot wait for
    (/dev/null) is read by one; a closed standard input has ended."""
    loop = asyncio.get_running_loop()
    if sys.stdin is None:
        return lambda: asyncio.sleep(0, result=b"")
    if pollable(sys.stdin):
        reader = asyncio.StreamReader(limit=256 * 1024 * 1024)
        try:
            await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader),
                                         sys.stdin)
            return reader.readline
        except (ValueError, OSError):
            pass
    return lambda: loop.run_in_executor(None, sys.stdin.buffer.readline)


async def control_stdin(keep_running):
    readline = await stdin_lines()
    while True:
        line = await readline()
        if not line:
            if keep_running:
                await asyncio.Event().wait()
            return
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            reply = await run_control(command.get("op", ""), command.get("args"))
        except ValueError as error:
            reply = {"ok": False, "error": "bad command: %s" % error}
        print(json.dumps(reply), flush=True)


# ---------------------------------------------------------------- stall listener

async def stall_client(reader, writer):
    # Accepts the connection and never answers: a handshake against it cannot finish.
    try:
        await asyncio.Event().wait()
    finally:
        writer.close()


# ---------------------------------------------------------------- main

def build_app():
    app = web.Application(middlewares=[record_and_inject], client_max_size=64 * 1024 * 1024)
    r = app.router
    r.add_get("/health", health)
    r.add_post("/v1/activate", activate)
    r.add_post("/v2/sessions/refresh", refresh_session)
    r.add_post("/v1/conversations", create_conversation)
    r.add_get("/v1/devices/{device_id}/presence", presence)
    r.add_put("/v1/devices/{device_id}/keys", put_keys)
    r.add_post("/v2/events", send_event)
    r.add_get("/v2/sync", sync)
    r.add_post("/v2/sync/ack", sync_ack)
    r.add_post("/v2/sync/cursor/recover", sync_recover)
    r.add_post("/v1/blobs", upload_blob)
    r.add_get("/v1/blobs/{blob_id}", download_blob)
    trust_routes.add_routes(r, sys.modules[__name__])
    issued_link_routes.add_routes(r, sys.modules[__name__])
    link_routes.add_routes(r, sys.modules[__name__])
    call_routes.add_routes(r, sys.modules[__name__])
    sync_routes.install(app, sys.modules[__name__])
    r.add_get("/v2/ws", realtime)
    r.add_post("/_control/{op}", control_http)
    return app


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", help="folder for the test CA files (default: a new temporary one)")
    parser.add_argument("--keep-running", action="store_true",
                        help="keep serving after stdin ends (for use by hand)")
    options = parser.parse_args()

    directory = options.dir or tempfile.mkdtemp(prefix="quorvel-test-server-")
    os.makedirs(directory, exist_ok=True)
    context, wrong_context, ca_file, other_ca_file = build_tls(directory)

    runner = web.AppRunner(build_app(), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", options.port, ssl_context=context,
                       shutdown_timeout=0.1)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    link_routes.set_origin("https://127.0.0.1:%d" % port)
    wrong_site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=wrong_context,
                             shutdown_timeout=0.1)
    await wrong_site.start()
    wrong_name_port = wrong_site._server.sockets[0].getsockname()[1]
    stall = await asyncio.start_server(stall_client, "127.0.0.1", 0)
    stall_port = stall.sockets[0].getsockname()[1]

    print(json.dumps({
        "base_url": "https://127.0.0.1:%d" % port,
        "ca_file": ca_file,
        "other_ca_file": other_ca_file,
        "stall_port": stall_port,
        "wrong_name_port": wrong_name_port,
        "pid": os.getpid(),
    }), flush=True)

    try:
        await control_stdin(options.keep_running)
    finally:
        stall.close()
        await runner.cleanup()
        if not options.dir:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
