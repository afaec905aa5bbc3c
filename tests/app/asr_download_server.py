#!/usr/bin/python3
"""Loopback HTTPS server of the speech downloads, for the transcription tests.

Serves the files of a folder under several paths that behave differently:
  /files/NAME          the file, whole
  /cut/NAME            the head with the full length, half the body, then the connection closes
  /stall/NAME          nothing at all: the connection stays open and silent
  /stall-body/NAME     the head and half the body, then silence; once they have gone out,
                       a line "PATH MONOTONIC_NS" (CLOCK_MONOTONIC) goes to FOLDER/stalls.log
  /status/CODE         an empty answer with that status
  /announce/LENGTH     a 200 head that announces LENGTH bytes, then the connection closes
  /to/CODE/FORM/NAME   a redirect with status CODE to /files/NAME, its Location written in
                       the FORM "abs" (https://127.0.0.1:PORT/files/NAME), "net"
                       (//127.0.0.1:PORT/...), "path" (/files/NAME), "rel" (../../../files/NAME,
                       with a fragment) or "http" (http://127.0.0.1:PORT/files/NAME)
  /chain/N/NAME        N redirects (302) through /chain/N-1/NAME, the last to /files/NAME
A query is ignored (a test tells its requests apart with one). Every request path, query
included, is appended to FOLDER/requests.log before it is answered. The server makes
its own CA at start and prints one JSON line: the port and a CA bundle that holds its CA and
the one given with --trust-also. It stops when its standard input ends.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from quorvel_test_server import make_ca, make_server_cert, write_pem  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

FOLDER = None
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _file(self, name):
        path = os.path.join(FOLDER, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def _head(self, status, length):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()

    def _redirect(self, status, location):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def do_GET(self):
        with LOG_LOCK:
            with open(os.path.join(FOLDER, "requests.log"), "a") as log:
                log.write(self.path + "\n")
        parts = self.path.split("?", 1)[0].split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        rest = parts[2] if len(parts) > 2 else ""
        try:
            if kind == "files":
                body = self._file(rest)
                self._head(200, len(body))
                self.wfile.write(body)
            elif kind == "cut":
                body = self._file(rest)
                self._head(200, len(body))
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif kind == "stall":
                time.sleep(3600)
            elif kind == "stall-body":
                body = self._file(rest)
                self._head(200, len(body))
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                with LOG_LOCK:
                    with open(os.path.join(FOLDER, "stalls.log"), "a") as log:
                        log.write("%s %d\n" % (self.path, time.monotonic_ns()))
                time.sleep(3600)
            elif kind == "status":
                self._head(int(rest), 0)
            elif kind == "announce":
                self._head(200, int(rest))
                self.wfile.flush()
                self.close_connection = True
            elif kind == "to":
                code, form, name = rest.split("/", 2)
                port = self.server.server_address[1]
                location = {
                    "abs": "https://127.0.0.1:%d/files/%s" % (port, name),
                    "net": "//127.0.0.1:%d/files/%s" % (port, name),
                    "path": "/files/" + name,
                    "rel": "../../../files/%s#part" % name,
                    "http": "http://127.0.0.1:%d/files/%s" % (port, name),
                }[form]
                self._redirect(int(code), location)
            elif kind == "chain":
                count, name = rest.split("/", 1)
                count = int(count)
                self._redirect(302, "/chain/%d/%s" % (count - 1, name) if count > 1
                               else "/files/" + name)
            else:
                self._head(404, 0)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    global FOLDER
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--trust-also", default=None)
    options = parser.parse_args()
    FOLDER = options.folder

    tls_dir = tempfile.mkdtemp(prefix="quorvel-asr-tls-")
    ca_key, ca_cert = make_ca("Quorvel Speech Download CA")
    key, cert = make_server_cert(ca_key, ca_cert)
    cert_file = os.path.join(tls_dir, "server.pem")
    key_file = os.path.join(tls_dir, "server.key")
    bundle = os.path.join(tls_dir, "bundle.pem")
    write_pem(cert_file, cert.public_bytes(serialization.Encoding.PEM))
    write_pem(key_file, key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    pem = ca_cert.public_bytes(serialization.Encoding.PEM)
    if options.trust_also:
        with open(options.trust_also, "rb") as f:
            pem += f.read()
    write_pem(bundle, pem)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_file, key_file)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "ca_bundle": bundle}), flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
