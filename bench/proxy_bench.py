#!/usr/bin/python3
"""The proxy against a plain TLS relay and a direct connection, on the test peers.

    bench/proxy_bench.py [--rounds N] [--many N] [--hold N ...] [--only ROW ...] [--proxy BIN]
                         [--soak MINUTES] [--soak-samples N] [--readme] [--tls-resumption]

Starts the test harness's Dovecot and OAuth server (tests/peers/harness.py), stunnel as the
reference TLS relay and the built vaneproxy, all on loopback. Every piece of work runs with the
same asyncio POP3/IMAP/SMTP client on three routes: direct (TLS to Dovecot, XOAUTH2 by the
client), stunnel (plain to stunnel, which speaks TLS to Dovecot; XOAUTH2 by the client) and
vaneproxy (plain USER/PASS, LOGIN or AUTH PLAIN; the proxy logs in with XOAUTH2). Rounds
alternate the routes, so that load from elsewhere on the machine falls on all three alike. Prints
a table of medians, the ratios to direct in the same run with their spread over the rounds, and
the relays' CPU time and memory. A second proxy with its protocol log on (-v, output thrown away)
gives the log's cost on the largest transfers. Last comes the soak: a steady client mix through
the proxy for an hour (--soak MINUTES; 0 leaves it out), with its memory, descriptors and threads
written down along the way.

Run as root after scripts/test.sh (or scripts/build.sh) and scripts/setup.sh bench: Dovecot's mail must belong to another
user. --many 1000 adds the burst of a thousand clients (minutes); --hold sets how many logged-in
connections are held open at once for the memory per connection (200 and 1000 by default).
--tls-resumption makes Dovecot resume TLS sessions, as a large provider does (one login process
for all connections; by default each connection has its own, and no session resumes). --readme
writes the result into README.md and its plot into docs/images/bench.png.
"""

import argparse
import asyncio
import base64
import json
import os
import re
import resource
import secrets
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HARNESS = ROOT / "tests" / "peers" / "harness.py"
PYTHON = "/usr/bin/python3"  # Debian's aiosmtpd, which the harness's sink needs, is visible here
USER = "bob@example.test"  # the harness's second user: an empty mailbox that the bench fills
MAIL_UID = 65534
STUNNEL = "/usr/bin/stunnel4"
CLIENT_TIMEOUT = 60.0  # per read, as a mail client would wait
MIB = 1 << 20
SIZES = {"1m": 1 * MIB, "20m": 20 * MIB, "200m": 200 * MIB}
SMTP_MESSAGE_SIZE = 10 * MIB
SLOW_READ, SLOW_PAUSE = 64 * 1024, 0.0125  # about 5 MB/s
# Time for the relays to give memory back after a burst (the proxy does so 2 s after the last
# login or connection of a burst).
SETTLE = 3.0
LITERAL = re.compile(rb"\{(\d+)\}\r\n$")  # an IMAP line that a literal of that size follows


# ---------------------------------------------------------------------------------------------
# Mail

def message_bytes(size, subject):
    """A message of about `size` bytes with CRLF lines, a few of which begin with a dot."""
    head = (f"From: Carol <carol@example.test>\r\nTo: Bob <{USER}>\r\n"
            f"Subject: {subject}\r\nMessage-ID: <{secrets.token_hex(8)}@example.test>\r\n\r\n")
    block = "".join(f"{'.' if k % 500 == 499 else ''}{k:05d} {'abcdefghij' * 7}\r\n"
                    for k in range(12000)).encode()
    body = block * (size // len(block) + 1)
    return head.encode() + body[:size - len(head)].rpartition(b"\r\n")[0] + b"\r\n"


def dot_stuffed(message):
    """What a client sends after DATA: lines that begin with a dot get another; the final dot
    follows apart."""
    return message.replace(b"\r\n.", b"\r\n..")


def fill_mailbox(state):
    """Writes the bench messages as already seen (no rename on RETR); returns {name: number}."""
    maildir = state / "mail" / USER / "Maildir"
    uidvalidity = 1700000000
    uidlist = [f"3 V{uidvalidity} N{len(SIZES) + 1}"]
    numbers = {}
    for uid, (name, size) in enumerate(SIZES.items(), 1):
        data = message_bytes(size, f"bench {name}")
        base = f"{uidvalidity + uid}.M{uid}P1.bench,S={len(data)},W={len(data)}"
        path = maildir / "cur" / f"{base}:2,S"
        path.write_bytes(data)
        os.chown(path, MAIL_UID, MAIL_UID)
        uidlist.append(f"{uid} :{base}")
        numbers[name] = uid
    (maildir / "dovecot-uidlist").write_text("\n".join(uidlist) + "\n")
    os.chown(maildir / "dovecot-uidlist", MAIL_UID, MAIL_UID)
    return numbers


# ---------------------------------------------------------------------------------------------
# Routes and the processes behind them

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Route:
    """Where a client connects, and how it logs in."""

    def __init__(self, name, pop, smtp, imap, tls=None, proxy_login=False, process=None):
        self.name, self.pop, self.smtp, self.imap = name, pop, smtp, imap
        self.tls = tls  # client TLS context for a direct connection
        self.proxy_login = proxy_login  # the proxy answers a password login itself
        self.process = process  # the relay whose CPU and memory are measured

    async def open(self, address):
        host, port = address
        return await asyncio.open_connection(
            host, port, ssl=self.tls, server_hostname=host if self.tls else None, limit=MIB)


class Process:
    """CPU time and memory of a running process, from /proc."""

    def __init__(self, popen):
        self.popen = popen

    def _status(self, key):
        for line in Path(f"/proc/{self.popen.pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024  # kB to MiB
        raise KeyError(key)

    def rss(self):
        return self._status("VmRSS")

    def anonymous(self):
        """The process's own memory: RSS without the pages of program and library files, which
        the first use of code maps in and which other processes share."""
        return self._status("RssAnon")

    def peak(self):
        return self._status("VmHWM")

    def reset_peak(self):
        Path(f"/proc/{self.popen.pid}/clear_refs").write_text("5")

    def threads(self):
        for line in Path(f"/proc/{self.popen.pid}/status").read_text().splitlines():
            if line.startswith("Threads:"):
                return int(line.split()[1])
        raise KeyError("Threads")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.popen.pid}/fd"))

    def cpu(self):
        fields = Path(f"/proc/{self.popen.pid}/stat").read_text().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def listen_overflows():
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split(), values.split()))["ListenOverflows"])
    return 0


