#!/usr/bin/env python3
"""Loopback HTTP(S) server for the web client tests.

Prints the port it listens on as the first line of stdout, then serves until stdin closes
or it is terminated.
"""
import http.server
import re
import ssl
import sys
import threading
import time

BODY = bytes((i * 7) % 251 for i in range(100000))
MODIFIED = "Wed, 10 Sep 2014 12:34:56 GMT"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, content_type="application/octet-stream", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Last-Modified", MODIFIED)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path in ("/data", "/norange"):
            match = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
            if match and path == "/data":
                first = int(match.group(1))
                if first >= len(BODY):
                    self.send_body(416, b"", extra={"Content-Range": "bytes */%d" % len(BODY)})
                    return
                self.send_body(206, BODY[first:], extra={
                    "Content-Range": "bytes %d-%d/%d" % (first, len(BODY) - 1, len(BODY))})
                return
            self.send_body(200, BODY)
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            if code == 304:
                self.send_response(304)
                self.end_headers()
                return
            self.send_body(code, b"status body", "text/plain")
        elif path.startswith("/echo"):
            self.send_body(200, path.encode(), "text/plain")
        elif path == "/agent":
            self.send_body(200, self.headers.get("User-Agent", "").encode(), "text/plain")
        elif path == "/nolength":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(BODY[:5000])
            self.close_connection = True
        elif path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(BODY[:400])
            self.wfile.flush()
            self.close_connection = True
        elif path == "/stall-headers":
            time.sleep(20)
        elif path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(BODY[:10])
            self.wfile.flush()
            time.sleep(20)
        elif path == "/redirect":
            self.send_body(302, b"", extra={"Location": "/data"})
        elif path == "/redirect-ftp":
            self.send_body(302, b"", extra={"Location": "ftp://127.0.0.1/data"})
        else:
            self.send_body(404, b"missing", "text/plain")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients of the tests drop connections on purpose


def serve(handler, tls_files):
    """Serves on a loopback port (over TLS when given [CERT, KEY]): prints the port, then serves
    until stdin closes. The updater's test server runs on this too."""
    server = Server(("127.0.0.1", 0), handler)
    if len(tls_files) == 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls_files[0], tls_files[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    serve(Handler, sys.argv[1:])
