"""Self-test of the test peers, with real clients only: curl, poplib, imaplib and smtplib.

Each class starts its own harness instance, so the classes can run in parallel:
    /usr/bin/python3 -m unittest -v test_peers            (from tests/peers)
"""

import base64
import hashlib
import http.server
import imaplib
import ipaddress
import json
import os
import poplib
import secrets
import smtplib
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True
PEERS_DIR = Path(__file__).resolve().parent
IMAP_SESSION = PEERS_DIR.parent / "clients" / "imap_session.py"
sys.path.insert(0, str(PEERS_DIR))
import harness  # noqa: E402

ALICE, BOB = "alice@example.test", "bob@example.test"
AUTH_FAILED_POP3 = b"-ERR [AUTH] Authentication failed."
AUTH_FAILED_SMTP = (535, b"5.7.8 Authentication failed.")
AUTH_FAILED_IMAP = b"NO [AUTHENTICATIONFAILED] Authentication failed."
# What Dovecot answers a refused XOAUTH2 token with, in every protocol, before its failure reply.
XOAUTH2_ERROR_CHALLENGE = base64.b64encode(b'{"status":"401","schemes":"bearer","scope":"mail"}')
IMAP_GREETING = (b"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+"
                 b" AUTH=XOAUTH2 AUTH=OAUTHBEARER AUTH=PLAIN AUTH=LOGIN] Dovecot (Debian) ready.")

# Dot-stuffing, 8-bit text and a last line that is a lone dot.
OUTGOING = (b"From: Alice <alice@example.test>\r\nTo: Bob <bob@example.test>\r\n"
            b"Subject: relay check\r\n\r\n.\r\n..two\r\n.leading\r\nGr\xc3\xbc\xc3\x9fe\r\n.\r\n")


def run_harness(*args, check=True):
    return subprocess.run([harness.PYTHON, str(PEERS_DIR / "harness.py"), *args],
                          capture_output=True, text=True, check=check, timeout=120)


def strip_received(data):
    """The relayed message without the Received: header that the submission server puts first."""
    if not data.startswith(b"Received: "):
        raise AssertionError(f"no Received: header first: {data[:80]!r}")
    end = 0
    while True:
        end = data.index(b"\r\n", end) + 2
        if data[end:end + 1] not in (b" ", b"\t"):
            return data[end:]