def wait_listening(port, popen, name):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if popen.poll() is not None:
            raise SystemExit(f"{name} ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{name} does not listen")


def start_stunnel(work, info):
    pop, smtp, imap = free_port(), free_port(), free_port()
    services = ""
    for name, local, remote in (("pop", pop, info["pop3s"]), ("smtp", smtp, info["submissions"]),
                                ("imap", imap, info["imaps"])):
        services += (f"[{name}]\nclient = yes\naccept = 127.0.0.1:{local}\n"
                     f"connect = 127.0.0.1:{remote['port']}\nCAfile = {info['ca_file']}\n"
                     f"verifyChain = yes\ncheckHost = localhost\nsni = localhost\n")
    config = work / "stunnel.conf"
    config.write_text(f"foreground = yes\npid =\ndebug = 3\noutput = {work / 'stunnel.log'}\n{services}")
    popen = subprocess.Popen([STUNNEL, str(config)], stdin=subprocess.DEVNULL)
    for port in (pop, smtp, imap):
        wait_listening(port, popen, "stunnel")
    return popen, pop, smtp, imap


def start_proxy(work, binary, info, token, logged=False):
    """The proxy; `logged`: with the protocol log on (-v), its output thrown away."""
    pop, smtp, imap = free_port(), free_port(), free_port()
    home = work / ("home-logged" if logged else "home")
    store = home / ".local" / "share" / "Mailvane"
    store.mkdir(parents=True)
    oauth = info["oauth"]
    (store / f"token-{USER}.json").write_text(json.dumps({
        "token": token, "token_uri": oauth["token_uri"], "client_id": "*", "client_secret": "*",
        "scopes": [oauth["scope"]]}))
    output = subprocess.DEVNULL if logged else open(work / "proxy.log", "wb")
    popen = subprocess.Popen([str(binary), "-f", info["client_config"], "--ca_file", info["ca_file"],
                              "--pop_port", str(pop), "--smtp_port", str(smtp),
                              "--imap_port", str(imap)] + (["-v"] if logged else []),
                             stdin=subprocess.DEVNULL, stdout=output,
                             stderr=subprocess.STDOUT, env=dict(os.environ, HOME=str(home)))
    for port in (pop, smtp, imap):
        wait_listening(port, popen, "vaneproxy")
    return popen, pop, smtp, imap


def stop(popen):
    popen.terminate()
    try:
        popen.wait(timeout=10)
    except subprocess.TimeoutExpired:
        popen.kill()
        popen.wait()


# ---------------------------------------------------------------------------------------------
# Clients

def xoauth2(token):
    return base64.b64encode(f"user={USER}\x01auth=Bearer {token}\x01\x01".encode()).decode()


class Failed(Exception):
    pass


