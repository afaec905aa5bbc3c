"""The Noise relay of device links in the loopback test server.

Each link (one record per link id in link_store.py, shared with the issuer's status and
cancellation) has an account id, a link id, a 32-byte capability and an expiry. Both sides of
the link post their Noise handshake frames to the relay and fetch the other side's; the
relay is authorised by the header x-link-capability alone (the capability as unpadded
base64url), never by an access token. Every reply repeats the link's capability hash and
origin hash, computed here from their definitions (hashlib), independently of the client:

    capability hash = labelled hash "ZELT1/capability-hash" of account id, link id, capability
    origin hash     = labelled hash "ZELT1/origin" of the server's origin text

Endpoints:
    POST /v2/device-links/{id}/noise   body {"sender_role", "frame_sequence", "frame"}
    GET  /v2/device-links/{id}/noise?receiver_role=R&after_sequence=N
Both answer NoiseRelayResponse with the other side's frames (after N for the GET, all of
them for the POST).

Refusals, in this order: a link id that is not a lower-case UUID (400 bad_id), an unknown
link (404 unknown_link), a missing capability header (401 missing_capability), a capability
that is not the link's (403 bad_capability), an expired link (410 link_expired), a request
outside its form (400 bad_frame / bad_query, and the JSON body rules of the server), a
frame that is not the sender's next one (409 out_of_order; the same frame again is a
repeat and answered like the first time).

Control commands (prefix "link_"):
    link_create {link_id, account_id, capability (unpadded base64url), ttl_ms}  all optional
        (random ids and capability, 120000 ms); answers the link with its expires_at_ms,
        capability_hash, origin_hash and origin. A link made this way has no issuing
        device; one issued with issued_link_create is relayed the same way
    link_post {link_id, sender_role, frame}   stores a frame of that side as the relay would
        (the issuer's frames in tests); answers {"frame_sequence"}
    link_expire {link_id}                    the link expired a second ago
    link_set_expiry {link_id, expires_at_ms}
    link_forge {link_id, times (default 1, -1 for ever), protocol_version, capability_hash,
        origin_hash, expires_at (text) or expires_at_ms, peer_frames (raw list)}
        the next relay replies of the link carry these members instead of the real ones
        (after the request itself was handled as usual)
    link_state {link_id}                     frames per role (base64url) and the expiry
Stalls, dropped connections and error statuses come from the generic inject command.
"""
import datetime
import hmac
import os
import re
import sys
import uuid

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from zelt import b64url, labelled_hash, unb64url  # noqa: E402

import link_store  # noqa: E402

LABEL_CAPABILITY_HASH = b"ZELT1/capability-hash"
LABEL_ORIGIN = b"ZELT1/origin"
PROTOCOL_VERSION = 1
DEFAULT_TTL_MS = 120_000
MAX_FRAME_BYTES = 65_536
ROLES = ("issuer", "target")
CAPABILITY_HEADER = "x-link-capability"
U16_TEXT = re.compile(r"0|[1-9][0-9]{0,4}")

_server = None
_origin = None


def other_role(role):
    return "target" if role == "issuer" else "issuer"


def rfc3339_ms(ms):
    moment = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def capability_hash(link):
    return labelled_hash(LABEL_CAPABILITY_HASH, uuid.UUID(link["account_id"]).bytes,
                         uuid.UUID(link["link_id"]).bytes, link["capability"])


def origin_hash():
    return labelled_hash(LABEL_ORIGIN, _origin.encode("ascii"))


def describe(link):
    return {"link_id": link["link_id"], "account_id": link["account_id"],
            "capability": b64url(link["capability"]), "expires_at_ms": link["expires_at_ms"],
            "capability_hash": b64url(capability_hash(link)), "origin_hash": b64url(origin_hash()),
            "origin": _origin}


def relay_reply(link, receiver, after):
    sender = other_role(receiver)
    reply = {
        "protocol_version": PROTOCOL_VERSION,
        "capability_hash": b64url(capability_hash(link)),
        "origin_hash": b64url(origin_hash()),
        "expires_at": rfc3339_ms(link["expires_at_ms"]),
        "peer_frames": [{"sender_role": sender, "frame_sequence": number, "frame": b64url(frame)}
                        for number, frame in enumerate(link["frames"][sender], start=1)
                        if number > after],
    }
    for forge in list(link["forged"]):
        if forge["times"] > 0:
            forge["times"] -= 1
            if forge["times"] == 0:
                link["forged"].remove(forge)
        for member in ("protocol_version", "capability_hash", "origin_hash", "expires_at",
                       "peer_frames"):
            if member in forge:
                reply[member] = forge[member]
        if "expires_at_ms" in forge:
            reply["expires_at"] = rfc3339_ms(forge["expires_at_ms"])
        break
    return web.json_response(reply)