class PeersCase(unittest.TestCase):
    START_ARGS = []

    @classmethod
    def setUpClass(cls):
        cls.state = Path(tempfile.mkdtemp(prefix="vp-", dir="/tmp"))
        cls.info = None
        cls.addClassCleanup(cls.stop_peers)
        cls.info = json.loads(run_harness("start", "--state", str(cls.state),
                                          *cls.START_ARGS).stdout)
        cls.context = ssl.create_default_context(cafile=cls.info["ca_file"])

    @classmethod
    def stop_peers(cls):
        run_harness("stop", "--state", str(cls.state))
        left = harness.group_members(set(cls.info["pids"])) if cls.info else []
        if left or cls.state.exists():
            raise AssertionError(f"after stop: processes {left}, state {cls.state.exists()}")

    def token(self, user):
        return run_harness("token", "--state", str(self.state), "--user", user).stdout.strip()

    def pop3_login(self, user, token):
        """AUTH XOAUTH2 with an initial response; returns the session and the final reply."""
        pop = poplib.POP3_SSL(self.info["pop3s"]["host"], self.info["pop3s"]["port"],
                              context=self.context, timeout=30)
        self.addCleanup(pop.close)
        self.assertEqual(pop.getwelcome(), b"+OK Dovecot (Debian) ready.")
        pop._putcmd("AUTH XOAUTH2 " + harness.xoauth2(user, token))  # poplib has no AUTH of its own
        reply = pop._getline()[0]
        if reply.startswith(b"+ "):  # an error challenge, answered with an empty line
            pop._putcmd("")
            reply = pop._getline()[0]
        return pop, reply

    def imaps(self):
        imap = imaplib.IMAP4_SSL(self.info["imaps"]["host"], self.info["imaps"]["port"],
                                 ssl_context=self.context, timeout=30)
        # LOGOUT closes the connection itself.
        self.addCleanup(lambda: imap.state == "LOGOUT" or imap.shutdown())
        self.assertEqual(imap.welcome, IMAP_GREETING)
        return imap

    def imap_login(self, user, token):
        """AUTHENTICATE XOAUTH2 as imaplib does it: no initial response, so a challenge first."""
        imap = self.imaps()
        challenges = []

        def respond(challenge):
            challenges.append(challenge)
            return f"user={user}\x01auth=Bearer {token}\x01\x01"
        self.assertEqual(imap.authenticate("XOAUTH2", respond)[0], "OK")
        self.assertEqual(challenges, [b""])
        return imap

    def smtps(self):
        smtp = smtplib.SMTP_SSL(self.info["submissions"]["host"],
                                self.info["submissions"]["port"], context=self.context,
                                timeout=30)
        self.addCleanup(smtp.close)
        smtp.ehlo("client.example.test")
        return smtp

    def smtp_xoauth2(self, smtp, user, token):
        # The initial response first; an error challenge is answered with an empty line.
        smtp.auth("XOAUTH2", lambda challenge=None: "" if challenge is not None
                  else f"user={user}\x01auth=Bearer {token}\x01\x01", initial_response_ok=True)

    def sink(self):
        sink_dir = Path(self.info["sink_dir"])
        return [(json.loads((sink_dir / f"{n}.json").read_text()),
                 (sink_dir / f"{n}.eml").read_bytes())
                for n in range(1, len(list(sink_dir.glob("*.json"))) + 1)]

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--cacert", self.info["ca_file"], *args],
                              capture_output=True, timeout=120)


