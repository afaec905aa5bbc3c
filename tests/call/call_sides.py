"""Two sides of a call as two processes (quorvel_call_side) against the loopback test server.

The server hands out the accounts as it does to real users: an invite each, activated with
a device key; the caller opens a direct conversation with the callee, and the caller's side
makes the call secret. Each side gets its own paced sound device (the qtclock test plugin)
through the --device fields. Used by the two-process call test and the latency benchmark;
both run inside a network namespace with a veth pair (tests/call/in_netns.sh).
"""

import array
import http.client
import json
import math
import os
import queue
import secrets
import ssl
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "server", "quorvel_test_server.py")
RATE = 48000


class Server:
    """The test server as a child process; it stops when its standard input closes."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", SERVER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        hello = json.loads(self.process.stdout.readline())
        self.base_url = hello["base_url"]
        self.port = int(self.base_url.rsplit(":", 1)[1])
        self.ca_file = hello["ca_file"]
        self.context = ssl.create_default_context(cafile=self.ca_file)

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(timeout=10)
        self.process.stdout.close()
        if status != 0:
            raise RuntimeError("the test server exited with status %d" % status)

    def request(self, method, path, body=None, token=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                                 timeout=30)
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        connection.request(method, path, body=json.dumps(body).encode(), headers=headers)
        reply = connection.getresponse()
        raw = reply.read()
        connection.close()
        if reply.status != 200:
            raise RuntimeError("%s %s: %d %s" % (method, path, reply.status, raw[:200]))
        return json.loads(raw)

    def control(self, op, **args):
        reply = self.request("POST", "/_control/" + op, args)
        if not reply.get("ok"):
            raise RuntimeError("control %s failed: %s" % (op, reply))
        return reply

    def activate(self, name):
        """A new account with one device, the way a user activates an invite."""
        invite = self.control("issue_invite")["invite"]
        reply = self.request("POST", "/v1/activate", {
            "invite_token": invite,
            "display_name": name,
            "device_public_key": list(secrets.token_bytes(32)),
        })
        return {"device_id": reply["device_id"], "token": reply["access_token"]}


class Side:
    """One quorvel_call_side process; its output lines are collected as they come."""

    def __init__(self, tool, server, own, peer, secret, role, device, extra=()):
        self.role = role
        self.lines = []
        self._queue = queue.Queue()
        env = dict(os.environ, SSL_CERT_FILE=server.ca_file)
        self.process = subprocess.Popen(
            [tool, "run", "--server", server.base_url, "--token", own["token"],
             "--own", own["device_id"], "--peer", peer["device_id"], "--secret", secret,
             "--role", role, "--device", device, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, wanted, bound=60):
        """True once a line equal to `wanted` (or starting with it, for "ended") was printed.
        The bound only guards against a hang."""
        give_up = time.monotonic() + bound
        while True:
            if any(line == wanted or line.startswith(wanted + ":") for line in self.lines):
                return True
            remaining = give_up - time.monotonic()
            if remaining <= 0:
                return False
            try:
                line = self._queue.get(timeout=remaining)
            except queue.Empty:
                return False
            if line is None:
                self._queue.put(None)
                return any(line == wanted for line in self.lines)
            self.lines.append(line)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def finish(self, bound=30):
        """The exit status, after the process ended by itself."""
        status = self.process.wait(timeout=bound)
        self.wait_for("ended", bound=5)
        self._close()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._close()

    def _close(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self._reader.join(timeout=5)
        if not self._reader.is_alive():
            self.process.stdout.close()


def make_call(tool, server):
    """Two activated devices and the caller's new call secret for their conversation."""
    caller = server.activate("Caller")
    callee = server.activate("Callee")
    conversation = server.request("POST", "/v1/conversations",
                                  {"kind": "direct", "member_device_ids": [callee["device_id"]]},
                                  token=caller["token"])["conversation"]["id"]
    secret = subprocess.run([tool, "new-secret", conversation], check=True, text=True,
                            stdout=subprocess.PIPE).stdout.strip()
    return caller, callee, secret


def device_fields(**fields):
    """qtclock fields for a paced 48 kHz mono float device."""
    out = 'rate 48000 channels 1 format "FLOAT_LE" paced true'
    for name, value in fields.items():
        out += ' %s %s' % (name, json.dumps(value) if isinstance(value, str) else value)
    return out


def read_floats(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples


def write_floats(path, samples):
    with open(path, "wb") as f:
        array.array("f", samples).tofile(f)


def tone_power(samples, frequency):
    """Goertzel power of one frequency over the samples, per sample."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / max(len(samples), 1) ** 2