class Client:
    """One POP3, IMAP or SMTP connection over a route."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.tags = 0  # IMAP commands sent

    @classmethod
    async def open(cls, route, address):
        return cls(*await route.open(address))

    async def line(self):
        line = await asyncio.wait_for(self.reader.readline(), CLIENT_TIMEOUT)
        if not line:
            raise Failed("connection ended")
        return line

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def pop(self, command):
        await self.send(command.encode() + b"\r\n")
        reply = await self.line()
        if not reply.startswith(b"+"):
            raise Failed(f"{command.split()[0]}: {reply!r}")
        return reply

    async def pop_login(self, route, token):
        await self.line()  # greeting
        if route.proxy_login:
            await self.pop(f"USER {USER}")
            await self.pop("PASS unused")
        else:
            await self.pop("AUTH XOAUTH2 " + xoauth2(token))

    async def retr(self, number, pause=0.0):
        """The size of message `number` as received, up to the terminating dot line; with a
        pause, a slow reader that takes 64 KiB at a time."""
        await self.pop(f"RETR {number}")
        size, tail = 0, b""
        read_size = SLOW_READ if pause else MIB
        while not tail.endswith(b"\r\n.\r\n"):
            data = await asyncio.wait_for(self.reader.read(read_size), CLIENT_TIMEOUT)
            if not data:
                raise Failed("connection ended during RETR")
            size += len(data)
            tail = (tail + data[-5:])[-5:]
            if pause:
                await asyncio.sleep(pause)
        return size

    async def imap(self, command):
        """Sends a tagged IMAP command and reads up to its tagged reply, which must be OK;
        returns the untagged lines, of which none may announce a literal (fetch reads those)."""
        self.tags += 1
        tag = f"a{self.tags}".encode()
        await self.send(tag + b" " + command.encode() + b"\r\n")
        untagged = []
        while True:
            line = await self.line()
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise Failed(f"{command.split()[0]}: {line!r}")
                return untagged
            if line.startswith(b"+"):  # such as the error challenge of a refused token
                raise Failed(f"{command.split()[0]}: {line!r}")
            untagged.append(line)

    async def imap_login(self, route, token):
        await self.line()  # greeting
        if route.proxy_login:
            await self.imap(f"LOGIN {USER} unused")
        else:  # with an initial response, which Dovecot offers (SASL-IR)
            await self.imap("AUTHENTICATE XOAUTH2 " + xoauth2(token))

    async def fetch(self, number):
        """The size of message `number` as received with FETCH BODY.PEEK[] (nothing changes in
        the mailbox), up to the tagged reply."""
        self.tags += 1
        tag = f"a{self.tags}".encode()
        await self.send(tag + f" FETCH {number} BODY.PEEK[]\r\n".encode())
        size = 0
        while True:
            line = await self.line()
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK") or not size:
                    raise Failed(f"FETCH: {line!r}")
                return size
            literal = LITERAL.search(line)
            if literal:  # the rest of the response, ")", follows as a line of its own
                remaining = int(literal[1])
                while remaining:
                    data = await asyncio.wait_for(self.reader.read(min(MIB, remaining)),
                                                  CLIENT_TIMEOUT)
                    if not data:
                        raise Failed("connection ended during FETCH")
                    size += len(data)
                    remaining -= len(data)

    async def smtp(self, command, expect):
        if command is not None:
            await self.send(command.encode() + b"\r\n")
        while True:
            reply = await self.line()
            if reply[3:4] != b"-":
                break
        if not reply.startswith(expect.encode()):
            raise Failed(f"{command}: {reply!r}")

    def close(self):
        self.writer.close()


async def pop_session(route, token, retr=None, quit=True):
    """Connect, login, STAT or RETR, QUIT; returns the seconds of the RETR, or of it all."""
    start = time.perf_counter()
    client = await Client.open(route, route.pop)
    try:
        await client.pop_login(route, token)
        if retr is None:
            await client.pop("STAT")
            elapsed = None
        else:
            retr_start = time.perf_counter()
            await client.retr(retr)
            elapsed = time.perf_counter() - retr_start
        if quit:
            await client.pop("QUIT")
        return elapsed if elapsed is not None else time.perf_counter() - start
    finally:
        client.close()


async def imap_session(route, token, fetch=None):
    """Connect, login, SELECT INBOX, FETCH or nothing, LOGOUT; returns the seconds of the FETCH,
    or of it all."""
    start = time.perf_counter()
    client = await Client.open(route, route.imap)
    try:
        await client.imap_login(route, token)
        await client.imap("SELECT INBOX")
        elapsed = None
        if fetch is not None:
            fetch_start = time.perf_counter()
            await client.fetch(fetch)
            elapsed = time.perf_counter() - fetch_start
        await client.imap("LOGOUT")
        return elapsed if elapsed is not None else time.perf_counter() - start
    finally:
        client.close()


async def smtp_session(route, token, message=None):
    """Connect, EHLO, login, the message if one is given, QUIT; returns the seconds of it all."""
    start = time.perf_counter()
    client = await Client.open(route, route.smtp)
    try:
        await client.smtp(None, "220")
        await client.smtp("EHLO bench.example.test", "250")
        if route.proxy_login:
            plain = base64.b64encode(f"\0{USER}\0unused".encode()).decode()
            await client.smtp("AUTH PLAIN " + plain, "235")
        else:
            await client.smtp("AUTH XOAUTH2 " + xoauth2(token), "235")
        if message is not None:
            await client.smtp(f"MAIL FROM:<{USER}>", "250")
            await client.smtp(f"RCPT TO:<{USER}>", "250")
            await client.smtp("DATA", "354")
            await client.send(message)
            await client.smtp(".", "250")
        await client.smtp("QUIT", "221")
        return time.perf_counter() - start
    finally:
        client.close()


async def burst(count, session):
    """`count` clients at once, each running `session()` (login, RETR or FETCH, logout);
    (seconds, clients served)."""

    async def one():
        try:
            await session()
            return True
        except (Failed, OSError, asyncio.TimeoutError):
            return False

    start = time.perf_counter()
    served = await asyncio.gather(*(one() for _ in range(count)))
    return time.perf_counter() - start, sum(served)


async def hold(route, token, count):
    """Opens `count` logged-in POP3 connections at once; returns those that logged in."""
    async def one():
        client = await Client.open(route, route.pop)
        try:
            await client.pop_login(route, token)
        except BaseException:
            client.close()
            raise
        return client
    results = await asyncio.gather(*(one() for _ in range(count)), return_exceptions=True)
    return [c for c in results if isinstance(c, Client)]


# ---------------------------------------------------------------------------------------------
# The runs

class Row:
    def __init__(self, work, unit="s", aim=""):
        self.work, self.unit, self.aim = work, unit, aim
        self.samples = {}  # route name -> list of values
        self.failures = {}  # route name -> [why each failed sample failed]
        self.notes = {}  # route name -> text
        self.cpu = {}  # relay name -> CPU seconds for the whole row
        self.peak = {}  # relay name -> peak RSS in MiB during the row

    def median(self, name):
        """None when every sample of the route failed."""
        values = self.samples.get(name)
        return statistics.median(values) if values else None

    def ratio(self, name, base):
        """The median ratio of route `name` to route `base` and its spread over the rounds
        (lowest, highest), each round's samples taken side by side; None when a route has no
        sample. With a failed sample the rounds no longer pair up, and the spread is that of
        the samples over the median of `base`."""
        mine, theirs = self.samples.get(name), self.samples.get(base)
        if not mine or not theirs:
            return None
        if len(mine) == len(theirs):
            ratios = [a / b for a, b in zip(mine, theirs)]
        else:
            ratios = [a / statistics.median(theirs) for a in mine]
        return self.median(name) / self.median(base), min(ratios), max(ratios)


class Bench:
    def __init__(self, routes, token, numbers, rounds):
        self.routes, self.token, self.numbers, self.rounds = routes, token, numbers, rounds
        self.rows = []
        self.memory = []  # (what, stunnel, vaneproxy, aim)
        self.relays = [r for r in routes if r.process]
        self.log_rows = []  # the same work with the protocol log off and on
        self.soak_samples = []

    def measure(self, row, sample, rounds=None, rows=None):
        """Runs `sample(route)` `rounds` times on each route, routes alternating; the row goes
        to `rows` (the main table by default)."""
        before = {r.name: r.process.cpu() for r in self.relays}
        for r in self.relays:
            r.process.reset_peak()
        for _ in range(rounds or self.rounds):
            for route in self.routes:
                # A route that fails a sample is reported as such; the others go on.
                try:
                    row.samples.setdefault(route.name, []).append(asyncio.run(sample(route)))
                except (Failed, OSError, asyncio.TimeoutError) as error:
                    row.failures.setdefault(route.name, []).append(f"{type(error).__name__}: {error}")
        for r in self.relays:
            row.cpu[r.name] = r.process.cpu() - before[r.name]
            row.peak[r.name] = r.process.peak()
        (self.rows if rows is None else rows).append(row)
        print(f"{row.work}: " + ", ".join(f"{n} {statistics.median(v):.3f}"
                                          for n, v in row.samples.items() if v), file=sys.stderr)
        for name, why in row.failures.items():
            print(f"{row.work}: {name} failed {len(why)} sample(s), first: {why[0]}", file=sys.stderr)
        return row

    def session(self):
        self.measure(Row("POP3 session: connect, login, STAT, QUIT", "ms", "<= 1.1x"),
                     lambda route: pop_session(route, self.token))

    def retr(self, name, aim):
        self.measure(Row(f"RETR of a {name[:-1]} MB message", "s", aim),
                     lambda route: pop_session(route, self.token, retr=self.numbers[name]))

    def many(self, count, rounds, imap=False):
        def session(route):
            if imap:
                return imap_session(route, self.token, fetch=self.numbers["1m"])
            return pop_session(route, self.token, retr=self.numbers["1m"])

        work = (f"{count} IMAP clients at once, each login + SELECT + FETCH 1 MB + LOGOUT" if imap
                else f"{count} clients at once, each login + RETR 1 MB + QUIT")
        row = Row(work, "s", "<= 1.1x, all served")
        served, overflows = {}, {}

        async def sample(route):
            before = listen_overflows()
            seconds, ok = await burst(count, lambda: session(route))
            served.setdefault(route.name, []).append(ok)
            overflows[route.name] = overflows.get(route.name, 0) + listen_overflows() - before
            return seconds

        self.measure(row, sample, rounds)
        for name in row.samples:
            row.notes[name] = (f"served {min(served[name])}-{max(served[name])}/{count}, "
                               f"{overflows[name]} listen overflows")
        return row

    def logins(self, clients, per_client, protocol="pop"):
        """Logins one after the other on `clients` connections at once, each a POP3 session
        (login, STAT, QUIT) or an SMTP one (EHLO, login, QUIT) with the token in the proxy's
        memory; the most threads a relay had meanwhile."""
        work = ("POP3 sessions (login, STAT, QUIT)" if protocol == "pop"
                else "SMTP sessions (EHLO, login, QUIT)")
        session = pop_session if protocol == "pop" else smtp_session
        row = Row(f"{clients * per_client:,} {work}, {clients} clients at once", "s", "<= 1.1x")
        threads = {}

        async def sample(route):
            most = 0

            async def watch():
                nonlocal most
                while True:
                    most = max(most, route.process.threads())
                    await asyncio.sleep(0.005)

            async def client():
                for _ in range(per_client):
                    await session(route, self.token)

            watcher = asyncio.create_task(watch()) if route.process else None
            start = time.perf_counter()
            try:
                await asyncio.gather(*(client() for _ in range(clients)))
            finally:
                if watcher:
                    watcher.cancel()
            if route.process:
                threads[route.name] = max(threads.get(route.name, 0), most)
            return time.perf_counter() - start

        self.measure(row, sample)
        for name, most in threads.items():
            row.notes[name] = f"at most {most} threads"
        return row

    def imap_session(self):
        self.measure(Row("IMAP session: connect, login, SELECT INBOX, LOGOUT", "ms", "<= 1.1x"),
                     lambda route: imap_session(route, self.token))

    def imap_fetch(self, name, aim):
        self.measure(Row(f"IMAP FETCH of a {name[:-1]} MB message", "s", aim),
                     lambda route: imap_session(route, self.token, fetch=self.numbers[name]))

    def smtp(self):
        message = message_bytes(SMTP_MESSAGE_SIZE, "bench upload")
        data = dot_stuffed(message)
        row = self.measure(Row(f"SMTP upload of a {len(message) / 1e6:.1f} MB message", "s",
                               "<= 1.1x"),
                           lambda route: smtp_session(route, self.token, data))
        return row, len(data) / MIB

    def slow_client(self):
        """RETR of 20 MB read at about 5 MB/s: the relay's CPU should stay near zero."""
        async def sample(route):
            client = await Client.open(route, route.pop)
            try:
                await client.pop_login(route, self.token)
                start = time.perf_counter()
                await client.retr(self.numbers["20m"], pause=SLOW_PAUSE)
                await client.pop("QUIT")
                return time.perf_counter() - start
            finally:
                client.close()
        return self.measure(Row("slow client: RETR 20 MB read at ~5 MB/s", "s"), sample, 1)

    def log_cost(self, logged):
        """The 20 MB RETR and the SMTP upload through the proxy with its protocol log off and
        on (`logged`: a second proxy with -v, its output thrown away), rounds alternating."""
        unlogged = next(r for r in self.routes if r.name == "vaneproxy")
        saved = self.routes, self.relays
        self.routes = self.relays = [unlogged, logged]
        try:
            self.measure(Row("RETR of a 20 MB message", "s", "<= 1.3x"),
                         lambda route: pop_session(route, self.token, retr=self.numbers["20m"]),
                         rows=self.log_rows)
            message = dot_stuffed(message_bytes(SMTP_MESSAGE_SIZE, "bench upload"))
            self.measure(Row(f"SMTP upload of a {len(message) / 1e6:.1f} MB message", "s", "<= 1.3x"),
                         lambda route: smtp_session(route, self.token, message), rows=self.log_rows)
        finally:
            self.routes, self.relays = saved

    def soak(self, minutes, samples):
        """A steady mix through the proxy for `minutes`: each second a POP3 session with a
        1 MB RETR, an IMAP session with SELECT, and an SMTP session with a 100 kB message.
        `samples` times along the way new sessions pause until those under way have ended and
        the proxy has settled; then its memory, descriptors and threads are written down."""
        proxy = next(r for r in self.routes if r.name == "vaneproxy")
        message = dot_stuffed(message_bytes(100_000, "soak"))
        failures = []
        done = 0

        async def session(work):
            nonlocal done
            try:
                await work
                done += 1
            except (Failed, OSError, asyncio.TimeoutError) as error:
                failures.append(f"{type(error).__name__}: {error}")

        async def run():
            start = time.monotonic()
            period = minutes * 60 / samples
            for index in range(samples + 1):
                await asyncio.sleep(SETTLE)
                p = proxy.process
                self.soak_samples.append((round((time.monotonic() - start) / 60, 1), done,
                                          len(failures), p.rss(), p.anonymous(),
                                          p.descriptors(), p.threads()))
                print(f"soak: {self.soak_samples[-1]}", file=sys.stderr)
                if index == samples:
                    break
                until = time.monotonic() + period
                running = set()
                while time.monotonic() < until:
                    for work in (pop_session(proxy, self.token, retr=self.numbers["1m"]),
                                 imap_session(proxy, self.token),
                                 smtp_session(proxy, self.token, message)):
                        task = asyncio.create_task(session(work))
                        running.add(task)
                        task.add_done_callback(running.discard)
                    await asyncio.sleep(1)
                if running:
                    await asyncio.wait(running)
            return failures

        asyncio.run(run())
        if failures:
            print(f"soak: {len(failures)} session(s) failed, first: {failures[0]}", file=sys.stderr)

    def held(self, count):
        """Memory per logged-in connection while `count` are held open at once: (KiB of RSS,
        KiB of anonymous memory, how many logged in). A few connections first, so that what
        only the first ones load (code pages, the trust store) is not counted per connection."""
        result = {}
        for route in self.relays:
            async def run():
                for c in await hold(route, self.token, 10):
                    c.close()
                await asyncio.sleep(SETTLE)
                rss, anonymous = route.process.rss(), route.process.anonymous()
                clients = await hold(route, self.token, count)
                await asyncio.sleep(SETTLE)
                used = route.process.rss() - rss, route.process.anonymous() - anonymous
                for c in clients:
                    c.close()
                await asyncio.sleep(1)
                # With nothing logged in there is no figure: the RSS may even have shrunk.
                if not clients:
                    return None
                return used[0] * 1024 / len(clients), used[1] * 1024 / len(clients), len(clients)
            result[route.name] = asyncio.run(run())
        return result


