#!/usr/bin/python3
"""Calls between two window processes, inside the test's own network namespace.

Every device is a quorvel_test_window_device process activated with an invite, whose
window's own sync loop runs; calls are placed, answered, rejected, muted and hung up through
ChatBackend's invokables, and the window's 400 ms call poll runs while a call is active. Each
process has its own data directory, Secret Service and D-Bus session, and its own clocked
ALSA test device: the microphone plays a tone of the device's own pitch, the speaker appends
what it plays to a file. The processes report every change of a call property, which the
tests read as the user would see the window change.

Run it through tests/call/in_netns.sh: ICE gathers no candidate on loopback alone.

Environment: QUORVEL_SOURCE_DIR, QUORVEL_TEST_WINDOW_DEVICE (the executable) and
QUORVEL_QTCLOCK_PLUGIN (the clocked ALSA test device). Where libfaketime is installed, the
ring limit is reached by moving one process's clock a minute ahead.
"""

import array
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("QUORVEL_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "sync"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "app"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))

from multiprocess_test import (LineReader, PATIENCE_S, Server, close_all,  # noqa: E402
                               wait_until)
from window_multiprocess_test import ActivatedWindowDevice, WINDOW_DEVICE_BIN  # noqa: E402
from preload import preload  # noqa: E402

QTCLOCK_PLUGIN = os.environ.get("QUORVEL_QTCLOCK_PLUGIN", "")
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
RATE = 48000
# Seconds of tone in each microphone file; a call's capture reads it from its start.
TONE_SECONDS = 40

NO_CALL = "Нет активного звонка"
ENDED_DETAIL = "Защищённый аудиоканал закрыт"
ENDED_STATUS = "Звонок завершён"
MISSED_DETAIL = "Собеседник не ответил или недоступен"
MISSED_STATUS = "Не удалось дозвониться"
EXPIRED_STATUS = "Приглашение на звонок уже истекло"
# A connected call whose peer sends no media for this long ends on its own (the session's
# silence limit): a call that ends sooner was ended by the peer.
SILENCE_LIMIT_S = 30


class EventLog:
    """The property changes one process reported, in order. A process prints the changes a
    command caused before the command's answer, so once a command has been answered the log
    holds everything that happened before it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.entries = []

    def add(self, name, value):
        with self.cond:
            self.entries.append((name, value))
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.entries)

    def values(self, name, since=0, until=None):
        with self.cond:
            return [v for n, v in self.entries[since:until] if n == name]

    def wait(self, what, name, value, since=0, patience=PATIENCE_S):
        """Waits for `name` to change to `value` after `since`; the position after it."""
        deadline = time.monotonic() + patience
        with self.cond:
            while True:
                for i in range(since, len(self.entries)):
                    if self.entries[i] == (name, value):
                        return i + 1
                left = deadline - time.monotonic()
                if left <= 0:
                    changes = [e for e in self.entries[since:] if e[0] != "status"]
                    raise AssertionError("gave up waiting for %s (%s = %r); changes: %r"
                                         % (what, name, value, changes))
                self.cond.wait(left)


class EventReader(LineReader):
    """Routes the "event" lines into the log; the rest answer commands."""

    def __init__(self, stream, log):
        self.log = log
        super().__init__(stream)

    def _pump(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            if line.startswith("event "):
                _, name, value = (line.split(" ", 2) + [""])[:3]
                self.log.add(name, value)
            else:
                self.lines.put(line)
        self.lines.put(None)


def tone_file(path, hz, seconds):
    """Raw FLOAT_LE mono at 48 kHz: a sine at half scale."""
    period = [0.5 * math.sin(2 * math.pi * hz * i / RATE) for i in range(RATE // 50)]
    # 20 ms holds a whole number of periods for the pitches used here.
    block = array.array("f", period * 50)
    with open(path, "wb") as out:
        for _ in range(seconds):
            block.tofile(out)


def tone_level(samples, hz):
    """Amplitude of the `hz` component (Goertzel), about 0.5 for the tone itself."""
    if not samples:
        return 0.0
    coeff = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / len(samples)


class CallDevice(ActivatedWindowDevice):
    """A window process with its own microphone tone and speaker file, whose call property
    changes are logged; optionally with a clock the test can move (libfaketime)."""

    def __init__(self, server, root, name, tone_hz, movable_clock=False):
        self.tone_hz = tone_hz
        self.events = EventLog()
        self.clock_file = os.path.join(root, "clock") if movable_clock else None
        self.notices = None
        os.makedirs(root, exist_ok=True)
        self.mic = os.path.join(root, "mic.raw")
        self.speaker = os.path.join(root, "speaker.raw")
        tone_file(self.mic, tone_hz, TONE_SECONDS)
        if self.clock_file:
            with open(self.clock_file, "w") as out:
                out.write("+0\n")
        super().__init__(server, root, name)
        self.command("watch")

    def start(self):
        home = self.keyring.env["HOME"]
        with open(os.path.join(home, ".asoundrc"), "w") as out:
            out.write('pcm_type.qtclock { lib "%s" }\n' % QTCLOCK_PLUGIN)
            out.write('pcm.!default { type qtclock rate %d channels 1 format "FLOAT_LE" '
                      'infile "%s" outfile "%s" paced true }\n'
                      % (RATE, self.mic, self.speaker))
        env = dict(self.keyring.env)
        env.update({
            "LOCALAPPDATA": os.path.join(self.root, "data"),
            "QUORVEL_SERVER_URL": self.server.base_url,
            "SSL_CERT_FILE": self.server.ca_file,
            "QT_QPA_PLATFORM": "offscreen",
        })
        if self.clock_file:
            env.update({
                # After the AddressSanitizer runtime in a sanitizer build.
                "LD_PRELOAD": preload(WINDOW_DEVICE_BIN, FAKETIME_LIB),
                "GST_REGISTRY": self.gstreamer_registry(env),
                "FAKETIME_TIMESTAMP_FILE": self.clock_file,
                "FAKETIME_CACHE_DURATION": "1",
                # Timers, time-outs and the paced audio keep to the real monotonic clock.
                "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            })
        self.process = subprocess.Popen(
            [WINDOW_DEVICE_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            encoding="utf-8", env=env)
        self.reader = EventReader(self.process.stdout, self.events)
        first = self.reader.read(self.name + " to start")
        if first != "ready":
            raise AssertionError("%s did not start: %s" % (self.name, first))

    def gstreamer_registry(self, env):
        """GStreamer's plugin registry for this device, written beforehand by a process
        without the preloaded libraries: finding it current, the device's GStreamer starts no
        plugin scanner. That scanner would inherit the preloads, and in a sanitizer build it
        hangs as it starts (the sanitizer's allocator reads the clock while it holds its
        lock, and libfaketime's first clock read allocates)."""
        path = os.path.join(self.root, "gstreamer-registry.bin")
        subprocess.run(
            ["/usr/bin/python3", "-c", "import gi; gi.require_version('Gst', '1.0'); "
             "from gi.repository import Gst; Gst.init(None)"],
            env=dict(env, GST_REGISTRY=path), check=True, timeout=PATIENCE_S)
        return path

    def move_clock(self, seconds):
        with open(self.clock_file, "w") as out:
            out.write("+%d\n" % seconds)

    def listen_for_notices(self):
        """A notification service on this device's private session bus."""
        self.notices = os.path.join(self.root, "notices.jsonl")
        self.notice_service = subprocess.Popen(
            ["/usr/bin/python3",
             os.path.join(SOURCE_DIR, "tests/notifications/notification_service.py"),
             self.notices, "body"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=self.keyring.env)
        if self.notice_service.stdout.readline().strip() != "ready":
            raise AssertionError("the notification service did not start")

    def shown_notices(self):
        if not self.notices or not os.path.exists(self.notices):
            return []
        with open(self.notices, encoding="utf-8") as lines:
            return [json.loads(line) for line in lines if line.strip()]

    def props(self):
        values = {}
        for line in self.command("props")[0]:
            name, _, value = line[len("prop "):].partition(" ")
            values[name] = value
        return values

    def window_rows(self):
        """(index, own, kind, event id) of the loaded window."""
        rows = []
        for line in self.command("rows")[0]:
            _, index, own, kind, event = line.split(" ")
            rows.append((int(index), own == "1", kind, event))
        return rows

    def speaker_samples(self, start=0):
        with open(self.speaker, "rb") as data:
            data.seek(start * 4)
            samples = array.array("f")
            samples.frombytes(data.read())
        return samples

    def speaker_length(self):
        return os.path.getsize(self.speaker) // 4 if os.path.exists(self.speaker) else 0

    def wait_played(self, start, count, patience=PATIENCE_S):
        """Waits until the speaker has played `count` samples after `start`: a busy machine
        plays late, so the time a call has run says nothing of what was heard."""
        deadline = time.monotonic() + patience
        while self.speaker_length() - start < count:
            if time.monotonic() > deadline:
                raise AssertionError("%s played %d of %d samples" % (
                    self.name, self.speaker_length() - start, count))
            time.sleep(0.05)

    def close(self):
        # The service leaves before the session bus it is on.
        if self.notices is not None:
            self.notice_service.stdin.close()
            self.notice_service.wait(timeout=30)
            self.notice_service.stdout.close()
        try:
            super().close()
        finally:
            self.keyring.bus.stdout.close()
            if self.process:
                for stream in (self.process.stdin, self.process.stdout):
                    if not stream.closed:
                        stream.close()


class WindowCallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WINDOW_DEVICE_BIN or not QTCLOCK_PLUGIN:
            raise unittest.SkipTest("QUORVEL_TEST_WINDOW_DEVICE or QUORVEL_QTCLOCK_PLUGIN "
                                    "is not set")
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quorvel-window-call-")
        self.devices = []

    def tearDown(self):
        try:
            close_all(self.devices)
        finally:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def device(self, name, tone_hz, **options):
        device = CallDevice(self.server, os.path.join(self.scratch, name), name, tone_hz,
                            **options)
        self.devices.append(device)
        return device

    def chat(self, caller, callee):
        """A direct chat the caller creates (and selects) with a first message in it, which
        brings it to the callee, who selects it too."""
        chat = caller.direct(callee)
        caller.send_text(chat, "привет")
        callee.command("select " + chat)
        return chat

    def ring(self, caller, callee):
        """The caller starts a call and the callee's window rings; the log positions just
        before the call was started."""
        caller_mark, callee_mark = caller.events.mark(), callee.events.mark()
        caller.command("call")
        callee.events.wait("%s to ring" % callee.name, "incoming_call", "1", callee_mark)
        return caller_mark, callee_mark

    def ended(self, device, since, phase, detail, status):
        """Waits for the device's call to end; checks its final texts. The status line is
        read from the change the ending made: the sync loop's progress may follow it."""
        at = device.events.wait("%s's call to end" % device.name, "call_active", "0", since)
        props = device.props()
        self.assertEqual((props["call_phase"], props["call_detail"], props["call_state"]),
                         (phase, detail, NO_CALL), device.name)
        self.assertEqual(device.events.values("status", at)[:1], [status], device.name)
        self.assertEqual((props["call_muted"], props["call_peer_speaking"],
                          props["call_peer_muted"]), ("0", "0", "0"), device.name)
        return at

    def phases(self, device, since):
        return device.events.values("call_phase", since)

    def assertHungUp(self, device, since):
        """A connected call hung up here shows "ending" at once and "ended" at last. While
        its session stops, the call poll may show the connected texts again in between."""
        phases = self.phases(device, since)
        self.assertEqual((phases[:1], phases[-1:]), (["ending"], ["ended"]), device.name)
        self.assertLessEqual(set(phases), {"ending", "connected", "ended"}, device.name)

    def assertHears(self, listener, speaker, start):
        """What the listener played since `start` is the speaker's tone, not its own."""
        samples = listener.speaker_samples(start)
        self.assertGreater(len(samples), RATE // 2, "%s played too little" % listener.name)
        heard = tone_level(samples, speaker.tone_hz)
        own = tone_level(samples, listener.tone_hz)
        self.assertGreater(heard, 0.1, "%s: level of %s's tone" % (listener.name, speaker.name))
        self.assertLess(own, heard / 10, "%s hears its own tone" % listener.name)

    def test_call_answered_talked_muted_and_hung_up_from_each_side(self):
        alice, bob = self.device("alice", 600), self.device("bob", 1000)
        chat = self.chat(alice, bob)

        a0, b0 = self.ring(alice, bob)
        self.assertEqual(bob.props()["call_detail"], "Ключ звонка получен через E2EE-канал")
        self.assertEqual(self.phases(bob, b0), ["incoming"])
        self.assertEqual(self.phases(alice, a0), ["dialing"])
        bob.command("answer")
        b_answer = bob.events.mark()
        for device in (alice, bob):
            device.events.wait("%s to hear the other" % device.name, "call_peer_speaking", "1",
                               a0 if device is alice else b0)
        self.assertEqual(bob.props()["incoming_call"], "0")
        talk = {d.name: d.speaker_length() for d in (alice, bob)}
        for device in (alice, bob):
            device.wait_played(talk[device.name], RATE * 3 // 2)
        self.assertHears(alice, bob, talk["alice"])
        self.assertHears(bob, alice, talk["bob"])

        # Alice's mute reaches Bob's window as the peer's mute, and her tone stops.
        m, a_mute = bob.events.mark(), alice.events.mark()
        alice.command("mute")
        self.assertEqual(alice.events.values("status", a_mute)[-1:], ["Микрофон выключен"])
        bob.events.wait("bob to see alice muted", "call_peer_muted", "1", m)
        bob.events.wait("bob to stop hearing alice", "call_peer_speaking", "0", m)
        alice.command("mute")
        self.assertEqual(alice.events.values("status", a_mute)[-1:], ["Микрофон включён"])
        self.assertEqual(alice.events.values("call_muted", a_mute), ["1", "0"])
        bob.events.wait("bob to see alice unmuted", "call_peer_muted", "0", m)
        bob.events.wait("bob to hear alice again", "call_peer_speaking", "1", m)

        # The caller hangs up.
        hang_up = alice.events.mark()
        alice.command("call")
        self.assertEqual(self.phases(alice, hang_up), ["ending"])
        self.assertEqual(alice.events.values("status", hang_up)[-1:], ["Завершаем звонок…"])
        self.ended(alice, hang_up, "ended", ENDED_DETAIL, ENDED_STATUS)
        self.ended(bob, b0, "ended", ENDED_DETAIL, ENDED_STATUS)
        self.assertHungUp(alice, hang_up)
        self.assertEqual(self.phases(alice, a0)[:2], ["dialing", "connected"])
        self.assertNotIn("missed", self.phases(bob, b0))

        # The same two call again and this time the callee hangs up.
        a1, b1 = self.ring(alice, bob)
        bob.command("answer")
        b_answer2 = bob.events.mark()
        for device, mark in ((alice, a1), (bob, b1)):
            device.events.wait("%s to hear the other" % device.name, "call_peer_speaking", "1",
                               mark)
        hang_up = bob.events.mark()
        bob.command("call")
        self.ended(bob, hang_up, "ended", ENDED_DETAIL, ENDED_STATUS)
        self.ended(alice, a1, "ended", ENDED_DETAIL, ENDED_STATUS)
        self.assertHungUp(bob, hang_up)
        for phase in ("declined", "missed"):
            self.assertNotIn(phase, self.phases(alice, a1))

        # Answering that offer a second time, after its call has ended, starts nothing and
        # sends no second answer; at most the window says the invitation is spent.
        offers = [r for r in bob.window_rows() if r[2] == "call_offer" and not r[1]]
        self.assertEqual(len(offers), 2)
        before, mark = bob.props(), bob.events.mark()
        bob.command("answer_row %d" % offers[-1][0])
        self.assertEqual(bob.events.values("call_active", mark), [])
        said = [v for v in bob.events.values("status", mark) if not v.startswith("E2EE")]
        self.assertIn(said, ([], [EXPIRED_STATUS]))
        after = bob.props()
        del after["status"], before["status"]
        self.assertEqual(after, before)
        # Bob's next message reaches Alice after anything the answer could have sent.
        note = bob.send_text(chat, "после звонка")
        wait_until("alice to receive bob's message",
                   lambda: any(r[0] == note for r in alice.rows(chat)))
        for device in (alice, bob):
            kinds = [r[2] for r in device.rows(chat) if r[1] == bob.device_id]
            self.assertEqual(kinds.count("call_answer"), 2, "%s: %s" % (device.name, kinds))
        # Neither answered offer rang again in Bob's window once its call had ended.
        self.assertEqual(bob.events.values("incoming_call", b_answer, b1), [])
        self.assertEqual(bob.events.values("incoming_call", b_answer2), [])

    def test_closing_the_window_during_a_call_hangs_it_up(self):
        alice, bob = self.device("alice", 600), self.device("bob", 1000)
        self.chat(alice, bob)
        a0, b0 = self.ring(alice, bob)
        bob.command("answer")
        for device, mark in ((alice, a0), (bob, b0)):
            device.events.wait("%s to hear the other" % device.name, "call_peer_speaking", "1",
                               mark)

        # Alice closes her window while they talk; her process ends cleanly.
        closed = time.monotonic()
        alice.stop()
        # Bob's call ends as after her hang-up, not when his session finds her gone silent.
        self.ended(bob, b0, "ended", ENDED_DETAIL, ENDED_STATUS)
        self.assertLess(time.monotonic() - closed, SILENCE_LIMIT_S,
                        "bob's call ran on until its silence limit")

    def test_rejected_call_ends_missed_for_the_caller(self):
        alice, bob = self.device("alice", 600), self.device("bob", 1000)
        bob.listen_for_notices()
        chat = self.chat(alice, bob)
        a0, b0 = self.ring(alice, bob)
        reject = bob.events.mark()
        bob.command("reject")
        self.assertEqual(bob.events.values("status", reject)[-1:], ["Звонок отклонён"])
        props = bob.props()
        self.assertEqual((props["incoming_call"], props["call_phase"], props["call_detail"],
                          props["call_active"]),
                         ("0", "declined", "Вы отклонили входящий звонок", "0"))
        self.ended(alice, a0, "missed", MISSED_DETAIL, MISSED_STATUS)
        # The caller's window shows the rejection before the session's end replaces it.
        self.assertEqual(self.phases(alice, a0), ["dialing", "declined", "missed"])
        self.assertIn("Собеседник отклонил звонок", alice.events.values("call_state", a0))
        self.assertEqual(bob.events.values("call_active", b0), [])

        # The offer reached Bob while his window was visible: no desktop notice, neither
        # then nor after he hides the window; his next message notice is the only one.
        bob.command("visible 0")
        alice.send_text(chat, "ты тут?")
        notices = wait_until("the message's desktop notice", bob.shown_notices)
        self.assertEqual([(n["app_name"], n["body"]) for n in notices], [("Quorvel", "ты тут?")])

    def test_caller_hangs_up_while_the_hidden_callee_rings(self):
        alice, bob = self.device("alice", 600), self.device("bob", 1000)
        bob.listen_for_notices()
        self.chat(alice, bob)
        bob.command("visible 0")
        a0, b0 = self.ring(alice, bob)
        title = wait_until("the call's desktop notice", bob.shown_notices)[0]["summary"]
        alice.command("call")
        self.ended(alice, a0, "missed", MISSED_DETAIL, MISSED_STATUS)
        self.assertEqual(self.phases(alice, a0), ["dialing", "ending", "missed"])
        # The hang-up record closes the offer in the callee's window.
        bob.events.wait("bob's window to stop ringing", "incoming_call", "0", b0)
        self.assertEqual(bob.events.values("call_active", b0), [])

        notices = wait_until("the hang-up's desktop notice",
                             lambda: (lambda n: n if len(n) >= 2 else None)(bob.shown_notices()))
        conversation_title = title[len("Входящий звонок · "):]
        self.assertTrue(conversation_title, title)
        self.assertEqual([(n["app_name"], n["summary"], n["body"]) for n in notices], [
            ("Quorvel", "Входящий звонок · " + conversation_title,
             "Откройте Quorvel, чтобы ответить"),
            ("Quorvel", conversation_title, "Звонок завершён")])
        # The defaults of the notification service stay.
        self.assertEqual({(n["app_icon"], n["timeout"]) for n in notices}, {("", -1)})

    def test_incoming_call_while_a_call_runs(self):
        alice, bob, carol = (self.device("alice", 600), self.device("bob", 1000),
                             self.device("carol", 750))
        with_bob = self.chat(alice, bob)
        with_carol = self.chat(carol, alice)
        alice.command("select " + with_bob)
        a0, b0 = self.ring(alice, bob)
        bob.command("answer")
        alice.events.wait("alice's call to connect", "call_peer_speaking", "1", a0)

        # Carol calls Alice while Alice talks to Bob, and Alice looks at Carol's chat: the
        # offer is in her window but does not ring over the running call.
        alice.command("select " + with_carol)
        c0, a1 = carol.events.mark(), alice.events.mark()
        carol.command("call")
        wait_until("carol's offer in alice's window",
                   lambda: [r for r in alice.window_rows() if r[2] == "call_offer"])
        self.assertEqual(alice.events.values("incoming_call", a1), [])
        self.assertEqual(alice.props()["call_active"], "1")
        self.assertNotIn("incoming", self.phases(alice, a1))

        # Alice ends her call; the rebuild after it finds Carol's offer still ringing.
        alice.command("call")
        alice.events.wait("alice's call to end", "call_active", "0", a1)
        at = alice.events.wait("carol's call to ring at alice", "incoming_call", "1", a1)
        self.assertEqual(alice.props()["call_phase"], "incoming")
        self.ended(bob, b0, "ended", ENDED_DETAIL, ENDED_STATUS)
        alice.command("answer")
        for device, mark in ((alice, at), (carol, c0)):
            device.events.wait("%s to hear the other" % device.name, "call_peer_speaking", "1",
                               mark)
        start = alice.speaker_length()
        alice.wait_played(start, RATE)
        self.assertHears(alice, carol, start)
        carol.command("call")
        self.ended(carol, c0, "ended", ENDED_DETAIL, ENDED_STATUS)
        self.ended(alice, at, "ended", ENDED_DETAIL, ENDED_STATUS)

    def test_callee_calling_back_while_ringing_places_a_call_of_its_own(self):
        alice, bob = self.device("alice", 600), self.device("bob", 1000)
        chat = self.chat(alice, bob)
        a0, b0 = self.ring(alice, bob)
        # Bob presses call instead of answer: a second, separate call towards Alice, which
        # cannot ring in her window while her own call runs.
        bob.command("call")
        props = bob.props()
        self.assertEqual((props["call_active"], props["call_phase"], props["incoming_call"]),
                         ("1", "dialing", "1"))
        bob.events.wait("the rebuild while bob's call runs", "incoming_call", "0", b0)
        wait_until("bob's offer in alice's window",
                   lambda: [r for r in alice.window_rows() if r[2] == "call_offer" and not r[1]])
        self.assertEqual(alice.events.values("incoming_call", a0), [])

        # Alice gives up; the rebuild after her call's end finds Bob's offer unanswered,
        # and it rings.
        alice.command("call")
        at = alice.events.wait("alice's call to end", "call_active", "0", a0)
        alice.events.wait("bob's call to ring at alice", "incoming_call", "1", a0)
        alice.events.wait("the incoming phase at alice", "call_phase", "incoming", a0)
        self.assertEqual(alice.events.values("status", at)[:1], [MISSED_STATUS])
        self.assertEqual(self.phases(alice, a0), ["dialing", "ending", "missed", "incoming"])
        # Bob gives up too, once Alice's hang-up has reached him: his hang-up closes his
        # offer in Alice's window, and hers closed her offer, so nothing rings afterwards.
        wait_until("alice's hang-up to reach bob",
                   lambda: [r for r in bob.rows(chat) if r[2] == "call_hangup"])
        b1 = bob.events.mark()
        bob.command("call")
        self.ended(bob, b1, "missed", MISSED_DETAIL, MISSED_STATUS)
        alice.events.wait("alice's window to stop ringing", "incoming_call", "0", at)
        self.assertEqual(bob.events.values("incoming_call", b1), [])

    @unittest.skipUnless(os.path.exists(FAKETIME_LIB), "libfaketime is not installed")
    def test_unanswered_call_ends_at_the_ring_limit(self):
        alice = self.device("alice", 600, movable_clock=True)
        bob = self.device("bob", 1000)
        self.chat(alice, bob)
        a0, _ = self.ring(alice, bob)
        alice.command("props")
        self.assertEqual(self.phases(alice, a0), ["dialing"])
        # A minute passes on the caller's clock and nobody answers.
        alice.move_clock(61)
        alice.events.wait("the ring limit", "call_detail",
                          "Собеседник не ответил в течение минуты", a0)
        self.ended(alice, a0, "missed", MISSED_DETAIL, MISSED_STATUS)
        self.assertEqual(self.phases(alice, a0), ["dialing", "missed"])
        self.assertIn(MISSED_STATUS, alice.events.values("call_state", a0))


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