class MailTest(PeersCase):
    START_ARGS = ["--starttls"]

    def test_poplib_retrieves_every_message_byte_exact(self):
        pop, reply = self.pop3_login(ALICE, self.token(ALICE))
        self.assertEqual(reply, b"+OK Logged in.")
        expected = [Path(p).read_bytes() for p in self.info["mailbox"]["messages"]]
        self.assertEqual(pop.stat()[0], len(expected))
        self.assertGreater(len(expected[2]), 20_000_000)
        self.assertIn(b"\r\n.\r\n", expected[1])
        for number, data in enumerate(expected, 1):
            lines = pop.retr(number)[1]  # poplib undoes the dot-stuffing
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", data, f"message {number}")
        pop.quit()

    def test_imap_fetch_gives_what_pop3_retrieves(self):
        imap = self.imap_login(ALICE, self.token(ALICE))
        expected = [Path(p).read_bytes() for p in self.info["mailbox"]["messages"]]
        # Read-only, so that FETCH BODY[] sets no \Seen flag: the mailbox stays as POP3 left it.
        self.assertEqual(imap.select("INBOX", readonly=True),
                         ("OK", [str(len(expected)).encode()]))
        typ, data = imap.fetch("1:*", "(UID BODY[])")
        self.assertEqual(typ, "OK")
        fetched = [item for item in data if isinstance(item, tuple)]
        # The UIDs are those of the fixed uidlist, which POP3's UIDLs are made of.
        self.assertEqual([head for head, _ in fetched],
                         [f"{n} (UID {n} BODY[] {{{len(m)}}}".encode()
                          for n, m in enumerate(expected, 1)])
        for number, ((_, got), want) in enumerate(zip(fetched, expected), 1):
            self.assertEqual(got, want, f"message {number}")
        self.assertEqual(imap.logout(), ("BYE", [b"Logging out"]))

    def test_imap_session_client_leaves_the_mailbox_as_it_was(self):
        token = self.token(ALICE)

        def pop3_view():
            pop, reply = self.pop3_login(ALICE, token)
            self.assertEqual(reply, b"+OK Logged in.")
            view = pop.stat(), pop.uidl()[1]
            pop.quit()
            return view

        before = pop3_view()
        imaps = self.info["imaps"]
        # "--" before the positionals: a token may begin with "-".
        run = subprocess.run([harness.PYTHON, str(IMAP_SESSION), "--direct-tls",
                              f"{imaps['host']}:{imaps['port']}", self.info["ca_file"], "--",
                              "0", ALICE, token],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr)
        seen = json.loads(run.stdout)
        self.assertEqual(seen["greeting"], IMAP_GREETING.decode())
        self.assertEqual(seen["login"], ["OK", "Logged in"])
        expected = [Path(p).read_bytes() for p in self.info["mailbox"]["messages"]]
        self.assertEqual(len(seen["messages"]), len(expected))
        for number, (got, want) in enumerate(zip(seen["messages"], expected), 1):
            self.assertEqual(base64.b64decode(got), want, f"message {number}")
        self.assertEqual([reply[0] for reply in seen["appends"]], ["OK", "OK"])
        self.assertEqual((seen["idle_exists"], seen["expunged"]), (2, 2))
        self.assertEqual(seen["logout"], ["BYE", "Logging out"])

        self.assertEqual(pop3_view(), before)
        imap = self.imap_login(ALICE, token)
        self.assertEqual(imap.list(), ("OK", [b'(\\HasNoChildren) "." INBOX']))
        imap.logout()

    def test_curl_retrieves_the_large_message_byte_exact(self):
        # curl takes OAUTHBEARER whenever it is offered; the token check is the same.
        got = self.curl("--oauth2-bearer", self.token(ALICE), "--sasl-ir", "-u", ALICE + ":",
                        f"pop3s://localhost:{self.info['pop3s']['port']}/3")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, Path(self.info["mailbox"]["messages"][2]).read_bytes())

    def test_smtplib_message_reaches_the_sink_byte_exact(self):
        smtp = self.smtps()
        self.smtp_xoauth2(smtp, ALICE, self.token(ALICE))
        before = len(self.sink())
        smtp.sendmail(ALICE, [BOB, "carol@example.test"], OUTGOING)
        smtp.quit()
        envelope, data = self.sink()[before]
        self.assertEqual(envelope, {"mail_from": ALICE, "rcpt_tos": [BOB, "carol@example.test"]})
        self.assertEqual(strip_received(data), OUTGOING)

    def test_starttls_address_demands_tls_then_curl_sends(self):
        host = self.info["starttls"]["host"]
        plain = smtplib.SMTP(host, self.info["starttls"]["port"], timeout=30)
        self.addCleanup(plain.close)
        plain.ehlo("client.example.test")
        self.assertTrue(plain.has_extn("starttls"))
        self.assertFalse(plain.has_extn("auth"))
        self.assertEqual(plain.docmd("AUTH", "XOAUTH2 " + harness.xoauth2(ALICE, "x")),
                         (530, b"5.7.0 TLS required."))
        plain.quit()

        message = Path(self.state) / "curl.eml"
        message.write_bytes(OUTGOING)
        before = len(self.sink())
        sent = self.curl("--ssl-reqd", "--oauth2-bearer", self.token(ALICE), "--sasl-ir",
                         "-u", ALICE + ":", "--mail-from", ALICE, "--mail-rcpt", BOB,
                         "-T", str(message), f"smtp://{host}:{self.info['starttls']['port']}")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        envelope, data = self.sink()[before]
        self.assertEqual(envelope, {"mail_from": ALICE, "rcpt_tos": [BOB]})
        self.assertEqual(strip_received(data), OUTGOING)

    def test_tokens_that_do_not_fit_are_refused(self):
        cases = [("another user's token", ALICE, self.token(BOB)),
                 ("unknown token", ALICE, secrets.token_urlsafe(32))]
        for name, user, token in cases:
            with self.subTest(name):
                self.assertEqual(self.pop3_login(user, token)[1], AUTH_FAILED_POP3)
                # With an initial response (the server offers SASL-IR); the error challenge is
                # answered with an empty line, then comes the tagged NO.
                imap = self.imaps()
                imap.send(f"A1 AUTHENTICATE XOAUTH2 {harness.xoauth2(user, token)}\r\n".encode())
                self.assertEqual(imap.readline(), b"+ " + XOAUTH2_ERROR_CHALLENGE + b"\r\n")
                imap.send(b"\r\n")
                self.assertEqual(imap.readline(), b"A1 " + AUTH_FAILED_IMAP + b"\r\n")
                with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                    self.smtp_xoauth2(self.smtps(), user, token)
                self.assertEqual((refused.exception.smtp_code, refused.exception.smtp_error),
                                 AUTH_FAILED_SMTP)

    def test_sink_refuses_reject_recipients(self):
        smtp = self.smtps()
        self.smtp_xoauth2(smtp, ALICE, self.token(ALICE))
        smtp.mail(ALICE)
        code, text = smtp.rcpt("reject-me@example.test")
        self.assertEqual(code, 550, text)
        self.assertEqual(smtp.rcpt(BOB)[0], 250)
        before = len(self.sink())
        smtp.data(OUTGOING)
        self.assertEqual(self.sink()[before][0]["rcpt_tos"], [BOB])

    def test_nothing_listens_beyond_loopback(self):
        listening = listening_addresses(harness.group_members(set(self.info["pids"])))
        self.assertTrue(all(address.is_loopback for address, _ in listening), listening)
        ports = {port for _, port in listening}
        issuer_port = urllib.parse.urlsplit(self.info["oauth"]["issuer"]).port
        self.assertLessEqual({self.info["pop3s"]["port"], self.info["imaps"]["port"],
                              self.info["submissions"]["port"], self.info["starttls"]["port"],
                              issuer_port}, ports)


