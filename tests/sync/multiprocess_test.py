#!/usr/bin/python3
"""Devices in separate processes talking through the loopback test server.

Every device is its own quorvel_test_device process with its own data directory and its own
Secret Service: a private D-Bus session with a gnome-keyring unlocked for it, which outlives
the device process so a restarted device finds its session and pickle key again.

Environment: QUORVEL_SOURCE_DIR (the source tree) and QUORVEL_TEST_DEVICE (the executable).
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("QUORVEL_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
DEVICE_BIN = os.environ.get("QUORVEL_TEST_DEVICE", "")
KEYRING_PASSWORD = b"quorvel-test"
# Upper bound of every wait; reaching it fails the test with a description of what was awaited.
PATIENCE_S = 120


def wait_until(what, probe, patience=PATIENCE_S, step=0.1):
    """Calls probe() until it returns something true; returns that value."""
    deadline = time.monotonic() + patience
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for: %s" % what)
        time.sleep(step)


class LineReader:
    """Reads a pipe's lines on a thread so that reads can be bounded."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        thread.start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def read(self, what, patience=PATIENCE_S):
        try:
            line = self.lines.get(timeout=patience)
        except queue.Empty:
            raise AssertionError("no answer while waiting for: %s" % what)
        if line is None:
            raise AssertionError("the process ended while waiting for: %s" % what)
        return line


class Server:
    def __init__(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests/server/quorvel_test_server.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        self.reader = LineReader(self.process.stdout)
        info = json.loads(self.reader.read("the test server's start-up line", 60))
        self.base_url = info["base_url"]
        self.ca_file = info["ca_file"]
        self.lock = threading.Lock()

    def control(self, op, **args):
        with self.lock:
            self.process.stdin.write(json.dumps({"op": op, "args": args}) + "\n")
            self.process.stdin.flush()
            reply = json.loads(self.reader.read("control reply to " + op))
        if not reply.get("ok", False):
            raise AssertionError("control %s failed: %s" % (op, reply))
        return reply

    def close(self):
        """Ends the server; raises unless it ended cleanly when its input closed."""
        self.process.stdin.close()
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the test server did not stop") from None
        if status != 0:
            raise AssertionError("the test server exited with status %d" % status)


class Keyring:
    """A private session bus with an unlocked gnome-keyring and a private home."""

    def __init__(self, root):
        home = os.path.join(root, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "QUORVEL_KEYRING_PASSWORD": KEYRING_PASSWORD.decode(),
        })
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, text=True, env=self.env)
        address = self.bus.stdout.readline().strip()
        if not address:
            raise AssertionError("dbus-daemon did not report its address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        unlocked = subprocess.run(
            ["gnome-keyring-daemon", "--unlock", "--components=secrets"],
            input=KEYRING_PASSWORD, env=self.env, capture_output=True, timeout=60)
        if unlocked.returncode != 0:
            raise AssertionError("gnome-keyring-daemon failed: %r" % unlocked.stderr)

        # The daemon forks before it owns its bus name; a client arriving earlier would
        # activate a second, locked daemon.
        def owned():
            probe = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.secrets"],
                env=self.env, capture_output=True, text=True)
            return "boolean true" in probe.stdout
        wait_until("the keyring to own org.freedesktop.secrets", owned, 30, 0.05)

    def close(self):
        # The keyring daemon leaves when its bus goes away.
        self.bus.terminate()
        try:
            self.bus.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.bus.kill()
            self.bus.wait()


