"""Clients that the proxies must turn away, each against every port given.

  unwanted_client.py account UID PORT...  switches to account UID first, then only listens

Prints a JSON list, one entry per port: the bytes received (Latin-1) and whether the proxy closed
the connection within 10 seconds."""
import json
import os
import socket
import sys


def until_closed(sock):
    sock.settimeout(10)
    received = b""
    try:
        while chunk := sock.recv(4096):
            received += chunk
    except socket.timeout:
        return received, False
    except ConnectionResetError:
        pass
    return received, True


def listen(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        return until_closed(sock)


if sys.argv[1] != "account":
    sys.exit("usage: unwanted_client.py account UID PORT...")
uid = int(sys.argv[2])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
results = []
for port in sys.argv[3:]:
    received, closed = listen(int(port))
    results.append({"received": received.decode("latin-1"), "closed": closed})
print(json.dumps(results))
