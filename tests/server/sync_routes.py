"""Sync-stream behaviour of the test server beyond the plain endpoints: a retention floor
per device (cursors older than it answer 409 "cursor_stale"; cursor recovery, in the main
module, never hands out a cursor below it) and group events ("message.olm.group.v1")
fanned out to the devices their entries name.

Control commands (prefix "sync_"):
  sync_retention_floor  device_id, event_order   cursors below the order are stale
  sync_group_event      sender_device_id, conversation_id, client_event_id, entries
                        [{recipient_device_id, envelope (text)}], version (default 1)
"""
import base64
import json

from aiohttp import web

_server = None
_floors = {}  # device_id -> lowest event order a cursor may name


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def floor_of(device_id):
    """The lowest event order a cursor of the device may name (0 without a floor)."""
    return _floors.get(device_id, 0)


@web.middleware
async def _stale_cursors(request, handler):
    if request.path != "/v2/sync":
        return await handler(request)
    device_id = _server.auth_device(request)
    floor = _floors.get(device_id)
    if device_id is None or floor is None:
        return await handler(request)
    cursor = _server.cursor_value(request.query.get("cursor"))
    if cursor is not None and cursor < floor:
        return web.json_response({"code": "cursor_stale",
                                  "message": "cursor is older than the retained stream",
                                  "retryable": True}, status=409)
    return await handler(request)


def install(app, server):
    """Adds the behaviour to the server's application (before it starts)."""
    global _server
    _server = server
    app.middlewares.append(_stale_cursors)


async def _wake(device_ids):
    for _, (device_id, ws) in list(_server.STATE.sockets.items()):
        if device_id in device_ids:
            try:
                await ws.send_str("sync")
            except Exception:
                pass


async def control(op, args):
    state = _server.STATE
    if op == "sync_retention_floor":
        _floors[args["device_id"]] = int(args["event_order"])
        return {}
    if op == "sync_group_event":
        order = state.next_order
        state.next_order += 1
        envelope = {
            "version": args.get("version", 1),
            "conversation_id": args["conversation_id"],
            "client_event_id": args["client_event_id"],
            "entries": [{"recipient_device_id": e["recipient_device_id"],
                         "ciphertext": list(e["envelope"].encode())} for e in args["entries"]],
        }
        ciphertext = _b64url(json.dumps(envelope, separators=(",", ":")).encode())
        recipients = {e["recipient_device_id"] for e in args["entries"]}
        recipients.update(args.get("also_to", []))
        for device_id in recipients:
            state.streams.setdefault(device_id, []).append({
                "event_order": order,
                "conversation_id": args["conversation_id"],
                "sender_device_id": args["sender_device_id"],
                "client_event_id": args["client_event_id"],
                "event_kind": "message.olm.group.v1",
                "created_at": _server.rfc3339(),
                "ciphertext": ciphertext,
            })
        await _wake(recipients)
        return {"event_order": order}
    raise KeyError("unknown control command " + op)