def listening_addresses(pids):
    """(address, port) of every TCP socket in LISTEN state that one of `pids` holds."""
    inodes = set()
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except FileNotFoundError:  # a process that ended meanwhile listens nowhere
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for row in Path(table).read_text().splitlines()[1:]:
            fields = row.split()
            if fields[3] != "0A" or fields[9] not in inodes:  # 0A: LISTEN
                continue
            address_hex, port_hex = fields[1].split(":")
            # The kernel prints the address as 32-bit words in host (little-endian) order.
            raw = b"".join(bytes.fromhex(address_hex[i:i + 8])[::-1]
                           for i in range(0, len(address_hex), 8))
            found.append((ipaddress.ip_address(raw), int(port_hex, 16)))
    return found


class RedirectListener(http.server.ThreadingHTTPServer):
    """The program's loopback listener: records the query of each redirect it receives."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), RedirectHandler)
        self.queries = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def redirect_uri(self):
        return f"http://localhost:{self.server_address[1]}/"


class RedirectHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/":
            self.server.queries.append(dict(urllib.parse.parse_qsl(parts.query)))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


class OAuthCase(PeersCase):
    """Authorization-code flows as the proxy runs them: its own listener, curl at the token URL."""

    def setUp(self):
        self.listener = RedirectListener()
        self.addCleanup(self.listener.server_close)
        self.addCleanup(self.listener.shutdown)

    def authorization_url(self, verifier, state, user=ALICE):
        oauth = self.info["oauth"]
        return oauth["auth_uri"] + "?" + urllib.parse.urlencode({
            "response_type": "code", "client_id": oauth["client_id"],
            "redirect_uri": self.listener.redirect_uri, "scope": oauth["scope"], "state": state,
            "code_challenge": harness.b64url(hashlib.sha256(verifier.encode()).digest()),
            "code_challenge_method": "S256", "login_hint": user})

    def authorize(self, *extra, user=ALICE):
        """Runs the harness's driver; returns the verifier, the sent state and the redirect."""
        verifier, state = secrets.token_urlsafe(48), secrets.token_urlsafe(12)
        done = run_harness("authorize", "--state", str(self.state),
                           "--url", self.authorization_url(verifier, state, user), *extra,
                           check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.listener.queries), 1)
        return verifier, state, self.listener.queries.pop()

    def token_request(self, fields, *curl_args, url=None):
        """POSTs to the token endpoint (or `url`) with curl; returns the HTTP status and the JSON
        answer."""
        got = self.curl("-w", "\n%{http_code}", *curl_args,
                        *[a for k, v in fields.items() for a in ("--data-urlencode", f"{k}={v}")],
                        url or self.info["oauth"]["token_uri"])
        body, _, status = got.stdout.decode().rpartition("\n")
        return int(status), json.loads(body)

    def code_grant(self, code, verifier):
        oauth = self.info["oauth"]
        return {"grant_type": "authorization_code", "code": code,
                "redirect_uri": self.listener.redirect_uri, "code_verifier": verifier,
                "client_id": oauth["client_id"], "client_secret": oauth["client_secret"]}


