#!/usr/bin/python3
"""The built program closed, or killed, while what the user typed is still being handed over.

Alice's data directory and Secret Service are made by a window device process (the test
harness of tests/app), which signs her in and opens a direct chat with Bob; then the program
itself runs over them on a private X server (Xvfb), typed into through the XTEST extension as
a user types, and closed through the window manager protocol. The test server holds every
delivery roster request of the chat, so both texts are still being handed over when the
window goes. The program must end at once, and the next start must send each text once, in
the order typed.

Environment: QUORVEL_BUILD_DIR (the build tree), QUORVEL_SOURCE_DIR (the source tree) and
QUORVEL_TEST_WINDOW_DEVICE (the window device executable).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from Xlib import X, XK
from Xlib.ext import xtest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUORVEL_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "app"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "sync"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))

from multiprocess_test import Server, close_all, sqlite3_shell, wait_until  # noqa: E402
from preload import asan_runtime, preload  # noqa: E402
from process_test import MESA_SOFTWARE_DRIVER, XServer  # noqa: E402
from window_multiprocess_test import SYNC_IDLE, WINDOW_DEVICE_BIN, WindowDevice  # noqa: E402

BUILD_DIR = os.environ.get("QUORVEL_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD_DIR, "app", "quorvel")
# Closing the window ends the process within this time, whatever is still in flight.
EXIT_BOUND_S = 2.0


class Program:
    """The program over a device's data directory and Secret Service, on the X server."""

    def __init__(self, device, x_server):
        env = dict(device.keyring.env)
        env.update({
            "LOCALAPPDATA": os.path.join(device.root, "data"),
            "QUORVEL_SERVER_URL": device.server.base_url,
            "SSL_CERT_FILE": device.server.ca_file,
            "DISPLAY": x_server.name,
            "QT_QPA_PLATFORM": "xcb",
            "LANG": "C.UTF-8",
        })
        if asan_runtime(PROGRAM) and os.path.exists(MESA_SOFTWARE_DRIVER):
            env["LD_PRELOAD"] = preload(PROGRAM, MESA_SOFTWARE_DRIVER)
        self.x = x_server
        self.chunks = []
        self.process = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        self.window = wait_until("the window", lambda: self.process.poll() is None and
                                 self.x.find_window("Quorvel", self.process.pid))

    def _drain(self):
        for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
            self.chunks.append(chunk)

    def output(self):
        return b"".join(self.chunks).decode(errors="replace")

    def click(self, x, y):
        """A click at (x, y) of the window, as the pointer makes it."""
        conn = self.x.conn
        origin = self.window.translate_coords(conn.screen().root, 0, 0)
        xtest.fake_input(conn, X.MotionNotify, x=-origin.x + x, y=-origin.y + y)
        xtest.fake_input(conn, X.ButtonPress, 1)
        xtest.fake_input(conn, X.ButtonRelease, 1)
        conn.sync()

    def type(self, text):
        """Keys pressed one after another; "\\n" is Return."""
        conn = self.x.conn
        for char in text:
            keysym = XK.XK_Return if char == "\n" else XK.string_to_keysym(char)
            keycode = conn.keysym_to_keycode(keysym)
            xtest.fake_input(conn, X.KeyPress, keycode)
            xtest.fake_input(conn, X.KeyRelease, keycode)
            conn.sync()
            time.sleep(0.03)  # a user's pace; nothing waits on it

    def close(self):
        """Closes the window as a window manager does; the seconds until the process ended."""
        self.x.close_window(self.window)
        started = time.monotonic()
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            raise AssertionError("the program did not end after its window closed:\n" +
                                 self.output()) from None
        elapsed = time.monotonic() - started
        self.reader.join(timeout=120)
        return elapsed

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.reader.join(timeout=120)


class CloseWhileHandingOver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WINDOW_DEVICE_BIN or not BUILD_DIR:
            raise unittest.SkipTest("QUORVEL_TEST_WINDOW_DEVICE or QUORVEL_BUILD_DIR is not set")
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quorvel-close-process-")
        self.devices = []
        self.program = None
        self.x = XServer()
        self.server.control("clear_injections")

    def tearDown(self):
        try:
            if self.program and self.program.process.poll() is None:
                self.program.kill()
            self.server.control("clear_injections")
            self.server.control("release_stalled")
            close_all(self.devices)
        finally:
            self.x.close()
            shutil.rmtree(self.scratch, ignore_errors=True)

    def device(self, name):
        device = WindowDevice(self.server, os.path.join(self.scratch, name), name)
        self.devices.append(device)
        self.assertEqual(device.sync(), SYNC_IDLE, name)
        return device

    def start_program(self, device):
        self.program = Program(device, self.x)
        # Signed in and synced: the sync loop has asked the server for its events.
        return self.program

    def texts_of(self, device, conversation):
        return [row[5] for row in device.rows(conversation)]

    def typed_then(self, alice, chat, texts, end):
        """The program types each text and Return while the chat's rosters are held, then
        ends as `end` says once the first roster request waits at the server."""
        roster = "/v2/conversations/%s/delivery-roster" % chat
        self.server.control("clear_requests")
        self.server.control("inject", path=roster, stall=True, times=-1)
        program = self.start_program(alice)
        wait_until("the program's sync loop to ask for events",
                   lambda: self.server.control("requests", path="/v2/sync")["requests"])
        # Into the composer, at the bottom of the chat pane.
        geometry = program.window.get_geometry()
        program.click(geometry.width * 2 // 3, geometry.height - 44)
        program.type("".join(text + "\n" for text in texts))
        wait_until("a roster request to wait at the server",
                   lambda: self.server.control("requests", path=roster)["requests"])
        # Keys still on their way to the program are not yet the user's texts: it ends once
        # it has taken every one, read from its store as another program would.
        database = os.path.join(alice.root, "data", "Quorvel", "client.sqlite3")
        wait_until("the program to keep every text typed",
                   lambda: sqlite3_shell(database, "SELECT count(*) FROM handed_over_texts;")
                   == "%d\n" % len(texts))
        if end == "close":
            elapsed = program.close()
            self.assertEqual(program.process.returncode, 0, program.output())
            self.assertLess(elapsed, EXIT_BOUND_S, "the program took %.2f s to end" % elapsed)
        else:
            program.kill()
        self.server.control("clear_injections")
        self.server.control("release_stalled")

    def test_texts_being_handed_over_outlive_a_close_and_a_kill_and_go_once_in_order(self):
        alice, bob = self.device("alice"), self.device("bob")
        chat = alice.direct(bob)
        alice.stop()
        expected = []
        for end, texts in (("close", ["raz", "dva"]), ("kill", ["tri", "chetyre", "pyat"])):
            with self.subTest(end=end):
                self.typed_then(alice, chat, texts, end)
                expected += texts
                # The next start sends what was kept, each text once and in the order typed.
                self.start_program(alice)
                wait_until("bob to receive what was typed before the " + end,
                           lambda: (bob.sync() or True) and
                           len(self.texts_of(bob, chat)) == len(expected))
                self.assertEqual(self.texts_of(bob, chat), expected)
                elapsed = self.program.close()
                self.assertEqual(self.program.process.returncode, 0, self.program.output())
                self.assertLess(elapsed, EXIT_BOUND_S)
        stream = self.server.control("events", device_id=bob.device_id)["events"]
        ids = [event["client_event_id"] for event in stream]
        self.assertEqual(len(ids), len(set(ids)), "an event was delivered twice")
        self.assertEqual(len(ids), len(expected))


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
