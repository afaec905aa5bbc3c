#!/usr/bin/python3
"""The built program as a user starts it: a real X server (Xvfb), a private HOME and
data folders, the window shown and closed through the window manager protocol."""

import errno
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from Xlib import X, Xatom, display, protocol

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from preload import asan_runtime, preload  # noqa: E402

BUILD_DIR = os.environ.get("QUORVEL_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD_DIR, "app", "quorvel")
# Mesa's software OpenGL driver, which draws the window under Xvfb.
MESA_SOFTWARE_DRIVER = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"
# Only a guard against a hang of a broken build; nothing here measures speed.
PATIENCE = 90.0

LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} pid=(\d+) (.*)$")
MILESTONES = [
    "process started",
    "creating QGuiApplication",
    "creating QQmlApplicationEngine",
    "loading Main.qml",
    "Main.qml load returned",
    "entering Qt event loop",
    "Qt event loop exited",
]


def wait_for(what, check):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


class XServer:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.conn = display.Display(self.name)

    def close(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait()

    def find_window(self, title, pid=None):
        """A mapped top-level window with this title (of the process `pid`, when given), or
        None."""
        root = self.conn.screen().root
        for child in root.query_tree().children:
            try:
                attrs = child.get_attributes()
                name = child.get_full_property(self.conn.intern_atom("_NET_WM_NAME"),
                                               self.conn.intern_atom("UTF8_STRING"))
                text = name.value.decode() if name else child.get_wm_name()
                owner = child.get_full_property(self.conn.intern_atom("_NET_WM_PID"),
                                                Xatom.CARDINAL)
            except Exception:
                continue
            if pid is not None and (owner is None or owner.value[0] != pid):
                continue
            if text == title and attrs.map_state == X.IsViewable:
                return child
        return None

    def pixels(self, window):
        geom = window.get_geometry()
        image = window.get_image(0, 0, geom.width, geom.height, X.ZPixmap, 0xFFFFFFFF)
        return geom.width, geom.height, image.data

    def close_window(self, window):
        """What a window manager does when the user clicks the close button."""
        protocols = self.conn.intern_atom("WM_PROTOCOLS")
        delete = self.conn.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.conn.flush()


def pixel_at(data, width, x, y):
    offset = (y * width + x) * 4  # 24-bit depth arrives as BGRX
    b, g, r = data[offset], data[offset + 1], data[offset + 2]
    return "#%02X%02X%02X" % (r, g, b)


class ProcessRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorvel-process-")
        self.home = os.path.join(self.tmp, "home")
        self.scratch = os.path.join(self.tmp, "tmp")
        self.runtime = os.path.join(self.tmp, "run")
        self.cwd = os.path.join(self.tmp, "cwd")
        for d in (self.home, self.scratch, self.runtime, self.cwd):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        self.x = XServer()
        self.proc = None
        self.reader = None
        self.chunks = []

    def tearDown(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self.reader:
                self.reader.join(timeout=PATIENCE)
            if not self.proc.stdout.closed:
                self.proc.stdout.close()
        self.x.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def environment(self, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.x.name,
            "HOME": self.home,
            "TMPDIR": self.scratch,
            "XDG_RUNTIME_DIR": self.runtime,
            "QT_QPA_PLATFORM": "xcb",
            # No desktop session: no portal, no secret store, an unreachable server.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-bus"),
            "QUORVEL_SERVER_URL": "https://127.0.0.1:9",
            "LANG": "C.UTF-8",
        }
        # Sanitizer builds keep their settings.
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        # Under AddressSanitizer, Mesa's driver stays loaded until the process ends. Otherwise
        # libGLX_mesa unloads it when Qt closes the X display, and what the driver allocated
        # for itself (in glXChooseFBConfig and while drawing the first frame) and still
        # holds in its own static data looks leaked to LeakSanitizer at exit, with a stack
        # that names no library: the driver is gone by then.
        if asan_runtime(PROGRAM) and os.path.exists(MESA_SOFTWARE_DRIVER):
            env["LD_PRELOAD"] = preload(PROGRAM, MESA_SOFTWARE_DRIVER)
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def start(self, env):
        self.proc = subprocess.Popen([PROGRAM], env=env, cwd=self.cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # Drained from the start: a program that writes more than the pipe holds (Qt
        # warnings, a sanitizer report) must never block on its output while we wait.
        self.reader = threading.Thread(target=self.drain, args=(self.proc.stdout,), daemon=True)
        self.reader.start()

    def drain(self, pipe):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            self.chunks.append(chunk)

    def output(self):
        """What the program wrote so far; all of it once it has exited and the pipe is read."""
        return b"".join(self.chunks).decode(errors="replace")

    def run_until_closed(self, while_shown=None):
        """Waits for the window, returns its pixels, closes it and waits for the exit."""
        try:
            window = wait_for("the window", lambda: self.proc.poll() is None and
                              self.x.find_window("Quorvel"))
        except AssertionError:
            raise AssertionError("no window; exit status %r, output:\n%s"
                                 % (self.proc.poll(), self.output())) from None

        def drawn():
            width, height, data = self.x.pixels(window)
            # The first frames may still be empty; a drawn window has several colours.
            sample = {pixel_at(data, width, x, y)
                      for y in range(0, height, 7) for x in range(0, width, 7)}
            return (width, height, data) if len(sample) > 1 else None

        shot = wait_for("a drawn window", drawn)
        if while_shown:
            while_shown(window)
        self.x.close_window(window)
        try:
            status = self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGKILL)
            raise
        # The pipe ends when the program and every child holding it have gone.
        self.reader.join(timeout=PATIENCE)
        self.assertFalse(self.reader.is_alive(), "the output pipe stayed open")
        return status, shot, self.output()

    def test_window_shows_and_closing_it_ends_the_program(self):
        base = os.path.join(self.tmp, "local", "app", "data")  # does not exist yet
        self.start(self.environment(LOCALAPPDATA=base, QT_QUICK_CONTROLS_STYLE="Material"))

        def ignores_sigpipe(_):
            with open("/proc/%d/status" % self.proc.pid) as f:
                ignored = next(int(l.split()[1], 16) for l in f if l.startswith("SigIgn:"))
            self.assertTrue(ignored & (1 << (signal.SIGPIPE - 1)), "SIGPIPE is ignored")

        status, (width, height, data), output = self.run_until_closed(ignores_sigpipe)
        self.assertEqual(status, 0, output)

        self.assertGreaterEqual(width, 780)
        self.assertGreaterEqual(height, 520)
        # No desktop preference and the default light palette. A new device: the activation
        # screen covers the window with the light background, its dark card in the middle
        # bordered in the light line colour.
        self.assertEqual(pixel_at(data, width, 40, height // 2), "#F5F7FB")
        self.assertEqual(pixel_at(data, width, width - 40, height // 2), "#F5F7FB")
        row = [pixel_at(data, width, x, height // 2) for x in range(width)]
        self.assertIn("#D8E0EC", row)
        self.assertIn("#111A24", row)

        with open(os.path.join(base, "Quorvel", "startup.log"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[-1], "", "the log ends with a line feed")
        parsed = [LOG_LINE.match(line) for line in lines[:-1]]
        self.assertTrue(all(parsed), lines)
        self.assertEqual({m.group(1) for m in parsed}, {str(self.proc.pid)})
        self.assertEqual([m.group(2) for m in parsed], MILESTONES)

        data_dir = os.path.join(base, "Quorvel")
        self.assertEqual(stat.S_IMODE(os.stat(data_dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(data_dir, "startup.log")).st_mode), 0o600)

    def log_of(self, base, pid):
        """The messages the process `pid` wrote to the start-up log under `base`."""
        with open(os.path.join(base, "Quorvel", "startup.log"), encoding="utf-8") as f:
            lines = [LOG_LINE.match(line) for line in f.read().split("\n")[:-1]]
        return [m.group(2) for m in lines if m and m.group(1) == str(pid)]

    def test_second_start_over_one_data_directory_says_so_and_starts_no_backend(self):
        base = os.path.join(self.tmp, "local")
        data_dir = os.path.join(base, "Quorvel")
        env = self.environment(LOCALAPPDATA=base)
        self.start(env)
        first = self.proc
        wait_for("the first window", lambda: self.x.find_window("Quorvel", first.pid))

        second = subprocess.Popen([PROGRAM], env=env, cwd=self.cwd, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        try:
            notice = wait_for("the second window",
                              lambda: second.poll() is None and
                              self.x.find_window("Quorvel", second.pid))
            # A small window of its own, not the chat window (at least 780 wide).
            self.assertLess(notice.get_geometry().width, 780)
            self.x.close_window(notice)
            self.assertEqual(second.wait(timeout=PATIENCE), 0)
            said = second.stderr.read().decode()
        finally:
            if second.poll() is None:
                second.kill()
                second.wait()
            second.stderr.close()
        self.assertIn("Quorvel уже запущен с этим каталогом данных: " + data_dir + "\n", said)
        self.assertEqual(self.log_of(base, second.pid), [
            "process started",
            "creating QGuiApplication",
            "creating QQmlApplicationEngine",
            "data directory in use by another process",
            "entering Qt event loop",
            "Qt event loop exited",
        ])
        self.assertIsNone(first.poll(), "the first process runs on")

        # The lock dies with the process that held it, however it ends.
        first.kill()
        first.wait()
        self.reader.join(timeout=PATIENCE)
        first.stdout.close()
        self.chunks = []
        self.start(env)
        status, _, output = self.run_until_closed()
        self.assertEqual(status, 0, output)
        self.assertEqual(self.log_of(base, self.proc.pid), MILESTONES)

    def test_a_lock_that_cannot_be_taken_refuses_to_start(self):
        """Something in the lock file's place that cannot be opened: the start refuses as a
        start over a directory in use does, naming the lock file and the reason, and starts
        no backend, so two processes can never share one store."""
        def plant_link(path):
            os.symlink(os.path.join(self.tmp, "elsewhere"), path)

        def plant_folder(path):
            os.mkdir(path)

        def plant_socket(path):
            # Not even root can open a socket file.
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            listener.close()

        cases = [("link", plant_link, errno.ELOOP), ("folder", plant_folder, errno.EISDIR),
                 ("socket", plant_socket, errno.ENXIO)]
        for name, plant, error in cases:
            with self.subTest(name):
                base = os.path.join(self.tmp, "lock-" + name)
                data_dir = os.path.join(base, "Quorvel")
                os.makedirs(data_dir, mode=0o700)
                lock = os.path.join(data_dir, "quorvel.lock")
                plant(lock)
                env = self.environment(LOCALAPPDATA=base)
                proc = subprocess.Popen([PROGRAM], env=env, cwd=self.cwd,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    notice = wait_for("the notice", lambda: proc.poll() is None and
                                      self.x.find_window("Quorvel", proc.pid))
                    # The notice's own small window, not the chat window.
                    self.assertLess(notice.get_geometry().width, 780)
                    self.x.close_window(notice)
                    self.assertEqual(proc.wait(timeout=PATIENCE), 0)
                    said = proc.stderr.read().decode()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stderr.close()
                self.assertIn("Не удалось занять каталог данных Quorvel: %s: %s\n"
                              % (lock, os.strerror(error)), said)
                self.assertEqual(self.log_of(base, proc.pid), [
                    "process started",
                    "creating QGuiApplication",
                    "creating QQmlApplicationEngine",
                    "data directory lock unavailable",
                    "entering Qt event loop",
                    "Qt event loop exited",
                ])
                self.assertFalse(os.path.exists(os.path.join(data_dir, "client.sqlite3")))

    def test_without_local_app_data_nothing_is_logged(self):
        self.start(self.environment())
        status, _, output = self.run_until_closed()
        self.assertEqual(status, 0, output)

        for top in (self.home, self.scratch, self.cwd, self.runtime):
            for folder, _, files in os.walk(top):
                self.assertNotIn("startup.log", files, folder)
        data_dir = os.path.join(self.home, ".local", "share", "Quorvel")
        self.assertTrue(os.path.isdir(data_dir))
        self.assertEqual(stat.S_IMODE(os.stat(data_dir).st_mode), 0o700)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "Quorvel")))

    def test_xdg_data_home_holds_the_data_directory(self):
        xdg = os.path.join(self.tmp, "xdg-data")
        self.start(self.environment(XDG_DATA_HOME=xdg))
        status, _, output = self.run_until_closed()
        self.assertEqual(status, 0, output)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(xdg, "Quorvel")).st_mode), 0o700)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local", "share", "Quorvel")))


class DesktopPreference(ProcessRun):
    """The desktop's colour scheme, served by a portal on a private session bus."""

    def setUp(self):
        super().setUp()
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
             "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        self.portal = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "fake_portal.py"), self.address, "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(self.portal.stdout.readline().strip(), b"ready")

    def tearDown(self):
        self.portal.stdin.close()
        self.portal.wait()
        self.portal.stdout.close()
        self.bus.terminate()
        self.bus.wait()
        self.bus.stdout.close()
        super().tearDown()

    def test_system_theme_follows_the_portal(self):
        env = self.environment()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.start(env)

        def chat_pane(window):
            width, height, data = self.x.pixels(window)
            return pixel_at(data, width, width - 40, height // 2)

        def follow(window):
            wait_for("the dark surface", lambda: chat_pane(window) == "#0C1220")
            self.portal.stdin.write(b"2\n")
            self.portal.stdin.flush()
            wait_for("the light surface", lambda: chat_pane(window) == "#F5F7FB")

        status, _, output = self.run_until_closed(follow)
        self.assertEqual(status, 0, output)

    # The cases of the base class run once, there.
    test_window_shows_and_closing_it_ends_the_program = None
    test_without_local_app_data_nothing_is_logged = None
    test_xdg_data_home_holds_the_data_directory = None
    test_second_start_over_one_data_directory_says_so_and_starts_no_backend = None


if __name__ == "__main__":
    if not os.access(PROGRAM, os.X_OK):
        sys.exit("no program at " + PROGRAM)
    unittest.main(verbosity=2)
