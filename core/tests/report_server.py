# A loopback report endpoint for the usage report tests.
#   report_server.py ok|fail|silent CERT KEY LOG PORTFILE
# ok answers 200 and fail 500 to every GET, logging "RAW <path>" and "ITEM <name>=<value>" with
# each item's value passed through urllib.parse.unquote; silent accepts and never answers.
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

mode, cert, key, log, portfile = sys.argv[1:6]
# Never outlive a test that lost track of us.
threading.Timer(120, lambda: os._exit(0)).start()


def publish(port):
    with open(portfile + ".tmp", "w") as out:
        out.write(str(port))
    os.rename(portfile + ".tmp", portfile)


if mode == "silent":
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    publish(listener.getsockname()[1])
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        lines = ["RAW " + self.path]
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        for item in query.split("&"):
            name, _, value = item.partition("=")
            lines.append("ITEM " + name + "=" + urllib.parse.unquote(value))
        with open(log, "a", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
        self.send_response(200 if mode == "ok" else 500)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
publish(server.server_address[1])
server.serve_forever()