def ratio_text(ratio):
    return "n/a" if ratio is None else f"{ratio[0]:.2f}x ({ratio[1]:.2f}-{ratio[2]:.2f})"


def render(bench, memory):
    names = [r.name for r in bench.routes]
    out = ["| work | " + " | ".join(names) + " | stunnel / direct | vaneproxy / direct | aim |",
           "|---|" + "---|" * (len(names) + 3)]
    for row in bench.rows:
        scale = 1000 if row.unit == "ms" else 1
        cells = []
        for name in names:
            median = row.median(name)
            text = "failed" if median is None else \
                f"{median * scale:.{0 if row.unit == 'ms' else 3}f} {row.unit}"
            notes = [row.notes[name]] if name in row.notes else []
            if name in row.failures:
                notes.append(f"{len(row.failures[name])} sample(s) failed")
            if notes:
                text += f" ({'; '.join(notes)})"
            cells.append(text)
        ratios = [ratio_text(row.ratio(n, "direct")) for n in ("stunnel", "vaneproxy")]
        out.append(f"| {row.work} | " + " | ".join(cells + ratios) + f" | {row.aim} |")
    out += ["", "Ratios are medians, with the lowest and highest of the rounds in brackets.",
            "", "| relay CPU (s) and peak memory (MiB) during the row | stunnel | vaneproxy | "
            "vaneproxy / stunnel CPU |", "|---|---|---|---|"]
    for row in bench.rows:
        cells = [f"{row.cpu[n]:.2f} s, {row.peak[n]:.0f} MiB" for n in ("stunnel", "vaneproxy")]
        share = f"{row.cpu['vaneproxy'] / row.cpu['stunnel']:.2f}x" if row.cpu["stunnel"] else "n/a"
        out.append(f"| {row.work} | " + " | ".join(cells) + f" | {share} |")
    if bench.log_rows:
        out += ["", "| the proxy's protocol log (-v, output thrown away) | log off | log on | "
                "on / off | aim |", "|---|---|---|---|---|"]
        for row in bench.log_rows:
            cells = ["failed" if row.median(n) is None else f"{row.median(n):.3f} s"
                     for n in ("vaneproxy", "vaneproxy -v")]
            out.append(f"| {row.work} | " + " | ".join(cells) +
                       f" | {ratio_text(row.ratio('vaneproxy -v', 'vaneproxy'))} | {row.aim} |")
    out += ["", "| memory | stunnel | vaneproxy | aim |", "|---|---|---|---|"]
    out += [f"| {what} | {a} | {b} | {aim} |" for what, a, b, aim in memory]
    if bench.soak_samples:
        out += ["", "| soak: minute | sessions done | failed | RSS (MiB) | anonymous (MiB) | "
                "descriptors | threads |", "|---|---|---|---|---|---|---|"]
        out += [f"| {m} | {d} | {f} | {rss:.1f} | {anon:.1f} | {fds} | {threads} |"
                for m, d, f, rss, anon, fds, threads in bench.soak_samples]
        later = bench.soak_samples[1:] or bench.soak_samples
        growth = max(s[4] for s in later) - min(s[4] for s in later)
        descriptors = {s[5] for s in bench.soak_samples}
        out += ["", f"Soak: anonymous memory moved {growth:.1f} MiB between the samples after the "
                f"first (aim: flat, within 2 MiB); descriptors "
                + ("the same at every sample." if len(descriptors) == 1 else
                   f"from {min(descriptors)} to {max(descriptors)}.")]
    return "\n".join(out)


