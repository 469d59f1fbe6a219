#!/usr/bin/python3
"""The Windows proxy (vaneproxy.exe) under Wine against the real test peers: POP3 retrieval of
every message byte for byte, IMAP FETCH, SMTP through the guard to the sink, the refresh of an
expired token, and the same-account check refusing a Linux client.

    wine_e2e.py WINDOWS_BUILD_DIR [unittest options]

WINDOWS_BUILD_DIR holds vaneproxy.exe and tests/loopback_relay.exe. Needs /usr/lib/wine/wine64,
the peers' programs (Dovecot, Node, aiosmtpd, curl) and root (the peers chown their Maildir).
The test makes a Wine prefix of its own under /tmp and removes it; it starts the peers itself.

The proxy admits only connections from processes of its own account. A Linux client's connection
has no Windows process behind it, so the proxy refuses it, as it must. The Linux clients here go
through loopback_relay.exe, a Windows program run in the proxy's prefix: a Windows-built client
that the proxy admits because it runs as the same user. That route exists in the tests only.
"""

import argparse
import imaplib
import json
import os
import poplib
import secrets
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from datetime import datetime, timezone
from pathlib import Path

sys.dont_write_bytecode = True
TESTS_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS_DIR / "peers"))
import harness  # noqa: E402
from harness import free_port, wait_until  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
# How long a step of a program under Wine may take, Wine being slow to start things.
WAIT_TIMEOUT = 30.0
ALICE = "alice@example.test"  # the mailbox user
BOB = "bob@example.test"      # an empty mailbox, for the token refresh
PROTOCOLS = ("pop", "imap", "smtp")
# What a client of another account gets from each listener before the proxy closes it.
REFUSALS = {"pop": b"-ERR\r\n", "imap": b"* BYE Failed\r\n", "smtp": b"535 Authentication failed\r\n"}
GREETINGS = {"pop": b"+OK Dovecot (Debian) ready.\r\n", "imap": b"* OK ",
             "smtp": b"220 localhost Dovecot (Debian) ready.\r\n"}
WINE_START_TIMEOUT = 180.0  # a busy machine with two cores: Wine, a build, the tests
# The large message crosses Wine twice; and on a busy machine the same-account check under Wine
# (its TCP table, the owner of each connection) takes long.
CLIENT_TIMEOUT = 120.0

build_dir = None  # from the command line



