#!/usr/bin/python3
"""The control commands that write to the devices' sockets (push_ws, ping_ws and pong_ws to
/v2/ws, call_ws_push to /v1/ws) while one of those sockets is going away: the control answers, the socket that is
going away misses the frame and the device's other sockets still get theirs.

A window that closes its socket while a test pushes to its device is the case: the server
has seen the connection end but has not yet let go of the socket. The server is stopped
(SIGSTOP) while one socket is reset and the control request is sent, so that when it goes on
it reads both at once and meets the control request with the socket already closing."""
import base64
import http.client
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "quorvel_test_server.py")
# Only a hang guard: every wait below ends with the event it waits for.
HANG_GUARD_S = 120


class Server:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, SERVER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        hello = json.loads(self.process.stdout.readline())
        self.port = int(hello["base_url"].rsplit(":", 1)[1])
        self.context = ssl.create_default_context(cafile=hello["ca_file"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=HANG_GUARD_S)
        self.process.stdout.close()

    def connection(self):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                                 timeout=HANG_GUARD_S)
        connection.connect()
        return connection

    @staticmethod
    def send_control(connection, op, args):
        connection.request("POST", "/_control/" + op, json.dumps(args).encode(),
                           {"Content-Type": "application/json"})

    @staticmethod
    def reply(connection):
        response = connection.getresponse()
        return response.status, json.loads(response.read())

    def control(self, op, **args):
        connection = self.connection()
        try:
            self.send_control(connection, op, args)
            status, reply = self.reply(connection)
        finally:
            connection.close()
        if status != 200 or not reply.get("ok"):
            raise RuntimeError("control %s failed: %s" % (op, reply))
        return reply


class ClientSocket:
    """A websocket client over a plain TLS socket, so that the test decides how it ends."""

    def __init__(self, server, path, token):
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=HANG_GUARD_S)
        self.sock = server.context.wrap_socket(raw, server_hostname="127.0.0.1")
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                           "Authorization: Bearer %s\r\n\r\n"
                           % (path, server.port, key, token)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.received()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("no upgrade: %r" % head)

    def received(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("the server ended the socket")
        return data

    def frame(self):
        """The next frame from the server (never masked): (opcode, payload)."""
        while True:
            if len(self.buffer) >= 2:
                length, start = self.buffer[1] & 0x7F, 2
                if length == 126 and len(self.buffer) >= 4:
                    length, start = struct.unpack("!H", self.buffer[2:4])[0], 4
                if length < 126 and len(self.buffer) >= start + length:
                    opcode = self.buffer[0] & 0x0F
                    payload = self.buffer[start:start + length]
                    self.buffer = self.buffer[start + length:]
                    return opcode, payload
            self.buffer += self.received()

    def reset(self):
        """Ends the connection with a TCP reset, as a process that goes away does."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


TEXT, BINARY, PING, PONG = 0x1, 0x2, 0x9, 0xA


class PushToAClosingSocket(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_a_socket_going_away_misses_the_push_and_the_others_get_it(self):
        realtime, signaling = ("/v2/ws", "ws_count"), ("/v1/ws", "call_ws_count")
        cases = [
            ("push_ws text", realtime, "push_ws", {"text": "wake"}, (TEXT, b"wake")),
            ("push_ws binary", realtime, "push_ws", {"text": "x", "binary": True},
             (BINARY, b"x")),
            ("ping_ws", realtime, "ping_ws", {"payload": "p1"}, (PING, b"p1")),
            ("pong_ws", realtime, "pong_ws", {"payload": "p2"}, (PONG, b"p2")),
            ("call_ws_push", signaling, "call_ws_push", {"text": "t"}, (TEXT, b"t")),
        ]
        for case, (path, count_op), op, args, frame in cases:
            with self.subTest(case):
                device = self.server.control("seed_session")
                token, device_id = device["access_token"], device["device_id"]
                going = ClientSocket(self.server, path, token)
                kept = ClientSocket(self.server, path, token)
                self.addCleanup(kept.close)
                while self.server.control(count_op, device_id=device_id)["count"] != 2:
                    pass
                # The control connection has been answered once, so that the server has
                # nothing of it left to read but the request sent while it is stopped.
                control = self.server.connection()
                self.addCleanup(control.close)
                self.server.send_control(control, count_op, {"device_id": device_id})
                self.assertEqual(self.server.reply(control), (200, {"ok": True, "count": 2}))

                os.kill(self.server.process.pid, signal.SIGSTOP)
                try:
                    going.reset()
                    self.server.send_control(control, op, dict(args, device_id=device_id))
                finally:
                    os.kill(self.server.process.pid, signal.SIGCONT)
                status, reply = self.server.reply(control)

                self.assertEqual((status, reply), (200, {"ok": True, "sent": 1}))
                self.assertEqual(kept.frame(), frame)
                # The reset socket is let go of; the server serves on.
                while self.server.control(count_op, device_id=device_id)["count"] != 1:
                    pass
                self.assertEqual(self.server.control(op, device_id=device_id, **args)["sent"],
                                 1)
                self.assertEqual(kept.frame(), frame)


if __name__ == "__main__":
    unittest.main()