def plot(bench, path):
    """The ratio to direct per row, stunnel's beside the proxy's, as a PNG."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rows = [r for r in bench.rows if r.ratio("vaneproxy", "direct") and r.ratio("stunnel", "direct")]
    fig, ax = plt.subplots(figsize=(9, 0.55 * len(rows) + 1.4))
    height = 0.38
    for offset, name, colour in ((-height / 2, "stunnel", "#9e9e9e"), (height / 2, "vaneproxy", "#1f77b4")):
        ratios = [r.ratio(name, "direct") for r in rows]
        ax.barh([i + offset for i in range(len(rows))], [x[0] for x in ratios], height,
                xerr=[[x[0] - x[1] for x in ratios], [x[2] - x[0] for x in ratios]],
                color=colour, label=name, capsize=2)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.axvline(1.05, color="#d62728", linewidth=0.8, linestyle="--", label="1.05x direct")
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([r.work if len(r.work) < 60 else r.work[:57] + "..." for r in rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("time relative to a direct TLS connection (lower is better)")
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


README_BEGIN = "<!-- proxy_bench: begin -->"
README_END = "<!-- proxy_bench: end -->"


def write_readme(text):
    """Puts `text` between the markers in README.md."""
    readme = ROOT / "README.md"
    content = readme.read_text()
    before, rest = content.split(README_BEGIN, 1)
    after = rest.split(README_END, 1)[1]
    readme.write_text(f"{before}{README_BEGIN}\n{text}\n{README_END}{after}")


def settled_rss(relays):
    """Each relay's RSS once the connections of the rows before have ended and their memory has
    gone back: a baseline taken during that would make the next row's figure negative."""
    time.sleep(SETTLE)
    return {r.name: r.process.rss() for r in relays}


