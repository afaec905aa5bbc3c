"""Voice-call endpoints: the ICE configuration and the signaling relay.

Endpoints:
    GET /v1/calls/ice-config   IceConfigResponse for a device with a valid bearer token (401
                               without one). The answer is set by the call_ice_config
                               control command; by default one STUN server on loopback.
    GET /v1/ws                 the signaling websocket (401 before the upgrade without a
                               valid bearer token). Each text message must be an
                               RtcSignalRequest: a JSON object with "type" "webrtc",
                               "version" an unsigned 8-bit integer, "call_id",
                               "conversation_id" and "target_device_id" canonical UUIDs (the
                               target a known device), and "payload" {"kind": "opaque",
                               "ciphertext": standard padded base64}. It is relayed to every
                               /v1/ws socket of the target device as an RtcSignalEnvelope,
                               with "sender_device_id" the device of the sender's token
                               (whatever the message says). Anything else (binary messages,
                               other JSON, bad fields) is refused: not relayed, recorded.

Control commands (ops starting with "call_"):
    call_ice_config {status, body, silent}   how ice-config answers from now on: "body"
                                              (JSON value or raw text) with "status"
                                              (default 200); "silent" never answers;
                                              no args restore the default
    call_ws_count {device_id}                open /v1/ws sockets (of the device)
    call_ws_drop {device_id, abrupt}         closes them with a closing handshake, or
                                             with abrupt ends the TCP connection without one
    call_ws_stall {device_id}                stops reading from them (writes to the server
                                             back up); call_ws_resume reads again
    call_ws_push {device_id, text, binary}   sends a raw message to them ("sent": how many
                                             took it; one whose connection has ended misses it)
    call_ws_log                              {"relayed": [...], "refused": [...]}: what came
                                             in on /v1/ws (sender, text, reason when refused)
"""

import asyncio
import base64
import binascii
import json
import re

from aiohttp import web, WSMsgType

SERVER = None  # the main server module, set by add_routes

DEFAULT_ICE = {"ice_servers": [{"urls": ["stun:127.0.0.1:3478"], "username": None,
                                "credential": None}],
               "ttl_seconds": 600}

_ice = {}          # the configured answer of ice-config; empty: the default
_sockets = {}      # id(ws) -> {"device_id", "ws", "transport", "reading" (asyncio.Event)}
_relayed = []      # {"sender", "target", "text"} for every relayed message
_refused = []      # {"sender", "text", "reason"} for every refused message

PADDED_BASE64 = re.compile(r"^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$")


async def ice_config(request):
    if SERVER.auth_device(request) is None:
        return SERVER.json_error(401, "unauthorized")
    if _ice.get("silent"):
        await asyncio.Event().wait()
    if "body" not in _ice and "status" not in _ice:
        return web.json_response(DEFAULT_ICE)
    body = _ice.get("body", "")
    if not isinstance(body, str):
        body = json.dumps(body)
    return web.Response(status=_ice.get("status", 200), text=body,
                        content_type="application/json")


def _is_u8(value):
    return type(value) is int and 0 <= value <= 255


def check_request(text):
    """The RtcSignalRequest in `text`, or a reason why it is refused."""
    try:
        message = SERVER.strict_json(text.encode("utf-8"))
    except (UnicodeError, ValueError) as error:
        return None, "bad_json: %s" % error
    if not isinstance(message, dict):
        return None, "not an object"
    for key in ("type", "version", "call_id", "conversation_id", "target_device_id",
                "payload"):
        if key not in message:
            return None, "missing " + key
    if message["type"] != "webrtc":
        return None, "type must be webrtc"
    if not _is_u8(message["version"]):
        return None, "version must be an unsigned 8-bit integer"
    for key in ("call_id", "conversation_id", "target_device_id"):
        if SERVER.strict_uuid(message[key]) is None:
            return None, key + " must be a lower-case hyphenated UUID"
    if message["target_device_id"] not in SERVER.STATE.devices:
        return None, "unknown target device"
    payload = message["payload"]
    if not isinstance(payload, dict) or payload.get("kind") != "opaque":
        return None, "payload must be the opaque variant"
    ciphertext = payload.get("ciphertext")
    if not isinstance(ciphertext, str) or PADDED_BASE64.fullmatch(ciphertext) is None:
        return None, "ciphertext must be standard base64 with padding"
    try:
        base64.b64decode(ciphertext, validate=True)
    except binascii.Error:
        return None, "ciphertext must be standard base64 with padding"
    return message, None


