#!/usr/bin/python3
"""Sending and editing between devices in separate processes, through the window's backend.

Every device is a quorvel_test_window_device process: its sends, edits and new chats go
through ChatBackend's own invokables on an offscreen Qt application, the path the window
takes; it receives with one cycle of its sync loop. Each has its own data directory and its
own Secret Service (a private D-Bus session with an unlocked gnome-keyring that outlives the
process, so a restarted device finds its session and key again). The devices' stores are
read back and compared; the server's per-device streams show what was delivered how often.

Environment: QUORVEL_SOURCE_DIR (the source tree) and QUORVEL_TEST_WINDOW_DEVICE (the
executable). Where libfaketime is installed, one test moves a device's wall clock.
"""

import collections
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("QUORVEL_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "sync"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))

from multiprocess_test import (Device, Keyring, LineReader, Server, close_all,  # noqa: E402
                               wait_until)
from preload import preload  # noqa: E402

WINDOW_DEVICE_BIN = os.environ.get("QUORVEL_TEST_WINDOW_DEVICE", "")
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

SENT = "E2EE-сообщение отправлено"
LEFT_IN_OUTBOX = "Сообщение зашифровано и осталось в outbox"
EDIT_SAVED = "Сообщение изменено"
EDIT_QUEUED = "Изменение осталось в очереди"
SYNC_IDLE = ["E2EE-синхронизация активна"]


class WindowDevice(Device):
    """A device whose window sends; start() may be called again after a stop or a kill."""

    def start(self):
        env = dict(self.keyring.env)
        env.update({
            "LOCALAPPDATA": os.path.join(self.root, "data"),
            "QUORVEL_SERVER_URL": self.server.base_url,
            "SSL_CERT_FILE": self.server.ca_file,
            "QT_QPA_PLATFORM": "offscreen",
        })
        env.update(self.extra_env())
        self.process = subprocess.Popen(
            [WINDOW_DEVICE_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            encoding="utf-8", env=env)
        self.reader = LineReader(self.process.stdout)
        first = self.reader.read(self.name + " to start")
        if first != "ready":
            raise AssertionError("%s did not start: %s" % (self.name, first))

    def extra_env(self):
        return {}

    def stop(self):
        """Quits the process as a closed window does; it must end cleanly."""
        self.write("quit")
        self.process.wait(timeout=60)
        self.process.stdout.close()
        self.process.stdin.close()
        failure = self.exit_failure()
        if failure:
            raise AssertionError(failure)

    def direct(self, peer):
        return self.command("direct " + peer.device_id)[1]

    def group(self, members, title):
        return self.command("group %s %s" % (",".join(m.device_id for m in members), title))[1]

    def send_text(self, conversation, text, expected_status=SENT):
        event, status = self.command("send %s %s" % (conversation, text))[1].split(" ", 1)
        assert status == expected_status, "%s: sending %r: %s" % (self.name, text, status)
        return event

    def edit_text(self, conversation, event, text, expected_status=EDIT_SAVED):
        status = self.command("edit %s %s %s" % (conversation, event, text))[1]
        assert status == expected_status, "%s: editing to %r: %s" % (self.name, text, status)


class ClockedWindowDevice(WindowDevice):
    """A window device whose wall clock the test moves (libfaketime, read again at every
    look at the clock); its timers and time-outs keep to the real monotonic clock."""

    def extra_env(self):
        self.clock_file = os.path.join(self.root, "clock")
        if not os.path.exists(self.clock_file):
            os.makedirs(self.root, exist_ok=True)
            self.set_clock(0)
        return {
            # After the AddressSanitizer runtime in a sanitizer build.
            "LD_PRELOAD": preload(WINDOW_DEVICE_BIN, FAKETIME_LIB),
            "FAKETIME_TIMESTAMP_FILE": self.clock_file,
            "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        }

    def set_clock(self, seconds):
        """The clock reads `seconds` away from the real time from now on."""
        with open(self.clock_file, "w") as out:
            out.write("%+d\n" % seconds)


class ActivatedWindowDevice(WindowDevice):
    """A device of a new account that signs in through its window with an invite the server
    issued; its window's own sync loop then receives (never the "sync" command)."""

    def __init__(self, server, root, name):  # pylint: disable=super-init-not-called
        self.server = server
        self.root = root
        self.name = name
        self.keyring = Keyring(os.path.join(root, "keyring"))
        self.process = None
        try:
            self.start()
            invite = server.control("issue_invite")["invite"]
            self.device_id = self.command("activate %s %s" % (invite, name))[1]
        except BaseException:
            self.close()
            raise


class WindowMultiProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WINDOW_DEVICE_BIN:
            raise unittest.SkipTest("QUORVEL_TEST_WINDOW_DEVICE is not set")
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quorvel-window-multiprocess-")
        self.devices = []
        self.server.control("clear_injections")

    def tearDown(self):
        try:
            self.server.control("clear_injections")
            close_all(self.devices)
        finally:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def ready(self, *names):
        """Devices of new accounts whose first cycles founded their trust."""
        devices = []
        for name in names:
            device = WindowDevice(self.server, os.path.join(self.scratch, name), name)
            self.devices.append(device)
            devices.append(device)
        for device in devices:
            self.assertEqual(device.sync(), SYNC_IDLE, device.name)
        return devices

    def sync_all(self, devices):
        for device in devices:
            device.sync()

    def sync_until(self, what, devices, probe):
        def cycle():
            self.sync_all(devices)
            return probe()
        return wait_until(what, cycle, step=0.2)

    def shown(self, device, conversation):
        """(event, sender device, text, edited) per row; no row may be pending."""
        rows = device.rows(conversation)
        self.assertFalse([r for r in rows if r[4]], "%s: rows still pending" % device.name)
        return [(r[0], r[1], r[5], r[3]) for r in rows]

    def assertEveryoneShows(self, devices, conversation, expected):
        for device in devices:
            self.assertEqual(self.shown(device, conversation), expected, device.name)

    def assertDeliveredOnce(self, device, events):
        """The device's stream on the server holds each of `events` exactly once."""
        stream = self.server.control("events", device_id=device.device_id)["events"]
        counts = collections.Counter(e["client_event_id"] for e in stream)
        for event in events:
            self.assertEqual(counts[event], 1, "%s: %s" % (device.name, event))
        self.assertEqual(sum(counts.values()), len(counts), device.name)

    def test_direct_chat_both_ways_and_a_stopped_device_catches_up(self):
        alice, bob = self.ready("alice", "bob")
        chat = alice.direct(bob)
        a1 = alice.send_text(chat, "Привет, Боб!")
        bob.sync()
        b1 = bob.send_text(chat, "Привет, Алиса")
        alice.sync()
        a2 = alice.send_text(chat, "как дела?")
        bob.sync()
        bob.edit_text(chat, b1, "Привет, Алиса!")
        alice.sync()
        alice.edit_text(chat, a1, "Привет, Боб! (исправлено)")
        self.sync_all((bob, alice, bob))
        # Further cycles bring nothing new.
        for device in (alice, bob):
            self.assertEqual(device.sync(), SYNC_IDLE, device.name)
        expected = [(a1, alice.device_id, "Привет, Боб! (исправлено)", True),
                    (b1, bob.device_id, "Привет, Алиса!", True),
                    (a2, alice.device_id, "как дела?", False)]
        self.assertEveryoneShows((alice, bob), chat, expected)

        # Bob's process is stopped while Alice writes and edits; started again, he catches up.
        bob.stop()
        a3 = alice.send_text(chat, "ты здесь?")
        a4 = alice.send_text(chat, "ответь, когда вернёшься")
        alice.edit_text(chat, a3, "ты здесь? 🙂")
        bob.start()
        self.assertEqual(self.shown(bob, chat), expected)
        bob.sync()
        b2 = bob.send_text(chat, "вернулся")
        self.sync_all((alice, bob))
        expected += [(a3, alice.device_id, "ты здесь? 🙂", True),
                     (a4, alice.device_id, "ответь, когда вернёшься", False),
                     (b2, bob.device_id, "вернулся", False)]
        self.assertEveryoneShows((alice, bob), chat, expected)
        self.assertDeliveredOnce(bob, [a1, a2, a3, a4])
        self.assertDeliveredOnce(alice, [b1, b2])

    def test_devices_activated_with_invites_talk_through_their_windows(self):
        alice = ActivatedWindowDevice(self.server, os.path.join(self.scratch, "alice"), "alice")
        self.devices.append(alice)
        bob = ActivatedWindowDevice(self.server, os.path.join(self.scratch, "bob"), "bob")
        self.devices.append(bob)
        self.assertNotEqual(alice.device_id, bob.device_id)
        chat = alice.direct(bob)
        a1 = alice.send_text(chat, "Привет от новой Алисы")
        # The windows' own loops receive and decrypt: no "sync" command here.
        wait_until("bob's loop to decrypt the message",
                   lambda: [r[5] for r in bob.rows(chat)] == ["Привет от новой Алисы"])
        b1 = bob.send_text(chat, "Привет, Алиса")
        wait_until("alice's loop to decrypt the answer",
                   lambda: [r[5] for r in alice.rows(chat)][-1:] == ["Привет, Алиса"])
        self.assertEveryoneShows((alice, bob), chat, [
            (a1, alice.device_id, "Привет от новой Алисы", False),
            (b1, bob.device_id, "Привет, Алиса", False)])
        self.assertDeliveredOnce(bob, [a1])
        self.assertDeliveredOnce(alice, [b1])

    def test_group_of_three_accounts(self):
        alice, bob, carol = self.ready("alice", "bob", "carol")
        everyone = (alice, bob, carol)
        group = alice.group((carol, bob), "Трое")
        a1 = alice.send_text(group, "Всем привет")
        self.sync_all((bob, carol))
        b1 = bob.send_text(group, "привет от Боба")
        self.sync_all((carol, alice))
        c1 = carol.send_text(group, "и от Кэрол")
        self.sync_all((alice, bob))
        alice.edit_text(group, a1, "Всем добрый день")
        carol.edit_text(group, c1, "и от Кэрол!")
        bob.edit_text(group, b1, "привет от Боба!")
        self.sync_all(everyone)
        for device in everyone:
            self.assertEqual(device.sync(), SYNC_IDLE, device.name)
        self.assertEveryoneShows(everyone, group, [
            (a1, alice.device_id, "Всем добрый день", True),
            (b1, bob.device_id, "привет от Боба!", True),
            (c1, carol.device_id, "и от Кэрол!", True),
        ])
        self.assertDeliveredOnce(alice, [b1, c1])
        self.assertDeliveredOnce(bob, [a1, c1])
        self.assertDeliveredOnce(carol, [a1, b1])

    def test_failed_sends_stay_pending_and_go_out_exactly_once(self):
        alice, bob = self.ready("alice", "bob")
        chat = alice.direct(bob)
        first = alice.send_text(chat, "до сбоев")
        bob.sync()

        def pending(device, event):
            return [r[4] for r in device.rows(chat) if r[0] == event] == [True]

        def arrived(event):
            return lambda: any(r[0] == event for r in bob.rows(chat))

        events = [first]
        # The server answers 500, or closes the connection, on the send's POST.
        failures = [("500", {"status": 500, "body": "{}"}), ("dropped", {"drop": True})]
        for name, failure in failures:
            self.server.control("inject", path="/v2/events", method="POST", **failure)
            event = alice.send_text(chat, "при сбое " + name, LEFT_IN_OUTBOX)
            self.assertTrue(pending(alice, event), name)
            self.sync_until("bob to receive the send that met " + name, (alice, bob),
                            arrived(event))
            self.assertFalse(pending(alice, event), name)
            events.append(event)

        # An edit the server refuses stays queued, then goes out.
        self.server.control("inject", path="/v2/events", method="POST", status=500, body="{}")
        alice.edit_text(chat, first, "до сбоев (исправлено)", EDIT_QUEUED)
        self.sync_until("bob to receive the queued edit", (alice, bob),
                        lambda: [r[5] for r in bob.rows(chat) if r[0] == first]
                        == ["до сбоев (исправлено)"])

        # The server holds the send's POST unanswered: the window shows the message pending
        # while it waits. The held connection then breaks; the message stays pending and a
        # later flush sends it once.
        self.server.control("clear_requests")
        self.server.control("inject", path="/v2/events", method="POST", stall=True)
        stalled = alice.command("start %s %s" % (chat, "в зависшем запросе"))[1]
        wait_until("the window's POST /v2/events to reach the server",
                   lambda: self.server.control("requests", path="/v2/events")["requests"])
        self.assertTrue(pending(alice, stalled))
        self.assertEqual(self.server.control("release_stalled")["released"], 1)
        self.assertEqual(alice.command("finish")[1], LEFT_IN_OUTBOX)
        self.assertTrue(pending(alice, stalled))
        self.sync_until("bob to receive the message whose POST was held", (alice, bob),
                        arrived(stalled))
        events.append(stalled)

        self.sync_all((alice, bob))
        expected = [(first, alice.device_id, "до сбоев (исправлено)", True),
                    (events[1], alice.device_id, "при сбое 500", False),
                    (events[2], alice.device_id, "при сбое dropped", False),
                    (stalled, alice.device_id, "в зависшем запросе", False)]
        self.assertEveryoneShows((alice, bob), chat, expected)
        self.assertDeliveredOnce(bob, events)

    def test_a_clock_stepped_back_keeps_the_order_and_the_edit(self):
        if not os.path.exists(FAKETIME_LIB):
            self.skipTest("libfaketime is not installed")
        alice = ClockedWindowDevice(self.server, os.path.join(self.scratch, "alice"), "alice")
        self.devices.append(alice)
        bob = WindowDevice(self.server, os.path.join(self.scratch, "bob"), "bob")
        self.devices.append(bob)
        for device in (alice, bob):
            self.assertEqual(device.sync(), SYNC_IDLE, device.name)
        chat = alice.direct(bob)

        # The first message meets a 500 and waits for its back-off; then Alice's clock goes
        # back 5 s. Her edit of it and her next message, written after it, carry earlier
        # times: they wait for it instead of going first.
        self.server.control("inject", path="/v2/events", method="POST", status=500, body="{}")
        first = alice.send_text(chat, "до шага часов", LEFT_IN_OUTBOX)
        alice.set_clock(-5)
        alice.edit_text(chat, first, "до шага часов (исправлено)", EDIT_QUEUED)
        second = alice.send_text(chat, "после шага часов", LEFT_IN_OUTBOX)
        self.assertEqual([(r[0], r[5], r[4]) for r in alice.rows(chat)],
                         [(first, "до шага часов (исправлено)", True),
                          (second, "после шага часов", True)])

        alice.set_clock(0)
        self.sync_until("bob to receive both messages", (alice, bob),
                        lambda: len(bob.rows(chat)) == 2)
        self.sync_all((alice, bob))
        self.assertEveryoneShows((alice, bob), chat, [
            (first, alice.device_id, "до шага часов (исправлено)", True),
            (second, alice.device_id, "после шага часов", False)])
        self.assertDeliveredOnce(bob, [first, second])

    def test_a_message_in_flight_when_the_process_was_killed_goes_with_the_next_start(self):
        alice, bob = self.ready("alice", "bob")
        chat = alice.direct(bob)
        # The server holds the send's POST unanswered; the process dies while it waits.
        self.server.control("clear_requests")
        self.server.control("inject", path="/v2/events", method="POST", stall=True)
        message = alice.command("start %s %s" % (chat, "в полёте при сбое"))[1]
        wait_until("the window's POST /v2/events to reach the server",
                   lambda: self.server.control("requests", path="/v2/events")["requests"])
        alice.kill()
        self.server.control("release_stalled")

        # The new process holds the data directory: the dead one's claim does not keep the
        # message waiting for its lease, the first cycle sends it.
        alice.start()
        self.assertEqual(alice.sync(), ["E2EE sync: отправлено 1, получено 0, расшифровано 0"])
        bob.sync()
        self.assertEveryoneShows((alice, bob), chat,
                                 [(message, alice.device_id, "в полёте при сбое", False)])
        self.assertDeliveredOnce(bob, [message])


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