class AuthorizeTest(OAuthCase):
    START_ARGS = ["--no-mail"]

    def test_driver_delivers_the_redirect(self):
        cases = [  # extra arguments, expected redirect, whether a code comes back
            ([], {}, True),
            (["--deny"], {"error": "access_denied"}, False),
            (["--state-override", "forged"], {"state": "forged"}, True),
            (["--browser", "--state-override", "forged"], {"state": "forged"}, True),
            (["--browser", "--deny"], {"error": "access_denied"}, False),
        ]
        for extra, expected, with_code in cases:
            with self.subTest(extra=extra):
                verifier, state, query = self.authorize(*extra)
                self.assertEqual(query["iss"], self.info["oauth"]["issuer"])
                self.assertEqual(query["state"], expected.get("state", state))
                self.assertEqual(query.get("error"), expected.get("error"))
                self.assertEqual("code" in query, with_code)
                if with_code:
                    status, answer = self.token_request(self.code_grant(query["code"], verifier))
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(answer["token_type"], "Bearer")
                    self.assertEqual(answer["scope"], self.info["oauth"]["scope"])
                    self.assertEqual(answer["expires_in"], 3600)
                    self.assertTrue(answer["access_token"] and answer["refresh_token"])

    def test_driver_completes_a_device_sign_in(self):
        oauth = self.info["oauth"]
        client = {"client_id": oauth["client_id"], "client_secret": oauth["client_secret"]}
        cases = [  # extra arguments, whether the user code is the one issued, the token error
            ([], True, None),
            (["--deny"], True, "access_denied"),
            (["--browser"], True, None),
            (["--browser", "--deny"], True, "access_denied"),
            ([], False, "authorization_pending"),
        ]
        for extra, issued, error in cases:
            with self.subTest(extra=extra, issued=issued):
                status, code = self.token_request({**client, "scope": oauth["scope"]},
                                                  url=oauth["device_uri"])
                self.assertEqual(status, 200, code)
                self.assertEqual(code["verification_uri"], oauth["issuer"] + "/device")
                # The code charset has no vowels: this one is never issued.
                user_code = code["user_code"] if issued else "AAAA-AAAA"
                done = run_harness("authorize", "--state", str(self.state), "--device-code",
                                   user_code, "--url", code["verification_uri"], *extra,
                                   check=False)
                self.assertEqual(done.returncode == 0, issued, done.stderr)
                status, answer = self.token_request({
                    **client, "grant_type": "urn:ietf:params:oauth:grant-type:device_code",
                    "device_code": code["device_code"]})
                self.assertEqual((status, answer.get("error")), (400 if error else 200, error))
                if not error:
                    self.assertEqual(answer["scope"], oauth["scope"])
                    self.assertTrue(answer["access_token"] and answer["refresh_token"])

    def test_token_endpoint_refuses_bad_code_grants(self):
        oauth = self.info["oauth"]
        basic = ["-u", f"{oauth['client_id']}:{oauth['client_secret']}"]
        cases = [  # name, change to the good request, extra curl arguments, status, error
            ("no verifier", {"code_verifier": None}, [], 400, "invalid_grant"),
            ("wrong verifier", {"code_verifier": "x" * 43}, [], 400, "invalid_grant"),
            ("other redirect port", {"redirect_uri": "http://localhost:1/"}, [], 400,
             "invalid_grant"),
            ("wrong secret", {"client_secret": "wrong"}, [], 401, "invalid_client"),
            ("secret in Basic", {"client_secret": None}, basic, 401, "invalid_client"),
        ]
        for name, change, curl_args, status, error in cases:
            with self.subTest(name):
                verifier, _, query = self.authorize()
                fields = {k: v for k, v in {**self.code_grant(query["code"], verifier),
                                            **change}.items() if v is not None}
                got_status, answer = self.token_request(fields, *curl_args)
                self.assertEqual((got_status, answer["error"]), (status, error))

    def test_authorization_without_s256_is_refused(self):
        cases = [("no challenge", {"code_challenge": None, "code_challenge_method": None}),
                 ("plain method", {"code_challenge": "v" * 43, "code_challenge_method": "plain"})]
        for name, change in cases:
            with self.subTest(name):
                url = urllib.parse.urlsplit(self.authorization_url("v" * 48, "s"))
                query = {k: v for k, v in {**dict(urllib.parse.parse_qsl(url.query)),
                                           **change}.items() if v is not None}
                done = run_harness("authorize", "--state", str(self.state), "--url",
                                   url._replace(query=urllib.parse.urlencode(query)).geturl(),
                                   check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.listener.queries.pop()["error"], "invalid_request")

    def test_reused_code_is_refused(self):
        verifier, _, query = self.authorize()
        fields = self.code_grant(query["code"], verifier)
        self.assertEqual(self.token_request(fields)[0], 200)
        self.assertEqual(self.token_request(fields), (400, {
            "error": "invalid_grant", "error_description": "grant request is invalid"}))

    def test_redirect_that_nobody_receives_fails(self):
        self.listener.shutdown()
        self.listener.server_close()
        url = self.authorization_url(secrets.token_urlsafe(48), "s")
        for extra in ([], ["--browser"]):
            with self.subTest(extra=extra):
                done = run_harness("authorize", "--state", str(self.state), "--url", url, *extra,
                                   check=False)
                self.assertNotEqual(done.returncode, 0)

    def test_url_of_another_server_is_not_followed(self):
        url = self.authorization_url("v" * 48, "s").replace("https://127.0.0.1:",
                                                            "https://localhost:")
        done = run_harness("authorize", "--state", str(self.state), "--url", url, check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(self.listener.queries, [])


class ExpiryTest(OAuthCase):
    TTL = 3
    START_ARGS = ["--token-ttl", str(TTL)]

    def test_expired_token_is_refused_and_a_refreshed_one_accepted(self):
        verifier, _, query = self.authorize(user=BOB)
        status, grant = self.token_request(self.code_grant(query["code"], verifier))
        self.assertEqual((status, grant["expires_in"]), (200, self.TTL))
        issued = time.monotonic()
        self.assertEqual(self.pop3_login(BOB, grant["access_token"])[1], b"+OK Logged in.")

        time.sleep(max(0.0, issued + self.TTL + 1 - time.monotonic()))
        self.assertEqual(self.pop3_login(BOB, grant["access_token"])[1], AUTH_FAILED_POP3)
        with self.assertRaises(smtplib.SMTPAuthenticationError):
            self.smtp_xoauth2(self.smtps(), BOB, grant["access_token"])

        oauth = self.info["oauth"]
        status, refreshed = self.token_request({
            "grant_type": "refresh_token", "refresh_token": grant["refresh_token"],
            "client_id": oauth["client_id"], "client_secret": oauth["client_secret"]})
        self.assertEqual(status, 200, refreshed)
        self.assertEqual(self.pop3_login(BOB, refreshed["access_token"])[1], b"+OK Logged in.")


if __name__ == "__main__":
    unittest.main()
