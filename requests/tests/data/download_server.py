#!/usr/bin/env python3
"""A loopback web server for the download tests: fixed answers by path, HTTP or HTTPS.

Usage: download_server.py <canary-file-url> [<cert.pem> <key.pem>]; prints the port, then serves
until stdin closes.
"""
import http.server
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../foundation/tests"))
from web_test_server import serve  # noqa: E402

CANARY_URL = sys.argv[1]
DATE = "Wed, 21 Oct 2015 07:28:00 GMT"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", length=None, date=True, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        if date:
            self.send_header("Last-Modified", DATE)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/five.bin":
            self.answer(200, b"hello")
        elif path == "/big.bin":
            self.answer(200, bytes((i * 7 + 3) & 0xFF for i in range(300000)))
        elif path == "/system/update.PUP":
            self.answer(200, b"12345678")
        elif path == "/missing":
            self.answer(404, b"not here")
        elif path == "/busy":
            self.answer(503, b"later")
        elif path == "/nodate":
            self.answer(200, b"abc", date=False)
        elif path == "/empty":
            self.answer(200, b"")
        elif path == "/huge":
            self.answer(200, b"", length=0x80000000)
        elif path == "/short":
            self.answer(200, b"0123456789", length=100)
        elif path == "/long":
            # More than announced: nothing past the length may reach the console.
            self.answer(200, b"abcdefghij" * 3, length=10)
        elif path == "/to-file":
            self.answer(302, b"", headers=(("Location", CANARY_URL),))
        else:
            self.answer(404)
        self.close_connection = True


if __name__ == "__main__":
    serve(Handler, sys.argv[2:])
