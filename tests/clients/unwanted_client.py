"""Clients that the proxies must turn away, each against every port given.

  unwanted_client.py account UID PORT...  switches to account UID first, then only listens
  unwanted_client.py web-form PORT...     posts a web form whose body holds mail commands, as a
                                          page in the user's browser can

Prints a JSON list, one entry per port: the bytes received (Latin-1) and whether the proxy closed
the connection within 10 seconds."""
import http.client
import json
import os
import socket
import sys

FORM_BODY = "DELE 1\r\nQUIT\r\n"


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


def post_form(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/", body=FORM_BODY,
                       headers={"Content-Type": "text/plain", "Origin": "http://example.test"})
    try:
        return until_closed(connection.sock)
    finally:
        connection.close()


mode = sys.argv[1]
if mode == "account":
    uid = int(sys.argv[2])
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    ports, talk = sys.argv[3:], listen
else:
    ports, talk = sys.argv[2:], post_form
results = []
for port in ports:
    received, closed = talk(int(port))
    results.append({"received": received.decode("latin-1"), "closed": closed})
print(json.dumps(results))
