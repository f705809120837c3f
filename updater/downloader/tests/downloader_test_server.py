#!/usr/bin/env python3
"""Loopback HTTP(S) server for the updater tests.

Usage: downloader_test_server.py ROOT [CERT KEY]
Prints its port as the first line of stdout and serves until stdin closes.

  /files/<path>           the file under ROOT, with its length
  /status/<code>          that status with a short body
  /nolength/<path>        the file without Content-Length, ended by closing
  /huge                   claims 5 GiB, sends a little and closes
  /short/<path>           claims 1000 bytes more than the file has, then closes
  /stall-headers          sends nothing for 30 s
  /stall-body             sends headers and 10 bytes of 1000, then nothing for 30 s
  /slow/<path>            the file in 16 KiB pieces, 20 ms apart
  /flaky/<key>/<n>/<path> status 500 for the first n requests of a key, then the file
"""
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../foundation/tests"))
from web_test_server import serve  # noqa: E402

ROOT = sys.argv[1]
COUNTS = {}
LOCK = threading.Lock()


def read_file(rel):
    path = os.path.normpath(os.path.join(ROOT, rel))
    if not path.startswith(os.path.normpath(ROOT) + os.sep) or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, code, length=None, close=False):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def send_file(self, rel):
        body = read_file(rel)
        if body is None:
            self.head(404, 7)
            self.wfile.write(b"missing")
            return
        self.head(200, len(body))
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/files/"):
            self.send_file(path[len("/files/"):])
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.head(code, 4)
            self.wfile.write(b"body")
        elif path.startswith("/nolength/"):
            body = read_file(path[len("/nolength/"):]) or b""
            self.head(200, None, close=True)
            self.wfile.write(body)
        elif path == "/huge":
            self.head(200, 5 * 1024 ** 3, close=True)
            self.wfile.write(b"x" * 1000)
        elif path.startswith("/short/"):
            body = read_file(path[len("/short/"):]) or b""
            self.head(200, len(body) + 1000, close=True)
            self.wfile.write(body)
        elif path == "/stall-headers":
            time.sleep(30)
        elif path == "/stall-body":
            self.head(200, 1000)
            self.wfile.write(b"y" * 10)
            self.wfile.flush()
            time.sleep(30)
        elif path.startswith("/slow/"):
            body = read_file(path[len("/slow/"):]) or b""
            self.head(200, len(body))
            for i in range(0, len(body), 16384):
                self.wfile.write(body[i:i + 16384])
                self.wfile.flush()
                time.sleep(0.02)
        elif path.startswith("/flaky/"):
            key, count, rel = path[len("/flaky/"):].split("/", 2)
            with LOCK:
                seen = COUNTS.get(key, 0)
                COUNTS[key] = seen + 1
            if seen < int(count):
                self.head(500, 4)
                self.wfile.write(b"fail")
            else:
                self.send_file(rel)
        else:
            self.head(404, 7)
            self.wfile.write(b"missing")


if __name__ == "__main__":
    serve(Handler, sys.argv[2:] if len(sys.argv) == 4 else [])