class Device:
    """One device process; start() may be called again after a kill."""

    # The process the test killed on purpose, whose exit status says nothing.
    killed = None

    def __init__(self, server, root, name):
        self.server = server
        self.root = root
        self.name = name
        seeded = server.control("seed_session", display_name=name)
        self.user_id = seeded["user_id"]
        self.device_id = seeded["device_id"]
        self.keyring = Keyring(os.path.join(root, "keyring"))
        self.process = None
        try:
            self.start()
            self.command("login %s %s %s %s %s" % (self.user_id, self.device_id,
                                                   seeded["access_token"],
                                                   seeded["refresh_token"], name))
        except BaseException:
            self.close()
            raise

    def start(self):
        env = dict(self.keyring.env)
        env["QUORVEL_TEST_BASE_URL"] = self.server.base_url
        env["SSL_CERT_FILE"] = self.server.ca_file
        self.process = subprocess.Popen(
            [DEVICE_BIN, os.path.join(self.root, "data")], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, encoding="utf-8", env=env)
        self.reader = LineReader(self.process.stdout)
        first = self.reader.read(self.name + " to start")
        if first != "ready":
            raise AssertionError("%s did not start: %s" % (self.name, first))

    def write(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def answer(self, what):
        """The data lines and the final "ok" text of one command."""
        data = []
        while True:
            line = self.reader.read("%s: %s" % (self.name, what))
            if line == "ok" or line.startswith("ok "):
                return data, line[3:]
            if line.startswith("error"):
                raise AssertionError("%s: %s failed: %s" % (self.name, what, line))
            data.append(line)

    def command(self, line):
        self.write(line)
        return self.answer(line)

    def create(self, peer):
        return self.command("create " + peer.device_id)[1]

    def send(self, conversation, peer, text):
        return self.command("send %s %s %s" % (conversation, peer.device_id, text))[1]

    def edit(self, conversation, peer, event, text):
        return self.command("edit %s %s %s %s" % (conversation, peer.device_id, event, text))[1]

    def sync(self):
        return [line[len("status "):] for line in self.command("sync")[0]]

    def rows(self, conversation):
        """(event id, sender device, kind, edited, pending, text) per message, oldest first."""
        rows = []
        for line in self.command("dump " + conversation)[0]:
            tag, event, sender, kind, edited, pending, *text = line.split(" ", 6)
            assert tag == "row", line
            rows.append((event, sender, kind, edited == "1", pending == "1",
                         text[0] if text else ""))
        return rows

    def quit(self):
        """Ends the process as a user quits it; raises unless it ended cleanly."""
        self.write("quit")
        self.process.wait(timeout=PATIENCE_S)
        self.process.stdout.close()
        self.process.stdin.close()
        failure = self.exit_failure()
        if failure:
            raise AssertionError(failure)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=30)
        self.process.stdout.close()
        self.process.stdin.close()
        self.killed = self.process

    def exit_failure(self):
        """Why the process's end was not a clean one, or None: a device must end by itself
        with status 0 when told to quit. A sanitizer's report, or a crash, in a device gives
        another status, which must fail the test even when every answer looked right."""
        status = self.process.returncode
        if status == 0:
            return None
        if status < 0:
            return "%s ended by signal %d" % (self.name, -status)
        return "%s exited with status %d" % (self.name, status)

    def close(self):
        """Quits the process (unless the test killed it) and ends its keyring; raises when
        the process did not end cleanly."""
        failure = None
        try:
            if self.process and self.process is not self.killed:
                if self.process.poll() is None:
                    try:
                        self.write("quit")
                        self.process.wait(timeout=30)
                    except BrokenPipeError:
                        self.process.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        self.process.kill()
                        self.process.wait()
                        failure = "%s did not quit" % self.name
                failure = failure or self.exit_failure()
        finally:
            self.keyring.close()
        if failure:
            raise AssertionError(failure)


def sqlite3_shell(database, command):
    """Runs the `sqlite3` shell on the database with one command, as a user would from a
    terminal (the README sends users there for the transcription settings); its output."""
    run = subprocess.run(["sqlite3", "-bail", "-cmd", ".timeout 5000", database, command],
                         capture_output=True, text=True, timeout=PATIENCE_S)
    if run.returncode != 0:
        raise AssertionError("sqlite3 %r failed: %s%s" % (command, run.stdout, run.stderr))
    return run.stdout


def close_all(devices):
    """Closes every device, even after one of them failed; then raises what failed."""
    failures = []
    for device in devices:
        try:
            device.close()
        except AssertionError as failure:
            failures.append(str(failure))
    if failures:
        raise AssertionError("; ".join(failures))


class MultiProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DEVICE_BIN:
            raise unittest.SkipTest("QUORVEL_TEST_DEVICE is not set")
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quorvel-multiprocess-")
        self.devices = []

    def tearDown(self):
        try:
            close_all(self.devices)
        finally:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def device(self, name):
        device = Device(self.server, os.path.join(self.scratch, name), name)
        self.devices.append(device)
        return device

    def pair(self):
        """Two accounts whose first cycles created their trust; a direct chat between them."""
        alice = self.device("alice")
        bob = self.device("bob")
        for d in (alice, bob):
            self.assertEqual(d.sync(), ["E2EE-синхронизация активна"], d.name)
        return alice, bob, alice.create(bob)

    def sync_until(self, what, devices, probe):
        def cycle():
            for d in devices:
                d.sync()
            return probe()
        return wait_until(what, cycle, step=0.2)

    def assertConversation(self, device, conversation, expected):
        """The device's rows are exactly `expected`: (event, text, edited), in this order."""
        rows = device.rows(conversation)
        self.assertEqual([(r[0], r[5], r[3]) for r in rows], expected, device.name)
        self.assertFalse(any(r[4] for r in rows), "%s: rows still pending" % device.name)

    def test_two_processes_exchange_texts_and_an_edit(self):
        alice, bob, chat = self.pair()
        first = alice.send(chat, bob, "Привет, Боб!")
        second = alice.send(chat, bob, "как дела?")
        self.assertEqual(alice.sync(), ["E2EE sync: отправлено 2, получено 0, расшифровано 0"])
        self.assertEqual(bob.sync(), ["E2EE sync: отправлено 0, получено 2, расшифровано 2"])

        reply = bob.send(chat, alice, "всё хорошо")
        self.assertEqual(bob.sync(), ["E2EE sync: отправлено 1, получено 0, расшифровано 0"])
        self.assertEqual(alice.sync(), ["E2EE sync: отправлено 0, получено 1, расшифровано 1"])

        alice.edit(chat, bob, first, "Привет, Боб! (исправлено)")
        alice.sync()
        self.assertEqual(bob.sync(), ["E2EE sync: отправлено 0, получено 1, расшифровано 1"])

        # Further cycles bring nothing new and duplicate nothing.
        for d in (alice, bob, alice, bob):
            self.assertEqual(d.sync(), ["E2EE-синхронизация активна"], d.name)
        expected = [(first, "Привет, Боб! (исправлено)", True), (second, "как дела?", False),
                    (reply, "всё хорошо", False)]
        self.assertConversation(bob, chat, expected)
        self.assertConversation(alice, chat, expected)
        senders = {r[0]: r[1] for r in bob.rows(chat)}
        self.assertEqual(senders, {first: alice.device_id, second: alice.device_id,
                                   reply: bob.device_id})

    def test_sender_killed_in_the_middle_of_a_flush_delivers_once_after_restart(self):
        alice, bob, chat = self.pair()
        before = alice.send(chat, bob, "до сбоя")
        alice.sync()
        message = alice.send(chat, bob, "пережило SIGKILL")

        # The server holds the next POST /v2/events unanswered: the flush is certainly
        # mid-request when the process dies.
        self.server.control("clear_requests")
        self.server.control("inject", path="/v2/events", method="POST", stall=True, times=1)
        alice.write("sync")
        wait_until("alice's POST /v2/events to reach the server",
                   lambda: self.server.control("requests", path="/v2/events")["requests"])
        alice.kill()
        self.server.control("clear_injections")

        alice.start()
        # The restarted process still holds the unsent message.
        self.assertIn((message, "пережило SIGKILL", True),
                      [(r[0], r[5], r[4]) for r in alice.rows(chat)])
        self.sync_until("bob to receive the message sent before the kill", (alice, bob),
                        lambda: any(r[0] == message for r in bob.rows(chat)))
        for d in (alice, bob):
            d.sync()

        expected = [(before, "до сбоя", False), (message, "пережило SIGKILL", False)]
        self.assertConversation(bob, chat, expected)
        self.assertConversation(alice, chat, expected)
        stream = self.server.control("events", device_id=bob.device_id)["events"]
        self.assertEqual([e["client_event_id"] for e in stream], [before, message])

    def test_messages_flow_after_the_websocket_drops(self):
        alice, bob, chat = self.pair()
        # Alice flushes her outbox every quarter second; Bob waits ten minutes between
        # cycles, so only a realtime wake-up makes him pull in time.
        alice.command("run 250")
        bob.command("run 600000")
        for d in (alice, bob):
            wait_until("%s's websocket" % d.name,
                       lambda d=d: self.server.control("ws_count",
                                                       device_id=d.device_id)["count"] == 1)

        def received(event):
            return lambda: any(r[0] == event for r in bob.rows(chat))
        first = alice.send(chat, bob, "до обрыва")
        wait_until("bob to receive the first message", received(first))

        self.assertEqual(self.server.control("drop_ws")["closed"], 2)
        for d in (alice, bob):
            wait_until("%s's websocket to come back" % d.name,
                       lambda d=d: self.server.control("ws_count",
                                                       device_id=d.device_id)["count"] == 1)
        second = alice.send(chat, bob, "после обрыва")
        wait_until("bob to receive the message sent after the drop", received(second))

        # Bob's answer leaves with his next cycle, which Alice's next message wakes.
        answer = bob.send(chat, alice, "дошло")
        third = alice.send(chat, bob, "ещё одно")
        wait_until("bob to receive the third message", received(third))
        wait_until("alice to receive bob's answer",
                   lambda: any(r[0] == answer for r in alice.rows(chat)))
        rows = [r[0] for r in bob.rows(chat)]
        self.assertEqual(sorted(rows), sorted([first, second, answer, third]))
        self.assertEqual(len(rows), len(set(rows)))

    def test_another_process_using_the_store_in_the_middle_of_traffic_changes_nothing(self):
        """The `sqlite3` shell reads Bob's store, writes a settings row into it and takes a
        backup of it while his loop receives messages: every message is decrypted, a clean
        quit leaves a sound store with every event once, and the restarted device shows each
        message once."""
        alice, bob, chat = self.pair()
        alice.command("run 250")
        bob.command("run 250")
        database = os.path.join(bob.root, "data", "client.sqlite3")
        backup = os.path.join(self.scratch, "backup.sqlite3")
        engine = "https://example.invalid/whisper.zip"
        outside = [
            "SELECT COUNT(*) FROM cached_events;",
            "INSERT INTO client_metadata (key, value) VALUES ('asr_engine_url', '%s') "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value;" % engine,
            ".backup '%s'" % backup,
        ]
        sent = []

        def shown():
            return [(r[0], r[5]) for r in bob.rows(chat)]
        for i, command in enumerate(outside * 2):
            text = "сообщение %d" % i
            sent.append((alice.send(chat, bob, text), text))
            # The other process comes and goes while the message is on its way.
            sqlite3_shell(database, command)
            wait_until("bob to show %r decrypted" % text, lambda: shown() == sent)

        bob.quit()
        self.assertEqual(sqlite3_shell(database, "PRAGMA integrity_check;"), "ok\n")
        self.assertEqual(sqlite3_shell(backup, "PRAGMA integrity_check;"), "ok\n")
        stored = sqlite3_shell(
            database,
            "SELECT e.client_event_id, d.content_kind FROM cached_events e "
            "LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id "
            "WHERE e.conversation_id = '%s' ORDER BY e.server_sequence;" % chat)
        self.assertEqual(stored.splitlines(), ["%s|text" % event for event, _ in sent])
        self.assertEqual(
            sqlite3_shell(database,
                          "SELECT value FROM client_metadata WHERE key = 'asr_engine_url';"),
            engine + "\n")

        bob.start()
        self.assertEqual(shown(), sent)
        self.assertEqual(bob.sync(), ["E2EE-синхронизация активна"])
        self.assertEqual(shown(), sent)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