def machine():
    model = next((line.split(":", 1)[1].strip() for line in
                  Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), "unknown CPU")
    return f"{model}, {os.cpu_count()} CPUs, {os.uname().release}"


def run(args, work):
    state = Path(tempfile.mkdtemp(prefix="vpb-", dir="/tmp"))
    harness = [PYTHON, str(HARNESS)]
    resumption = ["--tls-resumption"] if args.tls_resumption else []
    info = json.loads(subprocess.run(harness + ["start", "--state", str(state), "--token-ttl",
                                                "86400", "--owner", str(os.getpid())] + resumption,
                                     check=True, capture_output=True, text=True).stdout)
    processes = []
    try:
        numbers = fill_mailbox(state)
        token = subprocess.run(harness + ["token", "--state", str(state), "--user", USER],
                               check=True, capture_output=True, text=True).stdout.strip()
        tls = ssl.create_default_context(cafile=info["ca_file"])
        relay, *relay_ports = start_stunnel(work, info)
        processes.append(relay)
        proxy, *proxy_ports = start_proxy(work, args.proxy, info, token)
        processes.append(proxy)
        logged_proxy, *logged_ports = start_proxy(work, args.proxy, info, token, logged=True)
        processes.append(logged_proxy)
        local = lambda ports: [("127.0.0.1", port) for port in ports]  # noqa: E731
        routes = [
            Route("direct", *(("localhost", info[name]["port"])
                              for name in ("pop3s", "submissions", "imaps")), tls=tls),
            Route("stunnel", *local(relay_ports), process=Process(relay)),
            Route("vaneproxy", *local(proxy_ports), proxy_login=True, process=Process(proxy)),
        ]
        logged = Route("vaneproxy -v", *local(logged_ports), proxy_login=True,
                       process=Process(logged_proxy))
        bench = Bench(routes, token, numbers, args.rounds)
        relays = bench.relays
        fresh = {r.name: (r.process.rss(), r.process.anonymous()) for r in relays}
        memory = []
        selected = lambda row: not args.only or row in args.only  # noqa: E731
        if selected("session"):
            bench.session()
        if selected("logins"):
            idle = settled_rss(relays)
            for protocol in ("pop", "smtp"):
                row = bench.logins(50, 20, protocol)
                memory.append((f"peak over idle during 1,000 {protocol.upper()} logins from 50 "
                               "clients (MiB)",
                               *(f"{row.peak[r.name] - idle[r.name]:.1f}" for r in relays), "flat"))
                idle = settled_rss(relays)
        if selected("retr"):
            bench.retr("20m", "<= 1.03x")
            bench.retr("200m", "<= 1.0x")
        if selected("many"):
            idle = settled_rss(relays)
            row = bench.many(100, args.rounds)
            memory.append(("per connection during 100 at once (KiB)",
                           *(f"{(row.peak[r.name] - idle[r.name]) * 1024 / 100:.0f}" for r in relays),
                           "<= 64"))
            if args.many > 100:
                bench.many(args.many, max(1, min(args.rounds, 3)))
        if selected("imap"):
            bench.imap_session()
            bench.imap_fetch("20m", "<= 1.03x")
            idle = settled_rss(relays)
            row = bench.many(100, args.rounds, imap=True)
            memory.append(("per connection during 100 IMAP at once (KiB)",
                           *(f"{(row.peak[r.name] - idle[r.name]) * 1024 / 100:.0f}" for r in relays),
                           "<= 64"))
        if selected("smtp"):
            idle = settled_rss(relays)
            row, size = bench.smtp()
            memory.append((f"peak over idle while relaying one {size:.1f} MiB SMTP message (MiB)",
                           *(f"{row.peak[r.name] - idle[r.name]:.0f}" for r in relays),
                           f"<= {2 * size:.0f}"))
        if selected("slow"):
            bench.slow_client()
        if selected("log"):
            bench.log_cost(logged)
        if selected("hold"):
            for count in args.hold:
                per = bench.held(count)
                memory.append((f"per logged-in connection, {count} held open: RSS / anonymous (KiB)",
                               *("none logged in" if per[r.name] is None else
                                 f"{per[r.name][0]:.0f} / {per[r.name][1]:.0f}"
                                 + ("" if per[r.name][2] == count else
                                    f" ({per[r.name][2]} logged in)") for r in relays),
                               "<= 32"))
        time.sleep(SETTLE)
        memory.insert(0, ("fresh / after the load (MiB); of that, anonymous",
                          *(f"{fresh[r.name][0]:.0f} / {r.process.rss():.0f}; "
                            f"{fresh[r.name][1]:.1f} / {r.process.anonymous():.1f}" for r in relays),
                          "<= 12 fresh; anonymous back within 2 MiB"))
        if selected("soak") and args.soak:
            bench.soak(args.soak, args.soak_samples)
        resumes = "resumes" if args.tls_resumption else "refuses"
        command = " ".join(["bench/proxy_bench.py"] + sys.argv[1:])
        header = (f"`{command}`, {time.strftime('%Y-%m-%d', time.gmtime())}, on {machine()}; "
                  f"medians of {args.rounds} rounds, routes alternating; the provider {resumes} "
                  "TLS sessions.")
        table = render(bench, memory)
        print(f"\n{header}\n\n{table}")
        if args.readme:
            image = ROOT / "docs" / "images" / "bench.png"
            plot(bench, image)
            write_readme(f"{header}\n\n![Ratio to direct per row](docs/images/bench.png)\n\n{table}")
            print(f"\nREADME.md and {image.relative_to(ROOT)} updated", file=sys.stderr)
    finally:
        for popen in processes:
            stop(popen)
        subprocess.run(harness + ["stop", "--state", str(state)], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--many", type=int, default=100,
                        help="clients of the largest burst (100 always runs)")
    parser.add_argument("--hold", type=int, nargs="+", default=[200, 1000],
                        help="logged-in connections held open at once (one row per count)")
    parser.add_argument("--only", nargs="*", choices=["session", "logins", "retr", "many", "imap",
                                                      "smtp", "slow", "log", "hold", "soak"],
                        help="imap: the IMAP session, FETCH and burst rows; log: the protocol "
                             "log's cost")
    parser.add_argument("--soak", type=float, default=60, metavar="MINUTES",
                        help="length of the soak (a steady client mix); 0 leaves it out")
    parser.add_argument("--soak-samples", type=int, default=12,
                        help="how often the soak writes down the proxy's memory")
    parser.add_argument("--readme", action="store_true",
                        help="write the table into README.md and the plot to docs/images/bench.png")
    parser.add_argument("--proxy", type=Path, default=ROOT / "build" / "vaneproxy")
    parser.add_argument("--tls-resumption", action="store_true",
                        help="the provider resumes TLS sessions")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the test peers' Dovecot needs it")
    for tool in (STUNNEL, args.proxy):
        if not Path(tool).exists():
            sys.exit(f"{tool} is missing: run scripts/test.sh (or scripts/build.sh) first")
    # A burst of clients needs a descriptor per connection, in this process and the relays.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = Path(tempfile.mkdtemp(prefix="vp-bench-"))
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
