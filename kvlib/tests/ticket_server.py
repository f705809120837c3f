#!/usr/bin/env python3
"""Loopback HTTPS stand-in for the account service, for the ticket tests.

Usage: ticket_server.py <work dir> <cert> <key>

Writes the port it listens on (127.0.0.1) to <work dir>/port. For every request it reads
<work dir>/plan (lines "name=value": status, kvstatus, body, chunk, silent, padding) and records the request
as <work dir>/request-<n>.bin (raw bytes) and <work dir>/request-<n>.fields (one "name hexvalue"
line per form field, as urllib.parse.parse_qsl reads the body) before it answers. The ticket body
of n bytes is byte i = (i * 7 + 3) % 256. It ends when its parent process goes away.
"""

import os
import socket
import ssl
import sys
import time
import urllib.parse

work, cert, key = sys.argv[1:4]
parent = os.getppid()


def read_plan():
    plan = {"status": "200", "kvstatus": "OK", "body": "0", "chunk": "0", "silent": "0", "padding": "0"}
    try:
        with open(os.path.join(work, "plan")) as f:
            for line in f:
                line = line.rstrip("\n")
                if "=" in line:
                    name, value = line.split("=", 1)
                    plan[name] = value
    except FileNotFoundError:
        pass
    return plan


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n", body


def record(number, head, body):
    base = os.path.join(work, "request-%d" % number)
    with open(base + ".fields.tmp", "w") as f:
        for name, value in urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True, encoding="latin-1"):
            f.write("%s %s\n" % (name, value.encode("latin-1").hex()))
    with open(base + ".bin", "wb") as f:
        f.write(head + body)
    os.rename(base + ".fields.tmp", base + ".fields")


def answer(conn, plan):
    if plan["silent"] == "1":
        conn.settimeout(10)
        try:
            while conn.recv(1024):
                pass
        except (OSError, ssl.SSLError):
            pass
        return
    size = int(plan["body"])
    body = bytes((i * 7 + 3) % 256 for i in range(size))
    status = int(plan["status"])
    head = "HTTP/1.1 %d Whatever\r\n" % status
    if plan["kvstatus"] != "-":
        head += "X-Kv-Status: %s\r\n" % plan["kvstatus"]
    for i in range(int(plan["padding"])):
        head += "X-Padding-%d: %s\r\n" % (i, "p" * 1000)
    head += "Content-Type: application/octet-stream\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size
    conn.sendall(head.encode("ascii"))
    chunk = int(plan["chunk"])
    if chunk > 0:
        # Separate writes with pauses between them arrive as separate TLS records.
        for start in range(0, size, chunk):
            conn.sendall(body[start:start + chunk])
            time.sleep(0.01)
    else:
        conn.sendall(body)


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.5)
    with open(os.path.join(work, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(os.path.join(work, "port.tmp"), os.path.join(work, "port"))
    number = 0
    while os.getppid() == parent:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        raw.settimeout(10)
        try:
            with context.wrap_socket(raw, server_side=True) as conn:
                request = read_request(conn)
                if request is None:
                    continue
                number += 1
                record(number, *request)
                answer(conn, read_plan())
        except (OSError, ssl.SSLError, ValueError):
            pass  # a refused handshake or a client that went away


main()