def authorised_link(request):
    """The link of the path once the capability header opens it; refuses otherwise."""
    link_id = _server.path_uuid(request, "link_id")
    link = link_store.find(link_id)
    if link is None:
        raise web.HTTPNotFound(text='{"error": "unknown_link", "message": "unknown_link"}',
                               content_type="application/json")
    header = request.headers.get(CAPABILITY_HEADER)
    if header is None:
        raise web.HTTPUnauthorized(
            text='{"error": "missing_capability", "message": "x-link-capability is required"}',
            content_type="application/json")
    presented = unb64url(header, 32)
    if presented is None or not hmac.compare_digest(presented, link["capability"]):
        raise web.HTTPForbidden(text='{"error": "bad_capability", "message": "bad_capability"}',
                                content_type="application/json")
    if _server.now_ms() >= link["expires_at_ms"]:
        raise web.HTTPGone(text='{"error": "link_expired", "message": "link_expired"}',
                           content_type="application/json")
    return link


def store_frame(link, role, number, frame):
    """Stores the sender's next frame; the same frame again is a repeat. Returns False for
    a frame out of order."""
    frames = link["frames"][role]
    if number == len(frames) + 1:
        frames.append(frame)
        return True
    return 1 <= number <= len(frames) and frames[number - 1] == frame


async def post_frame(request):
    link = authorised_link(request)
    body = await _server.json_body(request)
    if not isinstance(body, dict) or set(body) != {"sender_role", "frame_sequence", "frame"}:
        _server.refuse("bad_frame", "the body is {sender_role, frame_sequence, frame}")
    role, number, text = body["sender_role"], body["frame_sequence"], body["frame"]
    if role not in ROLES:
        _server.refuse("bad_frame", "sender_role must be issuer or target")
    if type(number) is not int or not 1 <= number <= 65_535:
        _server.refuse("bad_frame", "frame_sequence must be 1 to 65535")
    frame = unb64url(text)
    if frame is None:
        _server.refuse("bad_frame", "frame must be unpadded base64url")
    if not 1 <= len(frame) <= MAX_FRAME_BYTES:
        _server.refuse("bad_frame", "frame must have 1 to 65536 bytes")
    if not store_frame(link, role, number, frame):
        return _server.json_error(409, "out_of_order",
                                  "expected frame %d" % (len(link["frames"][role]) + 1))
    return relay_reply(link, role, 0)


async def poll_frames(request):
    link = authorised_link(request)
    query = request.rel_url.query
    if sorted(query.keys()) != ["after_sequence", "receiver_role"]:
        _server.refuse("bad_query", "the query is receiver_role and after_sequence, once each")
    role, after = query["receiver_role"], query["after_sequence"]
    if role not in ROLES:
        _server.refuse("bad_query", "receiver_role must be issuer or target")
    if U16_TEXT.fullmatch(after) is None or int(after) > 65_535:
        _server.refuse("bad_query", "after_sequence must be a decimal 0 to 65535")
    return relay_reply(link, role, int(after))


def add_routes(router, server):
    global _server
    _server = server
    router.add_post("/v2/device-links/{link_id}/noise", post_frame)
    router.add_get("/v2/device-links/{link_id}/noise", poll_frames)


def set_origin(origin):
    global _origin
    _origin = origin


def link_of(args):
    link = link_store.find(args.get("link_id"))
    if link is None:
        raise KeyError("unknown link %s" % args.get("link_id"))
    return link


def control(op, args):
    if op == "link_create":
        capability = None
        if "capability" in args:
            capability = unb64url(args["capability"], 32)
            if capability is None:
                raise ValueError("capability must be 32 bytes as unpadded base64url")
        link = link_store.new_link(_server.now_ms(), args.get("ttl_ms", DEFAULT_TTL_MS),
                                   link_id=args.get("link_id"),
                                   account_id=args.get("account_id"), capability=capability)
        return describe(link)
    if op == "link_post":
        link = link_of(args)
        role = args.get("sender_role", "issuer")
        frame = unb64url(args["frame"])
        if role not in ROLES or not frame:
            raise ValueError("a frame is a role and non-empty unpadded base64url")
        link["frames"][role].append(frame)
        return {"frame_sequence": len(link["frames"][role])}
    if op == "link_expire":
        link_of(args)["expires_at_ms"] = _server.now_ms() - 1000
        return {}
    if op == "link_set_expiry":
        link_of(args)["expires_at_ms"] = int(args["expires_at_ms"])
        return {}
    if op == "link_forge":
        link = link_of(args)
        forge = {k: v for k, v in args.items() if k != "link_id"}
        forge.setdefault("times", 1)
        link["forged"].append(forge)
        return {}
    if op == "link_state":
        link = link_of(args)
        state = describe(link)
        state["frames"] = {role: [b64url(f) for f in link["frames"][role]] for role in ROLES}
        return state
    raise KeyError("unknown control command " + op)
