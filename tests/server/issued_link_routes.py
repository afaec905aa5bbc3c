"""Device links as their issuer sees them: the status of a link and its cancellation.

A link is issued by a device of an account (through the control command below: the client
offers no way to issue one itself) and only that device may read or cancel it. Its state
follows the link's life: pending, claimed, approved, key_setup, then consumed; or
cancelled, or expired once its time has passed while it was still under way.

Endpoints:
    GET    /v2/device-links/{link_id}   DeviceLinkSummary of a link the caller issued
    DELETE /v2/device-links/{link_id}   cancels a link under way: 204; an ended link 409

Both need the issuer's bearer token (401 without a valid one); a link id outside the
canonical UUID form is refused with 400 bad_id, a link that is unknown or issued by another
device is answered 404 unknown_link.

The link is the same record the Noise relay works on (link_store.py): a link issued here is
relayed with the capability the create command answers.

Control commands (ops starting with "issued_link_"):
    issued_link_create {device_id, state, expires_in_ms, expires_as_text, target_name,
                        target_platform, sas, target_device_id}
        a new link issued by the device (state "pending" and 10 minutes by default);
        expires_as_text answers with "expires_at" as an RFC 3339 text instead of
        "expires_at_ms"; answers {"link_id"}
    issued_link_set_state {link_id, state}   moves the link on, as its ceremony would
    issued_link_view {link_id}               the stored link
"""

import base64

from aiohttp import web

import link_store

LINK_STATES = ("pending", "claimed", "approved", "key_setup", "consumed", "cancelled", "expired")
UNDER_WAY = ("pending", "claimed", "approved", "key_setup")

SERVER = None  # the main server module, set by add_routes


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def _current_state(link):
    """The stored state, with a link under way past its time counted as expired."""
    if link["state"] in UNDER_WAY and SERVER.now_ms() >= link["expires_at_ms"]:
        link["state"] = "expired"
    return link["state"]


def summary(link_id, link):
    state = _current_state(link)
    out = {"link_id": link_id, "state": state}
    if link.get("expires_as_text"):
        out["expires_at"] = SERVER.rfc3339(link["expires_at_ms"])
    else:
        out["expires_at_ms"] = link["expires_at_ms"]
    out["target_name"] = link.get("target_name", "")
    out["target_platform"] = link.get("target_platform", "")
    out["sas"] = link.get("sas", "")
    if link.get("target_device_id"):
        out["target_device_id"] = link["target_device_id"]
    return out


def _issued_link(request):
    """(device_id, link_id, link) of an authorised request for a link the caller issued, or
    the error response to send."""
    device_id = SERVER.auth_device(request)
    if device_id is None:
        return None, SERVER.json_error(401, "unauthorized")
    link_id = SERVER.path_uuid(request, "link_id")
    link = link_store.find(link_id)
    if link is None or link["issuer"] is None or link["issuer"] != device_id:
        return None, SERVER.json_error(404, "unknown_link")
    return (device_id, link_id, link), None


async def get_link(request):
    found, refusal = _issued_link(request)
    if refusal is not None:
        return refusal
    _, link_id, link = found
    return web.json_response(summary(link_id, link))


async def delete_link(request):
    found, refusal = _issued_link(request)
    if refusal is not None:
        return refusal
    _, link_id, link = found
    if _current_state(link) not in UNDER_WAY:
        return SERVER.json_error(409, "link_ended", "the link is " + link["state"])
    link["state"] = "cancelled"
    return web.Response(status=204)


def add_routes(router, server_module):
    global SERVER
    SERVER = server_module
    router.add_get("/v2/device-links/{link_id}", get_link)
    router.add_delete("/v2/device-links/{link_id}", delete_link)


def control(op, args):
    if op == "issued_link_create":
        device_id = args["device_id"]
        if device_id not in SERVER.STATE.devices:
            raise KeyError("unknown device " + device_id)
        state = args.get("state", "pending")
        if state not in LINK_STATES:
            raise ValueError("unknown link state " + state)
        link = link_store.new_link(SERVER.now_ms(), args.get("expires_in_ms", 600000),
                                   account_id=SERVER.STATE.devices[device_id]["user_id"],
                                   issuer=device_id, state=state)
        for field in ("expires_as_text", "target_name", "target_platform", "sas",
                      "target_device_id"):
            if field in args:
                link[field] = args[field]
        return {"link_id": link["link_id"], "account_id": link["account_id"],
                "capability": b64url(link["capability"])}
    if op == "issued_link_set_state":
        if args["state"] not in LINK_STATES:
            raise ValueError("unknown link state " + args["state"])
        link_store.LINKS[args["link_id"]]["state"] = args["state"]
        return {}
    if op == "issued_link_view":
        link_id = args["link_id"]
        return {"link": summary(link_id, link_store.LINKS[link_id])}
    raise KeyError("unknown control command " + op)
