"""A real POP3 client session through the proxy: login, STAT, LIST, UIDL, RETR of every message,
QUIT. Prints what it saw as JSON; message bytes are Base64 of the lines joined with CRLF."""
import base64
import json
import poplib
import sys

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
pop = poplib.POP3("127.0.0.1", port, timeout=60)
greeting = pop.getwelcome().decode()
pop.user(user)
pop.pass_(password)
count, size = pop.stat()
listing = [entry.decode() for entry in pop.list()[1]]
uidl = [entry.decode() for entry in pop.uidl()[1]]
messages = []
for number in range(1, count + 1):
    _, lines, _ = pop.retr(number)
    messages.append(base64.b64encode(b"\r\n".join(lines) + b"\r\n").decode())
quit_reply = pop.quit().decode()
print(json.dumps({"greeting": greeting, "stat": [count, size], "list": listing, "uidl": uidl,
                  "messages": messages, "quit": quit_reply}))
