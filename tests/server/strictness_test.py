#!/usr/bin/python3
"""The loopback test server refuses what the service refuses: roster boundaries that are
not the current trust heads, identifiers and ciphertexts outside their strict forms, trust
transitions built elsewhere that break the chain rules, key bundles that do not verify,
acknowledgements of cursors it never issued, malformed recovery bodies and JSON bodies
without their content type.

Each table row is one request that must be refused with its status and error code; the
neighbouring rows that must pass keep the refusals honest (the same request, well formed).
"""
import asyncio
import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import aiohttp
import nacl.signing

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from zelt import (ADD, GENESIS, LABEL_TRANSITION_HASH, REVOKE,  # noqa: E402
                  encode_transition, labelled_hash, parse_transition, unb64url)
SERVER = os.path.join(HERE, "quorvel_test_server.py")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64std(data):
    return base64.b64encode(data).rstrip(b"=").decode()


class Server:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, SERVER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        hello = json.loads(self.process.stdout.readline())
        self.port = int(hello["base_url"].rsplit(":", 1)[1])
        self.ca_file = hello["ca_file"]
        self.context = ssl.create_default_context(cafile=hello["ca_file"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()

    def request(self, method, path, body=None, token=None, content_type="application/json"):
        """Status and decoded JSON reply (None when the reply is not JSON)."""
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                                 timeout=30)
        headers = {}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if body is not None:
            if not isinstance(body, bytes):
                body = json.dumps(body).encode()
            if content_type is not None:
                headers["Content-Type"] = content_type
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        raw = reply.read()
        connection.close()
        try:
            return reply.status, json.loads(raw)
        except ValueError:
            return reply.status, None

    def control(self, op, **args):
        status, reply = self.request("POST", "/_control/" + op, args)
        if status != 200 or not reply.get("ok"):
            raise RuntimeError("control %s failed: %s" % (op, reply))
        return reply


class StrictnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def account(self):
        return self.server.control("seed_session", display_name="T")

    def assertRefused(self, case, reply, status, code):
        self.assertEqual(reply[0], status, "%s: %s" % (case, reply))
        self.assertEqual(reply[1] and reply[1].get("error"), code, "%s: %s" % (case, reply))

    # ------------------------------------------------------------ sends

    def head(self, account):
        view = self.server.control("trust_view", device_id=account["device_id"])["trust"]
        return {"account_id": account["user_id"], "sequence": view["sequence"],
                "head_hash": view["head_hash"], "revocation_epoch": view["revocation_epoch"]}

    def send_body(self, recipient, rosters, **changes):
        body = {"client_event_id": str(uuid.uuid4()), "conversation_id": str(uuid.uuid4()),
                "envelopes": [{"ciphertext": b64url(b'{"sealed":true}'),
                               "recipient_device_id": recipient}],
                "event_kind": "message.olm.v1", "rosters": rosters}
        body.update(changes)
        return body

    def send(self, sender, body):
        return self.server.request("POST", "/v2/events", body, token=sender["access_token"])

    def test_send_holds_rosters_to_the_current_trust_heads(self):
        alice, bob = self.account(), self.account()
        carol = self.account()
        # Bob's account gets a chain with his own device and a second one, later revoked.
        built = self.server.control("trust_chain_build", user_id=bob["user_id"], steps=[
            {"action": "genesis", "actor": "bob-first"},
            {"action": "add", "actor": "bob-first", "subject": "bob-second"}])
        bob_first, bob_second = built["devices"]["bob-first"], built["devices"]["bob-second"]
        old = self.head(bob)
        self.server.control("trust_chain_build", user_id=bob["user_id"], steps=[
            {"action": "revoke", "actor": "bob-first", "subject": "bob-second"}])
        current = self.head(bob)
        self.assertGreater(current["sequence"], old["sequence"])
        alice_head = self.head(alice)

        def changed(**fields):
            return dict(current, **fields)

        cases = [
            ("older head", bob_first, [old], 400, "roster_stale"),
            ("head hash of another head", bob_first,
             [changed(head_hash=old["head_hash"])], 400, "roster_stale"),
            ("sequence ahead of the head", bob_first,
             [changed(sequence=current["sequence"] + 1)], 400, "roster_stale"),
            ("other revocation epoch", bob_first, [changed(revocation_epoch=0)], 400,
             "roster_stale"),
            ("account without a chain, made-up head", alice["device_id"],
             [dict(alice_head, sequence=1)], 400, "roster_stale"),
            ("unknown account", bob_first,
             [current, changed(account_id=str(uuid.uuid4()))], 400, "unknown_account"),
            ("recipient's account has no boundary", carol["device_id"], [current], 400,
             "roster_incomplete"),
            ("no rosters at all", bob_first, [], 400, "roster_incomplete"),
            ("revoked recipient", bob_second, [current], 400, "roster_incomplete"),
            ("one account twice", bob_first, [current, current], 400, "bad_roster"),
            ("negative sequence", bob_first, [changed(sequence=-1)], 400, "bad_roster"),
            ("sequence as text", bob_first, [changed(sequence="2")], 400, "bad_roster"),
            ("epoch as boolean", bob_first, [changed(revocation_epoch=False)], 400,
             "bad_roster"),
            ("sequence beyond 64 bits", bob_first, [changed(sequence=2 ** 64)], 400,
             "bad_roster"),
            ("padded head hash", bob_first, [changed(head_hash=current["head_hash"] + "=")],
             400, "bad_roster"),
            ("short head hash", bob_first, [changed(head_hash=b64url(bytes(31)))], 400,
             "bad_roster"),
            ("account id upper case", bob_first,
             [changed(account_id=current["account_id"].upper())], 400, "bad_roster"),
            ("roster not an object", bob_first, [["a"]], 400, "bad_roster"),
        ]
        for case, recipient, rosters, status, code in cases:
            body = self.send_body(recipient, rosters)
            self.assertRefused(case, self.send(alice, body), status, code)
            stream = self.server.control("events", device_id=recipient)["events"]
            self.assertFalse([e for e in stream if e["client_event_id"] ==
                              body["client_event_id"]], case + ": delivered")

        # The current heads pass, with boundaries for accounts without recipients too.
        accepted = self.send_body(bob_first, [alice_head, current])
        status, reply = self.send(alice, accepted)
        self.assertEqual(status, 200, reply)
        self.assertFalse(reply["duplicate"])
        # An accepted event sent again is a duplicate even after the head moved on.
        self.server.control("trust_chain_build", user_id=bob["user_id"], steps=[
            {"action": "add", "actor": "bob-first", "subject": "bob-third"}])
        status, again = self.send(alice, accepted)
        self.assertEqual(status, 200, again)
        self.assertTrue(again["duplicate"])
        self.assertEqual(again["event_order"], reply["event_order"])
        # The same boundary for a new event is now stale.
        self.assertRefused("moved on", self.send(alice, self.send_body(bob_first, [current])),
                           400, "roster_stale")

    def test_send_reads_identifiers_and_ciphertexts_strictly(self):
        alice, bob = self.account(), self.account()
        rosters = [self.head(bob)]
        recipient = bob["device_id"]
        good = self.send_body(recipient, rosters)
        some_id = str(uuid.uuid4())
        variants = {"upper case": some_id.upper(), "braces": "{%s}" % some_id,
                    "no hyphens": some_id.replace("-", ""), "urn": "urn:uuid:" + some_id,
                    "number": 7}

        def envelope(ciphertext=None, recipient_id=None):
            return [{"ciphertext": ciphertext if ciphertext is not None
                     else good["envelopes"][0]["ciphertext"],
                     "recipient_device_id": recipient_id or recipient}]

        cases = []
        for name, value in variants.items():
            cases.append(("conversation id " + name, {"conversation_id": value}, "bad_request"))
            cases.append(("client event id " + name, {"client_event_id": value}, "bad_request"))
            cases.append(("recipient id " + name,
                          {"envelopes": envelope(recipient_id=value if name != "upper case"
                                                 else recipient.upper())}, "bad_envelope"))
        sealed = b'{"sealed":true}'
        cases += [
            ("ciphertext padded", {"envelopes": envelope(b64url(sealed) + "=")}, "bad_envelope"),
            ("ciphertext standard alphabet",
             {"envelopes": envelope(base64.b64encode(b"\xfb\xff\xfe").decode())},
             "bad_envelope"),
            ("ciphertext with stray bits", {"envelopes": envelope("AB")}, "bad_envelope"),
            ("ciphertext of impossible length", {"envelopes": envelope("AAAAA")},
             "bad_envelope"),
            ("ciphertext empty", {"envelopes": envelope("")}, "bad_envelope"),
            ("ciphertext not text", {"envelopes": envelope([1, 2])}, "bad_envelope"),
            ("ciphertext with blank", {"envelopes": envelope("AAAA AAAA")}, "bad_envelope"),
            ("event kind", {"event_kind": "message.olm.group.v1"}, "bad_request"),
        ]
        for case, changes, code in cases:
            body = dict(good, client_event_id=str(uuid.uuid4()))
            body.update(changes)
            self.assertRefused(case, self.send(alice, body), 400, code)
        self.assertEqual(self.server.control("events", device_id=recipient)["events"], [])
        status, reply = self.send(alice, good)
        self.assertEqual(status, 200, reply)
        url_safe = dict(good, client_event_id=str(uuid.uuid4()),
                        envelopes=envelope(b64url(b"\xfb\xff\xfe")))
        self.assertEqual(self.send(alice, url_safe)[0], 200)

        # Identifiers in other bodies and in paths follow the same form.
        token = alice["access_token"]
        upper = bob["device_id"].upper()
        for case, method, path, body, code in [
            ("group member upper case", "POST", "/v1/conversations",
             {"kind": "group", "member_device_ids": [upper]}, "bad_member"),
            ("blob conversation without hyphens", "POST", "/v1/blobs",
             {"conversation_id": some_id.replace("-", ""), "ciphertext": "AAAA"}, "bad_request"),
            ("presence path upper case", "GET", "/v1/devices/%s/presence" % upper, None,
             "bad_id"),
            ("blob path without hyphens", "GET", "/v1/blobs/" + some_id.replace("-", ""), None,
             "bad_id"),
            ("roster path upper case", "GET",
             "/v2/conversations/%s/delivery-roster" % some_id.upper(), None, "bad_id"),
            ("keys path upper case", "PUT", "/v1/devices/%s/keys" % alice["device_id"].upper(),
             {"key_bundle": []}, "bad_id"),
        ]:
            self.assertRefused(case, self.server.request(method, path, body, token=token), 400,
                               code)
        status, _ = self.server.request("POST", "/v1/conversations",
                                        {"kind": "group", "member_device_ids": [bob["device_id"]]},
                                        token=token)
        self.assertEqual(status, 200)

    # ------------------------------------------------------------ conversations

    def test_conversations_name_known_devices_and_a_direct_chat_one_peer(self):
        alice, bob, carol = self.account(), self.account(), self.account()
        me, b, c = alice["device_id"], bob["device_id"], carol["device_id"]
        unknown = str(uuid.uuid4())
        before = len(self.server.control("state")["conversations"])
        for case, kind, members, code in [
            ("direct with two others", "direct", [b, c], "bad_direct"),
            ("direct with the caller and a peer", "direct", [me, b], "bad_direct"),
            ("direct with one peer twice", "direct", [b, b], "bad_direct"),
            ("direct with the caller alone", "direct", [me], "no_other_member"),
            ("direct with nobody", "direct", [], "no_other_member"),
            ("group of the caller alone", "group", [me], "no_other_member"),
            ("group of nobody", "group", [], "no_other_member"),
            ("direct with an unknown device", "direct", [unknown], "unknown_member"),
            ("group with an unknown device", "group", [b, unknown], "unknown_member"),
        ]:
            self.assertRefused(case, self.server.request(
                "POST", "/v1/conversations", {"kind": kind, "member_device_ids": members},
                token=alice["access_token"]), 400, code)
        self.assertEqual(len(self.server.control("state")["conversations"]), before)

        for kind, members in [("direct", [b]), ("group", [b, c]), ("group", [me, b, c])]:
            status, reply = self.server.request(
                "POST", "/v1/conversations", {"kind": kind, "member_device_ids": members},
                token=alice["access_token"])
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["conversation"]["member_device_ids"],
                             sorted(set(members) | {me}))
            # Its delivery roster reads for every member.
            status, roster = self.server.request(
                "GET", "/v2/conversations/%s/delivery-roster" % reply["conversation"]["id"],
                token=alice["access_token"])
            self.assertEqual(status, 200, roster)

    # ------------------------------------------------------------ transitions built elsewhere

    def test_submitted_transitions_follow_the_chain_rules(self):
        owner = self.account()
        user_id = owner["user_id"]

        def new_device():
            sk = nacl.signing.SigningKey.generate()
            return {"id": uuid.uuid4().bytes, "sk": sk, "key": bytes(sk.verify_key),
                    "olm": os.urandom(32)}

        def wire(device):
            return {"device_id": str(uuid.UUID(bytes=device["id"])),
                    "signing_key": b64url(device["key"]), "olm_key": b64url(device["olm"])}

        first, second, third = new_device(), new_device(), new_device()
        # A server-held founder starts the chain and admits the first device, whose key the
        # test holds and signs with.
        self.server.control("trust_chain_build", user_id=user_id, steps=[
            {"action": "genesis", "actor": "founder-" + user_id},
            {"action": "add", "actor": "founder-" + user_id, "subject_device": wire(first)}])

        def state():
            chain = self.server.control("trust_state", user_id=user_id)["transitions"]
            raw, sig = (unb64url(chain[-1][k]) for k in ("signed_bytes", "signature"))
            return parse_transition(raw), labelled_hash(LABEL_TRANSITION_HASH, raw, sig)

        def transition(action, actor, subject, signer=None, **changes):
            head, head_hash = state()
            t = {"action": action, "account": uuid.UUID(user_id).bytes,
                 "sequence": head["sequence"] + 1, "parent": head_hash,
                 "epoch": head["epoch"] + (1 if action == REVOKE else 0),
                 "actor_id": actor["id"], "actor_key": actor["key"],
                 "subject_id": subject["id"], "subject_key": subject["key"],
                 "subject_olm": subject["olm"],
                 "commitment": os.urandom(32) if action == ADD else bytes(32),
                 "nonce": os.urandom(16), "created": 1, "state": 0 if action == ADD else 2}
            t.update(changes)
            raw = encode_transition(t)
            return raw, (signer or actor)["sk"].sign(raw).signature

        def submit(raw, signature):
            return self.server.control("trust_transition_submit", user_id=user_id,
                                       signed_bytes=b64url(raw), signature=b64url(signature))

        chain = self.server.control("trust_state", user_id=user_id)["transitions"]
        genesis = parse_transition(unb64url(chain[0]["signed_bytes"]))
        founder = {"id": genesis["actor_id"], "key": genesis["actor_key"],
                   "olm": genesis["subject_olm"], "sk": nacl.signing.SigningKey.generate()}
        stranger = new_device()
        reused = dict(new_device(), olm=first["olm"])
        cases = [
            ("signed by another key", transition(ADD, first, second, signer=third),
             "bad signature"),
            ("actor outside the chain", transition(ADD, stranger, second),
             "actor is not an active device"),
            ("actor under another key", transition(ADD, dict(first, key=third["key"]), second,
                                                   signer=third),
             "actor is not an active device"),
            ("a sequence skipped", transition(ADD, first, second, sequence=4),
             "not the successor"),
            ("another parent", transition(ADD, first, second, parent=bytes(32)),
             "not the successor"),
            ("an add that raises the epoch", transition(ADD, first, second, epoch=1),
             "not the successor"),
            ("another account", transition(ADD, first, second, account=uuid.uuid4().bytes),
             "not the successor"),
            ("a second genesis", transition(GENESIS, first, first), "only an add or a revoke"),
            ("an add without commitment", transition(ADD, first, second, commitment=bytes(32)),
             "admission commitment"),
            ("an add with a state code", transition(ADD, first, second, state=1),
             "an add admits another device"),
            ("an add of the actor itself", transition(ADD, first, first),
             "an add admits another device"),
            ("an add reusing an Olm key", transition(ADD, first, reused),
             "device identity is already known"),
            ("a revoke with state code 0", transition(REVOKE, first, founder, state=0),
             "revoke state code"),
            ("a self-revoke with state code 1", transition(REVOKE, first, first, state=1),
             "revoke state code"),
            ("a revoke of an unknown device", transition(REVOKE, first, stranger),
             "revocation subject identity mismatch"),
            ("a revoke under another Olm key",
             transition(REVOKE, first, dict(founder, olm=os.urandom(32)), state=1),
             "revocation subject identity mismatch"),
            ("a shortened transition", (transition(ADD, first, second)[0][:-1], bytes(64)),
             "malformed transition"),
        ]
        for case, (raw, signature), reason in cases:
            with self.assertRaisesRegex(RuntimeError, reason, msg=case):
                submit(raw, signature)
        self.assertEqual(state()[0]["sequence"], 2)

        # The first device removes the founder and admits the second; a third active device,
        # a self-revoke that would leave none and a revoked key pair coming back are refused.
        submit(*transition(REVOKE, first, founder, state=1))
        submit(*transition(ADD, first, second))
        with self.assertRaisesRegex(RuntimeError, "device limit exceeded"):
            submit(*transition(ADD, second, third))
        submit(*transition(REVOKE, second, second))
        with self.assertRaisesRegex(RuntimeError, "last active device cannot remove itself"):
            submit(*transition(REVOKE, first, first))
        with self.assertRaisesRegex(RuntimeError, "device identity is already known"):
            submit(*transition(ADD, first, dict(second, id=uuid.uuid4().bytes)))
        head, _ = state()
        self.assertEqual((head["sequence"], head["epoch"]), (5, 2))
        devices = {d["device_id"]: d["state"] for d in self.server.control(
            "trust_view", device_id=owner["device_id"])["devices"]["devices"]}
        self.assertEqual(devices[wire(second)["device_id"]], "revoked")
        self.assertEqual(devices[wire(first)["device_id"]], "active")

    # ------------------------------------------------------------ key bundles

    def bundle(self, device_id, sign=None, **fields):
        """A signed DeviceKeyBundle as the client writes it; `fields` replace values after
        signing, `sign` replaces values before."""
        key = nacl.signing.SigningKey.generate()
        values = {"version": 1, "device_id": device_id, "curve25519": b64std(os.urandom(32)),
                  "ed25519": b64std(bytes(key.verify_key)),
                  "fallback_key": b64std(os.urandom(32))}
        values.update(sign or {})
        unsigned = json.dumps(values, separators=(",", ":")).encode()
        values["signature"] = b64std(key.sign(unsigned).signature)
        values.update(fields)
        return values

    def put_keys(self, account, bundle_text):
        raw = bundle_text if isinstance(bundle_text, bytes) else \
            json.dumps(bundle_text, separators=(",", ":")).encode()
        return self.server.request("PUT", "/v1/devices/%s/keys" % account["device_id"],
                                   {"key_bundle": list(raw)}, token=account["access_token"])

    def test_key_bundle_upload_is_verified(self):
        alice = self.account()
        me = alice["device_id"]
        good = self.bundle(me)
        # A point of small order: 32 bytes that decode but are no usable Ed25519 key.
        small_order = b64std(bytes([1] + [0] * 31))
        cases = [
            ("another device", self.bundle(str(uuid.uuid4())),
             "device key bundle binding mismatch"),
            ("version 2", self.bundle(me, sign={"version": 2}),
             "device key bundle binding mismatch"),
            ("curve key short", self.bundle(me, curve25519=b64std(bytes(31))),
             "invalid Curve25519 identity key"),
            ("both Curve25519 keys bad", self.bundle(me, curve25519="!", fallback_key="!"),
             "invalid Curve25519 identity key"),
            ("fallback key url-safe", self.bundle(me, fallback_key="_" * 43),
             "invalid Curve25519 fallback key"),
            ("signing key off the curve", self.bundle(me, sign={"ed25519": small_order}),
             "invalid Ed25519 identity key"),
            ("signature short", self.bundle(me, signature=b64std(bytes(63))),
             "invalid bundle signature"),
            ("signature stray bits", self.bundle(me, signature="A" * 85 + "B"),
             "invalid bundle signature"),
            ("signature of other bytes", self.bundle(me, signature=good["signature"]),
             "device key bundle signature verification failed"),
            ("re-padded after signing", dict(good, curve25519=good["curve25519"] + "="),
             "device key bundle signature verification failed"),
        ]
        for case, bundle, reason in cases:
            status, reply = self.put_keys(alice, bundle)
            self.assertEqual((status, reply["error"]), (400, "bad_key_bundle"), case)
            self.assertEqual(reply["message"], reason, case)

        without_signature = dict(good)
        del without_signature["signature"]
        for case, raw in [
            ("not JSON", b"{"),
            ("not UTF-8", b'{"version":1,"device_id":"\xff"}'),
            ("missing signature", without_signature),
            ("a field twice", json.dumps(good)[:-1].encode() + b',"version":1}'),
            ("version as text", dict(good, version="1")),
            ("five values in the array form", [good[k] for k in list(good)[:5]]),
            ("a number", b"7"),
        ]:
            status, reply = self.put_keys(alice, raw)
            self.assertEqual((status, reply["error"]), (400, "bad_key_bundle"), case)
        for case, body in [("bytes as text", {"key_bundle": "eyJ9"}),
                           ("byte out of range", {"key_bundle": [123, 256]}),
                           ("byte as boolean", {"key_bundle": [True]}),
                           ("no key_bundle", {})]:
            self.assertRefused(case, self.server.request(
                "PUT", "/v1/devices/%s/keys" % me, body, token=alice["access_token"]),
                400, "bad_request")
        self.assertEqual(self.server.control("state")["devices"].count(me), 1)

        # Sound bundles pass: the object form, the array form, and padded keys signed as
        # they stand.
        self.assertEqual(self.put_keys(alice, good)[0], 204)
        self.assertEqual(self.put_keys(alice, [good[k] for k in good])[0], 204)
        padded = self.bundle(me, sign={"curve25519": b64std(os.urandom(32)) + "="})
        self.assertEqual(self.put_keys(alice, padded)[0], 204)
        # Another layout of the device id reads, but the signature covers the canonical text.
        braces = dict(self.bundle(me, sign={"device_id": me.upper()}),
                      device_id="{%s}" % me.upper())
        self.assertEqual(self.put_keys(alice, braces)[1]["message"],
                         "device key bundle signature verification failed")

    # ------------------------------------------------------------ sync acknowledgement

    def test_only_issued_cursors_are_acknowledged_and_recovery_reads_its_body(self):
        alice = self.account()
        token = alice["access_token"]
        status, page = self.server.request("GET", "/v2/sync?limit=250", token=token)
        self.assertEqual(status, 200)
        cursor = page["next_cursor"]
        for case, body, code in [
            ("never issued", {"cursor": "c999"}, "unknown_cursor"),
            ("not a cursor", {"cursor": "zzz"}, "unknown_cursor"),
            ("cursor as number", {"cursor": 0}, "bad_request"),
            ("extra member", {"cursor": cursor, "more": 1}, "bad_request"),
            ("no cursor", {}, "bad_request"),
            ("array", [cursor], "bad_request"),
        ]:
            self.assertRefused(case, self.server.request("POST", "/v2/sync/ack", body,
                                                         token=token), 400, code)
        other = self.account()
        self.server.request("POST", "/v2/events", self.send_body(
            other["device_id"], [self.head(other)]), token=token)
        status, later = self.server.request("GET", "/v2/sync", token=other["access_token"])
        self.assertNotEqual(later["next_cursor"], cursor)
        self.assertRefused("issued to another device", self.server.request(
            "POST", "/v2/sync/ack", {"cursor": later["next_cursor"]}, token=token),
            400, "unknown_cursor")
        status, acked = self.server.request("POST", "/v2/sync/ack", {"cursor": cursor},
                                            token=token)
        self.assertEqual(status, 200, acked)

        for case, body, code in [
            ("member", {"cursor": cursor}, "bad_request"),
            ("array", [], "bad_request"),
            ("null", b"null", "bad_request"),
            ("no body", b"", "bad_json"),
        ]:
            self.assertRefused(case, self.server.request("POST", "/v2/sync/cursor/recover", body,
                                                         token=token), 400, code)
        status, recovered = self.server.request("POST", "/v2/sync/cursor/recover", {},
                                                token=token)
        self.assertEqual(status, 200, recovered)
        # The recovered cursor counts as issued.
        status, _ = self.server.request("POST", "/v2/sync/ack",
                                        {"cursor": recovered["cursor"]}, token=token)
        self.assertEqual(status, 200)

    # ------------------------------------------------------------ issued device links

    def test_issued_links_are_read_and_cancelled_only_by_their_issuer(self):
        alice = self.account()
        other = self.account()
        link_id = self.server.control("issued_link_create",
                                      device_id=alice["device_id"])["link_id"]
        path = "/v2/device-links/" + link_id
        for method in ("GET", "DELETE"):
            for case, target, token, status, code in [
                ("no token", path, None, 401, "unauthorized"),
                ("unknown token", path, "at_unknown", 401, "unauthorized"),
                ("upper-case id", path.upper().replace("/V2/DEVICE-LINKS/", "/v2/device-links/"),
                 alice["access_token"], 400, "bad_id"),
                ("id without hyphens", "/v2/device-links/" + link_id.replace("-", ""),
                 alice["access_token"], 400, "bad_id"),
                ("unknown link", "/v2/device-links/" + str(uuid.uuid4()),
                 alice["access_token"], 404, "unknown_link"),
                ("another device's link", path, other["access_token"], 404, "unknown_link"),
            ]:
                self.assertRefused("%s %s" % (method, case),
                                   self.server.request(method, target, token=token), status, code)
        status, summary = self.server.request("GET", path, token=alice["access_token"])
        self.assertEqual((status, summary["state"], summary["link_id"]), (200, "pending", link_id))
        self.assertEqual(self.server.request("DELETE", path, token=alice["access_token"]),
                         (204, None))
        status, summary = self.server.request("GET", path, token=alice["access_token"])
        self.assertEqual(summary["state"], "cancelled")
        # An ended link cannot be cancelled (again).
        for ended in ("cancelled", "consumed", "expired"):
            self.server.control("issued_link_set_state", link_id=link_id, state=ended)
            self.assertRefused(ended, self.server.request("DELETE", path,
                                                          token=alice["access_token"]),
                               409, "link_ended")
        # A link under way past its time reads as expired.
        late = self.server.control("issued_link_create", device_id=alice["device_id"],
                                   state="claimed", expires_in_ms=-1)["link_id"]
        status, summary = self.server.request("GET", "/v2/device-links/" + late,
                                              token=alice["access_token"])
        self.assertEqual((status, summary["state"]), (200, "expired"))

    def test_an_issued_link_and_its_relay_are_one_link(self):
        alice = self.account()
        issued = self.server.control("issued_link_create", device_id=alice["device_id"])
        link_id, capability = issued["link_id"], issued["capability"]
        self.assertEqual(issued["account_id"], alice["user_id"])
        frame = {"sender_role": "target", "frame_sequence": 1, "frame": b64url(b"m1")}
        status, reply = self.relay("POST", link_id, capability, frame)
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.server.control("link_state", link_id=link_id)["frames"]["target"],
                         [b64url(b"m1")])
        # Its expiry is the link's one expiry, whichever face moves it.
        self.server.control("link_expire", link_id=link_id)
        status, summary = self.server.request("GET", "/v2/device-links/" + link_id,
                                              token=alice["access_token"])
        self.assertEqual((status, summary["state"]), (200, "expired"))
        self.assertRefused("expired relay", self.relay("POST", link_id, capability, frame),
                           410, "link_expired")
        # A link made for the relay alone has no issuing device to read or cancel it.
        relay_only = self.server.control("link_create")["link_id"]
        self.assertRefused("relay-only link", self.server.request(
            "GET", "/v2/device-links/" + relay_only, token=alice["access_token"]),
            404, "unknown_link")

    # ------------------------------------------------------------ activation and health

    def test_activation_spends_an_invite_once_and_refuses_malformed_requests(self):
        invite = self.server.control("issue_invite")["invite"]
        key = list(range(16)) * 2

        def body(**changes):
            return dict({"invite_token": invite, "display_name": "Ann", "device_public_key": key},
                        **changes)

        for case, sent in [
            ("array", [invite, "Ann", key]),
            ("no invite", {"display_name": "Ann", "device_public_key": key}),
            ("invite not text", body(invite_token=7)),
            ("no name", {"invite_token": invite, "device_public_key": key}),
            ("name not text", body(display_name=None)),
            ("key of 31 bytes", body(device_public_key=key[:31])),
            ("key of 33 bytes", body(device_public_key=key + [0])),
            ("key byte above 255", body(device_public_key=key[:31] + [256])),
            ("key as text", body(device_public_key="AAEC")),
            ("key byte true", body(device_public_key=key[:31] + [True])),
            ("key bytes false", body(device_public_key=[False] * 32)),
        ]:
            self.assertRefused(case, self.server.request("POST", "/v1/activate", sent), 400,
                               "bad_request")
        for case, name in [("empty name", ""), ("blank name", " \t\u3000\u00a0")]:
            self.assertRefused(case, self.server.request("POST", "/v1/activate",
                                                         body(display_name=name)),
                               400, "bad_display_name")
        # Refused requests spend nothing.
        self.assertEqual(self.server.control("invite_state", token=invite)["state"], "open")
        self.assertRefused("unknown invite", self.server.request(
            "POST", "/v1/activate", body(invite_token=invite + "x")), 401, "invalid_invite")

        status, activated = self.server.request("POST", "/v1/activate", body())
        self.assertEqual(status, 200, activated)
        self.assertEqual(sorted(activated), ["access_token", "device_id", "user_id"])
        self.assertEqual(self.server.control("invite_state", token=invite)["state"], "spent")
        self.assertIn(activated["device_id"], self.server.control("state")["devices"])
        # The new device's token opens its own stream.
        status, _ = self.server.request("GET", "/v2/sync?limit=250",
                                        token=activated["access_token"])
        self.assertEqual(status, 200)
        self.assertRefused("spent invite", self.server.request("POST", "/v1/activate", body()),
                           401, "invalid_invite")

    def test_health_answers_exactly_ok(self):
        connection = http.client.HTTPSConnection("127.0.0.1", self.server.port,
                                                 context=self.server.context, timeout=30)
        connection.request("GET", "/health")
        reply = connection.getresponse()
        self.assertEqual((reply.status, reply.read()), (200, b"ok"))
        connection.close()

    # ------------------------------------------------------------ content type and JSON

    def test_json_bodies_need_their_content_type_and_strict_json(self):
        alice = self.account()
        token = alice["access_token"]
        endpoints = [
            ("POST", "/v1/activate", None),
            ("POST", "/v2/sessions/refresh", None),
            ("POST", "/v1/conversations", token),
            ("PUT", "/v1/devices/%s/keys" % alice["device_id"], token),
            ("POST", "/v2/events", token),
            ("POST", "/v2/sync/ack", token),
            ("POST", "/v2/sync/cursor/recover", token),
            ("POST", "/v1/blobs", token),
            ("POST", "/v2/account/trust/genesis", token),
        ]
        for method, path, auth in endpoints:
            for content_type in (None, "text/plain", "application/x-www-form-urlencoded",
                                 "application/jsonx"):
                self.assertRefused("%s %s as %s" % (method, path, content_type),
                                   self.server.request(method, path, {}, token=auth,
                                                       content_type=content_type),
                                   400, "unsupported_content_type")
            for case, raw in [("repeated key", b'{"a":1,"a":1}'), ("NaN", b'{"a":NaN}'),
                              ("UTF-16", '{}'.encode("utf-16")),
                              ("trailing text", b"{} x")]:
                self.assertRefused("%s %s %s" % (method, path, case),
                                   self.server.request(method, path, raw, token=auth), 400,
                                   "bad_json")
        # Parameters of the media type are allowed.
        status, _ = self.server.request("POST", "/v2/sync/cursor/recover", {}, token=token,
                                        content_type="application/json; charset=utf-8")
        self.assertEqual(status, 200)

    # ------------------------------------------------------------ presence

    def test_presence_needs_a_session_and_a_strict_id_and_follows_the_device(self):
        alice, bob = self.account(), self.account()
        path = "/v1/devices/%s/presence" % bob["device_id"]
        for case, token in [("no token", None), ("unknown token", "at_unknown"),
                            ("blank token", "")]:
            self.assertRefused(case, self.server.request("GET", path, token=token), 401,
                               "unauthorized")
        some_id = bob["device_id"]
        for case, device in [("upper case", some_id.upper()),
                             ("no hyphens", some_id.replace("-", "")),
                             ("urn", "urn:uuid:" + some_id), ("short", some_id[:-1])]:
            self.assertRefused("presence path " + case,
                               self.server.request("GET", "/v1/devices/%s/presence" % device,
                                                   token=alice["access_token"]), 400, "bad_id")
        self.assertRefused("unknown device",
                           self.server.request("GET", "/v1/devices/%s/presence" % uuid.uuid4(),
                                               token=alice["access_token"]), 404,
                           "unknown_device")

        def presence():
            status, reply = self.server.request("GET", path, token=alice["access_token"])
            self.assertEqual(status, 200, reply)
            self.assertEqual(sorted(reply), ["last_seen_ms", "online"])
            return reply

        # Seeded and never used: offline, never seen.
        self.assertEqual(presence(), {"online": False, "last_seen_ms": 0})
        # Any authenticated request of the device is a sighting.
        before = int(time.time() * 1000)
        self.server.request("GET", "/v2/sync", token=bob["access_token"])
        seen = presence()
        self.assertFalse(seen["online"])
        self.assertGreaterEqual(seen["last_seen_ms"], before)

        # Online while the device holds its realtime socket; seen when it lets go.
        async def with_socket():
            context = ssl.create_default_context(cafile=self.server.ca_file)
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(
                        "wss://127.0.0.1:%d/v2/ws" % self.server.port, ssl=context,
                        headers={"Authorization": "Bearer " + bob["access_token"]}) as ws:
                    while self.server.control("ws_count", device_id=bob["device_id"])[
                            "count"] != 1:
                        await asyncio.sleep(0.01)
                    self.assertTrue(presence()["online"])
                    await ws.close()
        closing = int(time.time() * 1000)
        asyncio.run(with_socket())
        while self.server.control("ws_count", device_id=bob["device_id"])["count"] != 0:
            time.sleep(0.01)
        after = presence()
        self.assertFalse(after["online"])
        self.assertGreaterEqual(after["last_seen_ms"], closing)

        # A fixed answer stands in for the device's own until it is cleared.
        self.server.control("set_presence", device_id=bob["device_id"],
                            presence={"online": "yes"})
        status, fixed = self.server.request("GET", path, token=alice["access_token"])
        self.assertEqual((status, fixed), (200, {"online": "yes"}))
        self.server.control("set_presence", device_id=bob["device_id"], presence=None)
        self.server.control("set_last_seen", device_id=bob["device_id"], last_seen_ms=5)
        self.assertEqual(presence(), {"online": False, "last_seen_ms": 5})

    def test_held_replies_go_out_in_the_order_released(self):
        alice, bob = self.account(), self.account()
        path = "/v1/devices/%s/presence" % bob["device_id"]
        self.server.control("inject", path=path, hold=True, times=1)
        results = {}

        def ask(name):
            results[name] = self.server.request("GET", path, token=alice["access_token"])

        first = threading.Thread(target=ask, args=("first",))
        first.start()
        while self.server.control("held")["count"] != 1:
            time.sleep(0.01)
        # The held reply was made when its request came: a later change does not reach it.
        self.server.control("set_last_seen", device_id=bob["device_id"], last_seen_ms=7)
        ask("second")
        self.assertEqual(results["second"], (200, {"online": False, "last_seen_ms": 7}))
        self.assertNotIn("first", results)
        self.assertEqual(self.server.control("release_held")["released"], 1)
        first.join(timeout=30)
        self.assertEqual(results["first"], (200, {"online": False, "last_seen_ms": 0}))


    # ------------------------------------------------------------ Noise relay

    def relay(self, method, link_id, capability, body=None, query=None, content_type=None):
        """A relay request with the capability header (none when `capability` is None)."""
        connection = http.client.HTTPSConnection("127.0.0.1", self.server.port,
                                                 context=self.server.context, timeout=30)
        headers = {}
        if capability is not None:
            headers["x-link-capability"] = capability
        if body is not None:
            if not isinstance(body, bytes):
                body = json.dumps(body).encode()
            headers["Content-Type"] = content_type or "application/json"
        path = "/v2/device-links/%s/noise" % link_id
        if query is not None:
            path += "?" + query
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        raw = reply.read()
        connection.close()
        try:
            return reply.status, json.loads(raw)
        except ValueError:
            return reply.status, None

    def test_noise_relay_is_opened_by_the_capability_and_keeps_each_sides_order(self):
        # Bytes whose base64url text holds '-' and '_', so the standard alphabet differs.
        cap = b"\xfb\xff" * 16
        link = self.server.control("link_create", capability=b64url(cap))
        link_id, capability = link["link_id"], link["capability"]
        frame = {"sender_role": "target", "frame_sequence": 1, "frame": b64url(b"m1")}
        wrong = b64url(bytes([cap[0] ^ 1]) + cap[1:])
        poll = "receiver_role=target&after_sequence=0"
        cases = [
            ("upper-case link id", ("POST", link_id.upper(), capability, frame), 400, "bad_id"),
            ("unknown link", ("POST", str(uuid.uuid4()), capability, frame), 404, "unknown_link"),
            ("no capability", ("POST", link_id, None, frame), 401, "missing_capability"),
            ("other capability", ("POST", link_id, wrong, frame), 403, "bad_capability"),
            ("padded capability", ("POST", link_id, capability + "=", frame), 403,
             "bad_capability"),
            ("standard alphabet capability", ("GET", link_id, b64std(cap), None, poll), 403,
             "bad_capability"),
            ("poll without capability", ("GET", link_id, None, None, poll), 401,
             "missing_capability"),
            ("extra member", ("POST", link_id, capability, dict(frame, extra=1)), 400,
             "bad_frame"),
            ("unknown role", ("POST", link_id, capability, dict(frame, sender_role="Target")),
             400, "bad_frame"),
            ("sequence 0", ("POST", link_id, capability, dict(frame, frame_sequence=0)), 400,
             "bad_frame"),
            ("sequence beyond u16", ("POST", link_id, capability,
                                     dict(frame, frame_sequence=65536)), 400, "bad_frame"),
            ("padded frame", ("POST", link_id, capability, dict(frame, frame="bTE=")), 400,
             "bad_frame"),
            ("frame with stray bits", ("POST", link_id, capability, dict(frame, frame="bTF")),
             400, "bad_frame"),
            ("empty frame", ("POST", link_id, capability, dict(frame, frame="")), 400,
             "bad_frame"),
            ("frame over 65536 bytes", ("POST", link_id, capability,
                                        dict(frame, frame=b64url(bytes(65537)))), 400,
             "bad_frame"),
            ("frame 2 before frame 1", ("POST", link_id, capability,
                                        dict(frame, frame_sequence=2)), 409, "out_of_order"),
            ("role missing from the query", ("GET", link_id, capability, None,
                                             "after_sequence=0"), 400, "bad_query"),
            ("leading zero", ("GET", link_id, capability, None,
                              "receiver_role=target&after_sequence=00"), 400, "bad_query"),
            ("after sequence beyond u16", ("GET", link_id, capability, None,
                                           "receiver_role=target&after_sequence=65536"), 400,
             "bad_query"),
            ("repeated parameter", ("GET", link_id, capability, None, poll + "&after_sequence=0"),
             400, "bad_query"),
        ]
        for case, request, status, code in cases:
            method, path_id, header, body = request[:4]
            query = request[4] if len(request) > 4 else None
            self.assertRefused(case, self.relay(method, path_id, header, body, query),
                               status, code)
        self.assertRefused("frame without content type", self.relay(
            "POST", link_id, capability, frame, content_type="text/plain"), 400,
            "unsupported_content_type")
        self.assertEqual(self.server.control("link_state", link_id=link_id)["frames"],
                         {"issuer": [], "target": []})

        # The well-formed frames are kept in order, each side numbered from 1; the replies
        # carry the link's hashes, computed here from their definitions.
        status, reply = self.relay("POST", link_id, capability, frame)
        self.assertEqual(status, 200, reply)
        account = uuid.UUID(link["account_id"]).bytes
        self.assertEqual(reply["capability_hash"], b64url(labelled_hash(
            b"ZELT1/capability-hash", account, uuid.UUID(link_id).bytes, cap)))
        self.assertEqual(reply["origin_hash"], b64url(labelled_hash(
            b"ZELT1/origin", ("https://127.0.0.1:%d" % self.server.port).encode())))
        self.assertEqual(reply["peer_frames"], [])
        self.assertEqual(self.relay("POST", link_id, capability, frame)[0], 200)  # a repeat
        self.server.control("link_post", link_id=link_id, frame=b64url(b"m2"))
        status, reply = self.relay("POST", link_id, capability,
                                   dict(frame, frame_sequence=2, frame=b64url(b"m3")))
        self.assertEqual(reply["peer_frames"], [
            {"sender_role": "issuer", "frame_sequence": 1, "frame": b64url(b"m2")}])
        self.assertEqual(self.relay("GET", link_id, capability, None,
                                    "receiver_role=target&after_sequence=1")[1]["peer_frames"],
                         [])
        issuer_view = self.relay("GET", link_id, capability, None,
                                 "receiver_role=issuer&after_sequence=0")[1]["peer_frames"]
        self.assertEqual([f["frame_sequence"] for f in issuer_view], [1, 2])
        self.assertEqual(self.server.control("link_state", link_id=link_id)["frames"]["target"],
                         [b64url(b"m1"), b64url(b"m3")])

        self.server.control("link_expire", link_id=link_id)
        self.assertRefused("expired link", self.relay("GET", link_id, capability, None, poll),
                           410, "link_expired")


    # ------------------------------------------------------------ calls

    def test_call_endpoints_need_a_session_and_the_relay_reads_requests_strictly(self):
        alice, bob = self.account(), self.account()
        self.server.control("call_ice_config")
        self.assertRefused("no token", self.server.request("GET", "/v1/calls/ice-config"),
                           401, "unauthorized")
        self.assertRefused("unknown token",
                           self.server.request("GET", "/v1/calls/ice-config", token="at_x"),
                           401, "unauthorized")
        status, config = self.server.request("GET", "/v1/calls/ice-config",
                                             token=alice["access_token"])
        self.assertEqual(status, 200)
        self.assertIsInstance(config["ice_servers"], list)
        self.assertIsInstance(config["ttl_seconds"], int)

        call_id, conversation_id = str(uuid.uuid4()), str(uuid.uuid4())

        def request(**changes):
            body = {"type": "webrtc", "version": 1, "call_id": call_id,
                    "conversation_id": conversation_id,
                    "target_device_id": bob["device_id"],
                    "payload": {"kind": "opaque", "ciphertext": "QUJD"}}
            body.update(changes)
            return json.dumps(body)

        refused = [
            "not json",
            "[1]",
            request(type="WebRTC"),
            request(version=256),
            request(version=-1),
            request(version=True),
            request(version=1.0),
            request(call_id=call_id.upper()),
            request(conversation_id="x"),
            request(target_device_id=str(uuid.uuid4())),
            request(payload={"kind": "opaque", "ciphertext": "QUJDRA"}),
            request(payload={"kind": "opaque", "ciphertext": "QUJD RA=="}),
            request(payload={"kind": "opaque"}),
            request(payload={"kind": "clear", "ciphertext": "QUJD"}),
            request(payload="QUJD"),
            request()[:-1] + ',"type":"webrtc"}',
        ]
        forged = str(uuid.uuid4())

        async def exchange():
            context = ssl.create_default_context(cafile=self.server.ca_file)
            url = "wss://127.0.0.1:%d/v1/ws" % self.server.port
            async with aiohttp.ClientSession() as session:
                with self.assertRaises(aiohttp.WSServerHandshakeError) as refused_upgrade:
                    await session.ws_connect(url, ssl=context,
                                             headers={"Authorization": "Bearer at_x"})
                self.assertEqual(refused_upgrade.exception.status, 401)
                async with session.ws_connect(
                        url, ssl=context,
                        headers={"Authorization": "Bearer " + alice["access_token"]}) as a, \
                        session.ws_connect(
                            url, ssl=context,
                            headers={"Authorization": "Bearer " + bob["access_token"]}) as b:
                    while self.server.control("call_ws_count", device_id=bob["device_id"])[
                            "count"] != 1:
                        await asyncio.sleep(0.01)
                    for text in refused:
                        await a.send_str(text)
                    await a.send_bytes(b"binary")
                    await a.send_str(request(sender_device_id=forged, extra=[1]))
                    return json.loads((await b.receive(timeout=10)).data)

        envelope = asyncio.run(exchange())
        self.assertEqual(list(envelope), ["type", "version", "call_id", "conversation_id",
                                          "sender_device_id", "target_device_id", "payload"])
        self.assertEqual(envelope["sender_device_id"], alice["device_id"])
        self.assertEqual(envelope["target_device_id"], bob["device_id"])
        self.assertEqual(envelope["payload"], {"kind": "opaque", "ciphertext": "QUJD"})
        log = self.server.control("call_ws_log")
        mine = [r for r in log["refused"] if r["sender"] == alice["device_id"]]
        self.assertEqual(len(mine), len(refused) + 1)