async def relay(sender, text):
    message, reason = check_request(text)
    if message is None:
        _refused.append({"sender": sender, "text": text, "reason": reason})
        return
    envelope = json.dumps({
        "type": message["type"],
        "version": message["version"],
        "call_id": message["call_id"],
        "conversation_id": message["conversation_id"],
        "sender_device_id": sender,
        "target_device_id": message["target_device_id"],
        "payload": {"kind": "opaque", "ciphertext": message["payload"]["ciphertext"]},
    }, separators=(",", ":"))
    _relayed.append({"sender": sender, "target": message["target_device_id"], "text": envelope})
    for entry in _targets(message["target_device_id"]):
        try:
            await entry["ws"].send_str(envelope)
        except (ConnectionError, RuntimeError):
            pass  # a socket that is going away misses the message, as the service's would


def _targets(device_id=None):
    return [entry for entry in list(_sockets.values())
            if device_id is None or entry["device_id"] == device_id]


async def signaling(request):
    device_id = SERVER.auth_device(request)
    if device_id is None:
        return SERVER.json_error(401, "unauthorized")
    ws = web.WebSocketResponse(max_msg_size=1024 * 1024)
    await ws.prepare(request)
    reading = asyncio.Event()
    reading.set()
    key = id(ws)
    _sockets[key] = {"device_id": device_id, "ws": ws, "transport": request.transport,
                     "reading": reading}
    try:
        while True:
            await reading.wait()
            message = await ws.receive()
            if message.type == WSMsgType.TEXT:
                await relay(device_id, message.data)
            elif message.type == WSMsgType.BINARY:
                _refused.append({"sender": device_id, "text": None,
                                 "reason": "binary message"})
            elif message.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED,
                                  WSMsgType.ERROR):
                break
    finally:
        _sockets.pop(key, None)
    return ws


async def control(op, args):
    if op == "call_ice_config":
        _ice.clear()
        _ice.update({k: v for k, v in args.items() if k in ("status", "body", "silent")})
        return {}
    if op == "call_ws_count":
        return {"count": len(_targets(args.get("device_id")))}
    if op == "call_ws_drop":
        entries = _targets(args.get("device_id"))
        for entry in entries:
            if args.get("abrupt"):
                entry["transport"].abort()
            else:
                await entry["ws"].close()
        return {"closed": len(entries)}
    if op == "call_ws_stall":
        entries = _targets(args.get("device_id"))
        for entry in entries:
            entry["reading"].clear()
            if entry["transport"] is not None:
                entry["transport"].pause_reading()
        return {"stalled": len(entries)}
    if op == "call_ws_resume":
        entries = _targets(args.get("device_id"))
        for entry in entries:
            if entry["transport"] is not None:
                entry["transport"].resume_reading()
            entry["reading"].set()
        return {"resumed": len(entries)}
    if op == "call_ws_push":
        binary, text = args.get("binary"), args.get("text", "")

        async def push(ws):
            await (ws.send_bytes(text.encode()) if binary else ws.send_str(text))
        sockets = [entry["ws"] for entry in _targets(args.get("device_id"))]
        return {"sent": await SERVER.write_each(sockets, push)}
    if op == "call_ws_log":
        return {"relayed": list(_relayed), "refused": list(_refused)}
    raise KeyError("unknown control command " + op)


def add_routes(router, server_module):
    global SERVER
    SERVER = server_module
    router.add_get("/v1/calls/ice-config", ice_config)
    router.add_get("/v1/ws", signaling)
