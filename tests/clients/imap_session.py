"""A real IMAP client session through the proxy with Python's imaplib, on two connections.

    imap_session.py PORT USER PASSWORD [--direct-tls HOST:PORT CAFILE]

The first connection logs in with LOGIN USER PASSWORD at 127.0.0.1:PORT, selects INBOX and
fetches every message with BODY.PEEK[] (nothing becomes \\Seen). It then creates a folder of its
own for the run, APPENDs a message there, selects the folder and IDLEs; meanwhile the second
connection APPENDs another message to it, and the idling client must hear `* N EXISTS` within
IDLE_WAIT seconds. After DONE it expunges what it added, deletes the folder and logs out: INBOX,
all that POP3 sees, stays as it was, also for a test that reads it at the same time.

With --direct-tls the connections go to the IMAPS server HOST:PORT instead (PORT is then unused),
trusting CAFILE, and log in with AUTHENTICATE XOAUTH2, PASSWORD being the access token: the same
session against the provider itself.

Prints what it saw as one JSON object; message bytes are Base64. On a failure the object has an
"error" field and the exit status is 1.
"""
import argparse
import base64
import imaplib
import json
import re
import secrets
import ssl
import sys
import time

TIMEOUT = 60.0  # per read, as a mail client would wait
IDLE_WAIT = 5.0
IDLE_TAG = b"idle1"  # imaplib's own tags are upper-case letters and digits
EXISTS = re.compile(rb"\* (\d+) EXISTS\r\n")


class Failed(Exception):
    pass


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--direct-tls", nargs=2, metavar=("HOST:PORT", "CAFILE"))
    return parser.parse_args()


def text(reply):
    """An imaplib reply (type, [data, ...]) as a list of strings for the JSON output."""
    typ, data = reply
    return [typ] + [d.decode("utf-8", "replace") if isinstance(d, bytes) else repr(d)
                    for d in data]


def expect_ok(what, reply):
    if reply[0] != "OK":
        raise Failed(f"{what}: {text(reply)}")
    return reply


def connect(args):
    """A logged-in connection and the server's reply to the login."""
    if args.direct_tls:
        address, cafile = args.direct_tls
        host, _, port = address.rpartition(":")
        imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=ssl.create_default_context(
            cafile=cafile), timeout=TIMEOUT)
        first = []

        def respond(challenge):
            # The first challenge is empty; an error challenge after it is answered with an
            # empty line, after which the server gives its tagged NO.
            if first:
                return b""
            first.append(challenge)
            return f"user={args.user}\x01auth=Bearer {args.password}\x01\x01"

        return imap, imap.authenticate("XOAUTH2", respond)
    imap = imaplib.IMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    return imap, imap.login(args.user, args.password)


def fetch_all(imap, count):
    """Every message of the selected mailbox, in order, read with BODY.PEEK[]."""
    if count == 0:
        return []
    reply = expect_ok("FETCH", imap.fetch(f"1:{count}", "(BODY.PEEK[])"))
    messages = {}
    for item in reply[1]:
        if isinstance(item, tuple):  # (b'N (BODY[] {SIZE}', literal); b')' ends each message
            messages[int(item[0].split()[0])] = item[1]
    if sorted(messages) != list(range(1, count + 1)):
        raise Failed(f"FETCH gave messages {sorted(messages)} of {count}")
    return [messages[n] for n in range(1, count + 1)]


def message(what):
    return (f"From: Alice <alice@example.test>\r\nTo: Alice <alice@example.test>\r\n"
            f"Subject: {what}\r\nMessage-ID: <{secrets.token_hex(8)}@example.test>\r\n\r\n"
            f"Appended by imap_session.py: {what}.\r\n").encode()


def idle_until_exists(imap, other, folder, seen):
    """IDLE on the selected folder while `other` APPENDs to it: the `* N EXISTS` that arrives,
    and how long after the APPEND began. imaplib has no IDLE: the exchange goes line by line."""
    imap.send(IDLE_TAG + b" IDLE\r\n")
    line = imap.readline()
    if not line.startswith(b"+"):
        raise Failed(f"IDLE: {line!r}")
    start = time.monotonic()
    appended = other.append(folder, None, None, message("during IDLE"))
    seen["appends"].append(text(expect_ok("APPEND during IDLE", appended)))
    exists = None
    try:
        while exists is None:
            remaining = start + IDLE_WAIT - time.monotonic()
            if remaining <= 0:
                raise Failed(f"no EXISTS within {IDLE_WAIT} s of IDLE")
            imap.socket().settimeout(remaining)
            try:
                line = imap.readline()
            except TimeoutError:
                raise Failed(f"no EXISTS within {IDLE_WAIT} s of IDLE") from None
            if not line:
                raise Failed("connection ended during IDLE")
            match = EXISTS.fullmatch(line)
            if match:
                exists = int(match[1])
        seen["idle_seconds"] = round(time.monotonic() - start, 3)
    finally:
        imap.socket().settimeout(TIMEOUT)
    imap.send(b"DONE\r\n")
    while not line.startswith(IDLE_TAG + b" "):
        line = imap.readline()
        if not line:
            raise Failed("connection ended after DONE")
    if not line.startswith(IDLE_TAG + b" OK"):
        raise Failed(f"DONE: {line!r}")
    return exists


def session(args, seen):
    imap, login = connect(args)
    seen["greeting"] = imap.welcome.decode("utf-8", "replace")
    seen["login"] = text(login)
    folder = None
    try:
        count = int(expect_ok("SELECT INBOX", imap.select("INBOX"))[1][0])
        seen["messages"] = [base64.b64encode(m).decode() for m in fetch_all(imap, count)]

        folder = f"mailvane-run-{secrets.token_hex(6)}"
        expect_ok("CREATE", imap.create(folder))
        seen["appends"].append(text(expect_ok("APPEND", imap.append(folder, None, None,
                                                                    message("before IDLE")))))
        expect_ok("SELECT", imap.select(folder))
        other, _ = connect(args)
        try:
            seen["idle_exists"] = idle_until_exists(imap, other, folder, seen)
            other.logout()
        finally:
            close(other)

        expect_ok("STORE", imap.store("1:*", "+FLAGS.SILENT", r"(\Deleted)"))
        # The numbers of the EXPUNGE responses; imaplib gives [None] when there was none.
        expunged = expect_ok("EXPUNGE", imap.expunge())[1]
        seen["expunged"] = len([number for number in expunged if number is not None])
        expect_ok("CLOSE", imap.close())
        expect_ok("DELETE", imap.delete(folder))
        folder = None
        seen["logout"] = text(imap.logout())
    finally:
        if folder:  # a run that failed half-way still takes its folder away
            try:
                if imap.state == "SELECTED":
                    imap.close()
                imap.delete(folder)
            except (imaplib.IMAP4.error, OSError):
                pass
        close(imap)


def close(imap):
    """Ends a connection that LOGOUT has not ended (imaplib's logout closes it itself)."""
    if imap.state != "LOGOUT":
        imap.shutdown()


def main():
    args = parse_args()
    seen = {"appends": []}
    try:
        session(args, seen)
    except (Failed, imaplib.IMAP4.error, OSError) as e:
        seen["error"] = f"{type(e).__name__}: {e}"
    print(json.dumps(seen))
    return 1 if "error" in seen else 0


if __name__ == "__main__":
    sys.exit(main())