class StandardInputTest(unittest.TestCase):
    """The server serves quietly whatever its standard input is: a file of commands, an empty
    file or none at all (a server started in the background by hand)."""

    def serve(self, stdin, keep_running, preexec_fn=None):
        command = [sys.executable, SERVER] + (["--keep-running"] if keep_running else [])
        process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        hello = json.loads(process.stdout.readline())
        return process, hello

    def health(self, hello):
        port = int(hello["base_url"].rsplit(":", 1)[1])
        connection = http.client.HTTPSConnection(
            "127.0.0.1", port, context=ssl.create_default_context(cafile=hello["ca_file"]),
            timeout=30)
        connection.request("GET", "/health")
        reply = connection.getresponse()
        body = reply.read()
        connection.close()
        return reply.status, body

    def stop(self, process):
        process.terminate()
        process.wait(timeout=30)
        said = process.stderr.read().decode()
        process.stdout.close()
        process.stderr.close()
        return said

    def test_a_file_or_no_standard_input_is_served_quietly(self):
        with tempfile.TemporaryDirectory() as folder:
            empty = os.path.join(folder, "empty")
            open(empty, "w").close()
            for case, stdin, preexec_fn in [
                    ("an empty file", empty, None),
                    ("no standard input", subprocess.DEVNULL, lambda: os.close(0))]:
                opened = open(stdin, "rb") if isinstance(stdin, str) else stdin
                try:
                    process, hello = self.serve(opened, True, preexec_fn)
                finally:
                    if isinstance(stdin, str):
                        opened.close()
                self.assertEqual(self.health(hello), (200, b"ok"), case)
                self.assertEqual(self.stop(process), "", case)

            # Without --keep-running, the commands of a file are answered and the server ends
            # with the file.
            commands = os.path.join(folder, "commands")
            with open(commands, "w") as f:
                f.write(json.dumps({"op": "issue_invite"}) + "\n")
            with open(commands, "rb") as f:
                process, _ = self.serve(f, False)
            reply = json.loads(process.stdout.readline())
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(process.wait(timeout=30), 0)
            self.assertEqual(process.stderr.read(), b"")
            process.stdout.close()
            process.stderr.close()


if __name__ == "__main__":
    unittest.main()
