#!/usr/bin/python3
"""The test server's standard input, whatever it is: a pipe, a file of commands, /dev/null
or closed. Commands on it are answered, its end stops the server (unless --keep-running),
and nothing is written to standard error on the way, a traceback least of all."""
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "quorvel_test_server.py")
# Only a hang guard: every wait below ends with the event it waits for.
HANG_GUARD_S = 120


def health(hello):
    context = ssl.create_default_context(cafile=hello["ca_file"])
    port = int(hello["base_url"].rsplit(":", 1)[1])
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context,
                                             timeout=HANG_GUARD_S)
    try:
        connection.request("GET", "/health")
        return connection.getresponse().status
    finally:
        connection.close()


class StandardInput(unittest.TestCase):
    def start(self, stdin, keep_running):
        arguments = [sys.executable, SERVER] + (["--keep-running"] if keep_running else [])
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        process = subprocess.Popen(arguments, stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=stderr)
        self.addCleanup(process.stdout.close)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        hello = json.loads(process.stdout.readline())
        return process, hello, stderr

    def error_output(self, stderr):
        stderr.seek(0)
        return stderr.read().decode(errors="replace")

    def test_an_ended_input_stops_the_server_quietly(self):
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl") as commands:
            commands.write('{"op": "issue_invite", "args": {"token": "inv_from_a_file"}}\n')
            commands.flush()
            cases = [
                ("/dev/null", lambda: open(os.devnull, "rb"), []),
                ("a file of commands", lambda: open(commands.name, "rb"),
                 [{"ok": True, "invite": "inv_from_a_file"}]),
                ("closed", lambda: None, []),
            ]
            for what, opened, replies in cases:
                with self.subTest(what):
                    stdin = opened()
                    if stdin is None:
                        # A closed descriptor 0, as a shell's "<&-" leaves it.
                        process, hello, stderr = self.start_with_closed_input()
                    else:
                        with stdin:
                            process, hello, stderr = self.start(stdin, keep_running=False)
                    self.assertTrue(hello["base_url"].startswith("https://127.0.0.1:"))
                    # The few lines left fit the pipe: the server ends without a reader.
                    self.assertEqual(process.wait(timeout=HANG_GUARD_S), 0)
                    rest = [json.loads(line) for line in process.stdout.read().splitlines()]
                    self.assertEqual(rest, replies)
                    self.assertEqual(self.error_output(stderr), "")

    def start_with_closed_input(self):
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        process = subprocess.Popen(
            [sys.executable, SERVER], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=stderr, preexec_fn=lambda: os.close(0))
        self.addCleanup(process.stdout.close)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process, json.loads(process.stdout.readline()), stderr

    # Kept running by hand with nothing to read: it serves, and says nothing on stderr.
    def test_dev_null_with_keep_running_serves_quietly(self):
        with open(os.devnull, "rb") as stdin:
            process, hello, stderr = self.start(stdin, keep_running=True)
        self.assertEqual(health(hello), 200)
        self.assertIsNone(process.poll())
        process.terminate()
        process.wait(timeout=HANG_GUARD_S)
        self.assertEqual(self.error_output(stderr), "")


if __name__ == "__main__":
    unittest.main()
