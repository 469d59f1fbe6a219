"""A token endpoint whose answer never ends: HTTPS on 127.0.0.1 with the certificate of a running
harness, answering every request with "200 OK" and a JSON body whose access token goes on and on.

  endless_answer.py STATE_DIR CONNECTIONS

Prints {"port": P} once it listens, then serves CONNECTIONS connections one after the other and
ends; it ends as well after LIFETIME seconds. Each answer goes on until the client goes away, or
until SEND_LIMIT bytes have gone out: a client without a bound of its own would otherwise take the
test machine's memory. The connection then stays open, silent, until the client closes it.
"""
import json
import socket
import ssl
import sys
import time
from pathlib import Path

CHUNK = b"a" * 65536
SEND_LIMIT = 64 * 1024 * 1024
LIFETIME = 90.0


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


def answer_without_end(conn, deadline):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                 b'{"token_type":"Bearer","access_token":"')
    sent = 0
    while sent < SEND_LIMIT:
        conn.sendall(CHUNK)
        sent += len(CHUNK)
    # Silent from here: the client ends the connection when its own time limit runs out.
    conn.settimeout(max(0.1, deadline - time.monotonic()))
    while conn.recv(4096):
        pass


def main():
    state, connections = Path(sys.argv[1]), int(sys.argv[2])
    deadline = time.monotonic() + LIFETIME
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(state / "server_chain.pem", state / "server.key")
    with socket.create_server(("127.0.0.1", 0)) as listener:
        print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
        for _ in range(connections):
            listener.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                raw, _ = listener.accept()
            except socket.timeout:
                return
            raw.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                with context.wrap_socket(raw, server_side=True) as conn:
                    if read_request(conn):
                        answer_without_end(conn, deadline)
            except (OSError, ssl.SSLError):
                pass  # the client went away, as it should


main()
