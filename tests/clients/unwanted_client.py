"""Clients that the proxies must turn away, each against every port given.

  unwanted_client.py account UID PORT...  switches to account UID first, then only listens
  unwanted_client.py web-form PORT...     posts a web form whose body holds mail commands, as a
                                          page in the user's browser can
  unwanted_client.py probe UID N PORT...  switches to account UID, then connects N times and
                                          closes each connection at once, as a port scan does

The proxies are reached at 127.0.0.1, or at the address in $UNWANTED_HOST (for instance ::1).

Prints a JSON list, one entry per port: the bytes received (Latin-1) and whether the proxy closed
the connection within 10 seconds."""
import http.client
import json
import os
import socket
import sys

FORM_BODY = "DELE 1\r\nQUIT\r\n"
HOST = os.environ.get("UNWANTED_HOST", "127.0.0.1")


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
    with socket.create_connection((HOST, port), timeout=10) as sock:
        return until_closed(sock)


def post_form(port):
    # Few headers: a provider may end a session after a handful of bad commands, and the form's
    # body must reach it when nothing else stops the request.
    connection = http.client.HTTPConnection(HOST, port, timeout=10)
    connection.putrequest("POST", "/", skip_accept_encoding=True)
    connection.putheader("Content-Length", str(len(FORM_BODY)))
    connection.endheaders(FORM_BODY.encode())
    try:
        return until_closed(connection.sock)
    finally:
        connection.close()


def become(uid):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


def probe(port, times):
    for _ in range(times):
        socket.create_connection((HOST, port), timeout=10).close()
    return b"", True


mode = sys.argv[1] if len(sys.argv) > 1 else ""
if mode == "account":
    become(int(sys.argv[2]))
    ports, talk = sys.argv[3:], listen
elif mode == "probe":
    become(int(sys.argv[2]))
    times = int(sys.argv[3])
    ports, talk = sys.argv[4:], lambda port: probe(port, times)
elif mode == "web-form":
    ports, talk = sys.argv[2:], post_form
else:
    sys.exit("usage: unwanted_client.py account UID PORT... | probe UID N PORT... | web-form PORT...")
results = []
for port in ports:
    received, closed = talk(int(port))
    results.append({"received": received.decode("latin-1"), "closed": closed})
print(json.dumps(results))
