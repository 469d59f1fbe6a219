"""Another account of the machine at the program's loopback listener.

  other_account_client.py UID PORT N [TARGET]

Switches to account UID, opens N connections to 127.0.0.1:PORT and keeps them open; with TARGET
(such as "/?state=...&error=access_denied") it sends "GET TARGET" on each, as a browser would.
Prints "open" once every connection is open, then a JSON list, one entry per connection: the bytes
received (Latin-1) and whether the listener closed the connection within 10 seconds of the
first one's opening."""
import json
import os
import socket
import sys
import time

TIME_LIMIT = 10.0


def until_closed(sock, deadline):
    received = b""
    try:
        while True:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(4096)
            if not chunk:
                return received, True
            received += chunk
    except socket.timeout:
        return received, False
    except ConnectionResetError:
        return received, True


def main():
    uid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    target = sys.argv[4] if len(sys.argv) > 4 else None
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    deadline = time.monotonic() + TIME_LIMIT
    connections = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIME_LIMIT)
        if target is not None:
            try:
                sock.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed already: until_closed tells
        connections.append(sock)
    print("open", flush=True)
    results = []
    for sock in connections:
        received, closed = until_closed(sock, deadline)
        sock.close()
        results.append({"received": received.decode("latin-1"), "closed": closed})
    print(json.dumps(results), flush=True)


main()
