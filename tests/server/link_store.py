"""The device links of the loopback test server: one record per link id.

Issuing a link and relaying its Noise handshake are two faces of the same link, as on the
real service: the issuer's status and cancellation (issued_link_routes.py) and the relay
(link_routes.py) read and change the same record.

A record holds:
    link_id, account_id      lower-case UUID texts
    capability               the link's 32 secret bytes
    expires_at_ms            milliseconds since the Unix epoch
    issuer                   the device id that issued it, or None for a link made only for
                             the relay (no device may then read or cancel it)
    state                    pending, claimed, approved, key_setup, consumed, cancelled or
                             expired
    frames                   {"issuer": [bytes], "target": [bytes]} on the relay
    forged                   relay reply members a test asked to forge
and the issuer's view of the new device (target_name, target_platform, sas,
target_device_id, expires_as_text) when a test set them.
"""

import secrets
import uuid

LINKS = {}  # link_id -> record


def new_link(now_ms, ttl_ms, link_id=None, account_id=None, capability=None, issuer=None,
             state="pending"):
    link = {"link_id": link_id or str(uuid.uuid4()),
            "account_id": account_id or str(uuid.uuid4()),
            "capability": capability if capability is not None else secrets.token_bytes(32),
            "expires_at_ms": now_ms + int(ttl_ms),
            "issuer": issuer,
            "state": state,
            "frames": {"issuer": [], "target": []},
            "forged": []}
    LINKS[link["link_id"]] = link
    return link


def find(link_id):
    return LINKS.get(link_id)