def windows_path(path):
    """The path as a program under Wine names it: Wine maps / to the drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")



def receive_all(sock):
    """Everything the peer sends until it closes."""
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    return data



class WineProgram:
    """A Windows program under Wine with its standard output (and error) collected by a thread."""

    def __init__(self, env, exe, *arguments):
        self.process = subprocess.Popen([WINE, str(exe), *arguments], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._lock = threading.Lock()
        self._text = ""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self._text += line.decode("utf-8", "replace").replace("\r\n", "\n")

    def output(self):
        with self._lock:
            return self._text

    def wait_for(self, needle, timeout=WINE_START_TIMEOUT):
        def seen():
            if self.process.poll() is not None and needle not in self.output():
                raise AssertionError(f"{needle!r} never came; the program ended:\n{self.output()}")
            return needle in self.output()
        try:
            wait_until(repr(needle), seen, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\noutput so far:\n{self.output()}") from None

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=5)
        self.process.stdout.close()


class VaneproxyUnderWineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = build_dir / "vaneproxy.exe"
        relay_exe = build_dir / "tests" / "loopback_relay.exe"
        for needed in (cls.exe, relay_exe, Path(WINE)):
            if not needed.exists():
                raise RuntimeError(f"{needed} is missing")

        # The peers, ended with this process should it die before tearDownClass.
        cls.state = Path(tempfile.mkdtemp(prefix="vp-", dir="/tmp"))
        started = subprocess.run([harness.PYTHON, str(TESTS_DIR / "peers" / "harness.py"), "start",
                                  "--state", str(cls.state), "--owner", str(os.getpid())],
                                 capture_output=True, text=True)
        if started.returncode != 0:
            shutil.rmtree(cls.state, ignore_errors=True)
            raise RuntimeError("test peers did not start:\n" + started.stderr)
        cls.addClassCleanup(subprocess.run, [harness.PYTHON, str(TESTS_DIR / "peers" / "harness.py"),
                                             "stop", "--state", str(cls.state)])
        cls.peers = json.loads(started.stdout)

        # A prefix of our own: the build folder's prefix is shared with other tests.
        cls.prefix = Path(tempfile.mkdtemp(prefix="wine-e2e-", dir="/tmp"))
        cls.addClassCleanup(shutil.rmtree, cls.prefix, ignore_errors=True)
        # Without Mono and Gecko, which the proxy needs not and whose installers would ask.
        cls.env = dict(os.environ, WINEPREFIX=str(cls.prefix), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.addClassCleanup(subprocess.run, [WINESERVER, "-k"], env=cls.env)
        subprocess.run([WINE, "wineboot", "--init"], env=cls.env, check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        users = [d for d in (cls.prefix / "drive_c" / "users").iterdir() if d.name != "Public"]
        if len(users) != 1:
            raise RuntimeError(f"expected one user in the new prefix, found {users}")
        # %APPDATA%\Mailvane: the settings file and the token files.
        cls.store = users[0] / "AppData" / "Roaming" / "Mailvane"
        cls.store.mkdir(parents=True)

        cls.ports = {p: free_port() for p in PROTOCOLS}
        (cls.store / "mailvane_ini.json").write_text(json.dumps({
            "email": "", "built_in": False, "path": windows_path(cls.peers["client_config"]),
            "smtp": True, "smtp_port": cls.ports["smtp"], "pop": True, "pop_port": cls.ports["pop"],
            "imap": True, "imap_port": cls.ports["imap"], "start_init": False, "to_cc_max": 10,
            "to_cc_exclude": "", "send_delay": 0, "remove_header": False}))
        token = subprocess.run([harness.PYTHON, str(TESTS_DIR / "peers" / "harness.py"), "token",
                                "--state", str(cls.state), "--user", ALICE],
                               capture_output=True, text=True, check=True).stdout.strip()
        cls.write_token_file(ALICE, {"token": token})

        # Not verbose: -v logs every relayed line, which under Wine makes the 20 MB message crawl.
        # Errors such as a refused account are logged all the same.
        cls.proxy = WineProgram(cls.env, cls.exe, "--ca_file", windows_path(cls.peers["ca_file"]))
        cls.addClassCleanup(cls.proxy.end)

        # One relay per listener, each a Windows process of the proxy's user.
        cls.relays = {}
        for protocol in PROTOCOLS:
            relay = WineProgram(cls.env, relay_exe, "0", str(cls.ports[protocol]))
            cls.addClassCleanup(relay.end)
            relay.wait_for("listening on ")
            cls.relays[protocol] = int(relay.output().split("listening on ", 1)[1].split()[0])
        # Serving once a greeting comes through each relay (which closes the client's end while
        # the proxy does not listen yet). A probe straight from Linux would be refused and logged.
        for protocol in PROTOCOLS:
            wait_until(f"the proxy's {protocol} listener", lambda: cls.first_greeting(protocol).startswith(
                GREETINGS[protocol]), WINE_START_TIMEOUT, details=cls.proxy.output)

    @classmethod
    def first_greeting(cls, protocol):
        """As greeting(), but a greeting that has not come yet counts as none: the proxy's first
        connection to the provider under Wine (its trust store, its first TLS handshake) can take
        longer than a read's time limit on a busy machine."""
        try:
            return cls.greeting(protocol)
        except (socket.timeout, ConnectionError):
            return b""

    @classmethod
    def greeting(cls, protocol):
        """The first reply through the relay of the protocol; empty when the relay closed at once."""
        with socket.create_connection(("127.0.0.1", cls.relays[protocol]), timeout=CLIENT_TIMEOUT) as relayed:
            return relayed.recv(4096)

    @classmethod
    def write_token_file(cls, user, fields):
        oauth = cls.peers["oauth"]
        (cls.store / f"token-{user}.json").write_text(json.dumps({
            "token_uri": oauth["token_uri"], "client_id": "*", "client_secret": "*",
            "scopes": [oauth["scope"]], **fields}))

    def relay(self, protocol):
        return self.relays[protocol]

    def mailbox(self):
        """The mailbox as the harness wrote it: each message's exact bytes, in order."""
        return [Path(path).read_bytes() for path in self.peers["mailbox"]["messages"]]

    def sink(self):
        """What the sink received, as (envelope, data); an N.json marks N as complete."""
        sink = Path(self.peers["sink_dir"])
        received = []
        while (sink / f"{len(received) + 1}.json").exists():
            n = len(received) + 1
            received.append((json.loads((sink / f"{n}.json").read_text()), (sink / f"{n}.eml").read_bytes()))
        return received

    # -- the same-account check ----------------------------------------------------------------

    def test_same_account_check_refuses_linux_clients_and_admits_wine_processes(self):
        for protocol in PROTOCOLS:
            with self.subTest(protocol):
                refused_before = self.proxy.output().count("AccountRefused")
                # A Linux process: no Windows process owns its end, so no account of the proxy's.
                with socket.create_connection(("127.0.0.1", self.ports[protocol]), timeout=CLIENT_TIMEOUT) as direct:
                    self.assertEqual(receive_all(direct), REFUSALS[protocol])
                wait_until("the refusal's log line",
                           lambda: self.proxy.output().count("AccountRefused") == refused_before + 1, WAIT_TIMEOUT)

                # The relay is a Windows-built client under Wine that connects to the proxy itself:
                # admitted, it passes the provider's greeting on.
                greeting = self.greeting(protocol)
                self.assertTrue(greeting.startswith(GREETINGS[protocol]), greeting)
                self.assertEqual(self.proxy.output().count("AccountRefused"), refused_before + 1,
                                 self.proxy.output())

    # -- mail through the proxy ----------------------------------------------------------------

    def test_pop3_retrieves_every_message_byte_for_byte(self):
        expected = self.mailbox()
        pop = poplib.POP3("127.0.0.1", self.relay("pop"), timeout=CLIENT_TIMEOUT)
        try:
            pop.user(ALICE)
            pop.pass_("any password")
            self.assertEqual(pop.stat()[0], len(expected))
            pop.quit()
        finally:
            pop.close()
        # curl writes the message as RETR carried it with the dot-stuffing undone: the file's bytes.
        for number, message in enumerate(expected, 1):
            with self.subTest(message=number):
                retrieved = subprocess.run(
                    ["curl", "-sS", "--max-time", str(CLIENT_TIMEOUT),
                     f"pop3://127.0.0.1:{self.relay('pop')}/{number}", "-u", f"{ALICE}:any password"],
                    capture_output=True)
                self.assertEqual(retrieved.returncode, 0, retrieved.stderr)
                self.assertEqual(len(retrieved.stdout), len(message))
                self.assertTrue(retrieved.stdout == message, f"message {number} differs")

    def test_imap_fetch_of_one_message(self):
        # The message whose lines begin with dots: literal bytes, nothing to undo.
        expected = self.mailbox()[1]
        imap = imaplib.IMAP4("127.0.0.1", self.relay("imap"), timeout=CLIENT_TIMEOUT)
        try:
            imap.login(ALICE, "any password")
            self.assertEqual(imap.select("INBOX", readonly=True)[0], "OK")
            status, data = imap.uid("FETCH", "2", "(BODY.PEEK[])")
            self.assertEqual(status, "OK")
            self.assertIn(b"UID 2", data[0][0])
            self.assertEqual(data[0][1], expected)
        finally:
            imap.logout()

    def test_smtp_message_through_the_guard_reaches_the_sink(self):
        # Send delay 0: the headless program has no countdown to wait for.
        message = (f"From: {ALICE}\r\nTo: {BOB}\r\nSubject: Under Wine {secrets.token_hex(4)}\r\n"
                   f"\r\nSent through the proxy under Wine.\r\n.dot at the start of a line\r\n").encode()
        before = len(self.sink())
        with smtplib.SMTP("127.0.0.1", self.relay("smtp"), timeout=CLIENT_TIMEOUT) as smtp:
            smtp.ehlo("client.example.test")
            smtp.login(ALICE, "any password")
            self.assertEqual(smtp.sendmail(ALICE, [BOB], message), {})
        received = wait_until("the sink", lambda: self.sink()[before:] or None, WAIT_TIMEOUT)
        self.assertEqual(len(received), 1)
        envelope, data = received[0]
        self.assertEqual(envelope["mail_from"], ALICE)
        self.assertEqual(envelope["rcpt_tos"], [BOB])
        # The submission server puts its Received: line first; the rest is what was sent.
        self.assertTrue(data.startswith(b"Received: "), data[:200])
        self.assertTrue(data.endswith(message), data)

    # -- tokens ----------------------------------------------------------------------------------

    def test_expired_token_is_refreshed_and_saved(self):
        grant = harness.fetch_token(self.peers, BOB)
        # Long expired: the provider no longer knows this access token; only a refresh lets bob in.
        stale = "expired-" + secrets.token_hex(8)
        self.write_token_file(BOB, {"token": stale, "refresh_token": grant["refresh_token"],
                                    "expiry": "2000-01-01T00:00:00Z"})
        pop = poplib.POP3("127.0.0.1", self.relay("pop"), timeout=CLIENT_TIMEOUT)
        try:
            pop.user(BOB)
            self.assertTrue(pop.pass_("any password").startswith(b"+OK"))
            self.assertEqual(pop.stat(), (0, 0))  # bob's mailbox is empty
            pop.quit()
        finally:
            pop.close()

        saved = json.loads((self.store / f"token-{BOB}.json").read_text())
        self.assertNotIn(saved["token"], (stale, grant["access_token"]))
        self.assertEqual(saved["refresh_token"], grant["refresh_token"])
        self.assertEqual((saved["client_id"], saved["client_secret"]), ("*", "*"))
        expiry = datetime.strptime(saved["expiry"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
        self.assertGreater(expiry, datetime.now(timezone.utc))
        harness.record_secrets(saved["token"])


def main():
    global build_dir
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", type=Path, help="the Windows build folder")
    args, rest = parser.parse_known_args()
    build_dir = args.build_dir.resolve()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
