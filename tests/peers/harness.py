#!/usr/bin/python3
"""Real provider peers for the end-to-end tests, on loopback only.

Run with /usr/bin/python3 (Debian's aiosmtpd is visible only there):

  harness.py start --state DIR [--token-ttl SECONDS] [--device-code-ttl SECONDS] [--no-mail]
                   [--starttls] [--tls-resumption] [--owner PID]
      Makes a test CA, starts the OAuth server (oidc-provider) and, unless --no-mail, the sink and
      Dovecot; waits for one real XOAUTH2 login; writes DIR/peers.json and prints it. Dovecot
      refuses TLS session resumption unless --tls-resumption is given. DIR must be
      short (Dovecot's socket paths), e.g. from mktemp -d /tmp/vp-XXXXXX. When the owner process
      (default: the parent process; name it when a wrapper such as /usr/bin/time runs the harness)
      ends without calling stop, a watchdog stops the peers.
  harness.py stop --state DIR
      Ends exactly the processes that start recorded, with their children, and removes DIR.
  harness.py token --state DIR --user USER
      Prints a fresh access token for USER, from a whole authorization-code flow.
  harness.py authorize --state DIR --url URL [--user USER] [--deny] [--browser]
                       [--state-override VALUE] [--print-redirect]
      Acts as the user's browser for URL (the authorization URL, or the start page of the
      program's loopback listener that redirects to it) and delivers the final redirect to the
      loopback listener of its redirect_uri. Exit status 0 when the redirect was delivered. With
      --print-redirect (needs --browser), the browser stops short of the listener, as one on
      another machine would, and the redirect's address is printed alone instead.
  harness.py authorize --state DIR --device-code USER_CODE --url VERIFICATION_URI [--user USER]
                       [--deny] [--browser]
      Acts as the user's browser for a sign-in on another device (RFC 8628): enters the user code
      at the verification page, confirms it, logs in and gives (or refuses) consent. Exit status 0
      when the server's last page says the sign-in succeeded (refused, with --deny).
  harness.py watch --state DIR --owner PID
      The watchdog that start leaves running.
"""

import argparse
import base64
import fcntl
import hashlib
import http.server
import json
import os
import poplib
import random
import secrets
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
import http_driver  # noqa: E402

PEERS_DIR = Path(__file__).resolve().parent
TESTS_DIR = PEERS_DIR.parent
PYTHON = "/usr/bin/python3"
DOVECOT = "/usr/sbin/dovecot"

MAIL_SCOPE = "https://mail.example.test/"
USERS = ["alice@example.test", "bob@example.test"]
MAILBOX_USER = USERS[0]
MAIL_UID = 65534  # Dovecot refuses mail that belongs to root.
STARTTLS_PORT = 587
# Names the file of secrets that a test run's scan looks for in the run's output; the harness
# and the OAuth server add every secret they make or issue.
SECRETS_LIST_VARIABLE = "MAILVANE_TEST_SECRETS"

START_TIMEOUT = 30.0
STOP_TIMEOUT = 5.0
BROWSER_TIMEOUT = 60.0
WATCH_INTERVAL = 0.5


class StartError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Processes

def proc_stat(pid):
    """(state, process group, start time) of a process, or None when there is none."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[2]), int(fields[19])


def is_alive(pid, start_time=None):
    # A dead child may wait a while for its reaper: a zombie counts as gone.
    stat = proc_stat(pid)
    return (stat is not None and stat[0] not in "ZX"
            and (start_time is None or stat[2] == start_time))


def group_members(groups):
    """The live processes of the given process groups, as {pid: group}."""
    members = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = proc_stat(int(entry))
            if stat and stat[1] in groups and stat[0] not in "ZX":
                members[int(entry)] = stat[1]
    return members


def spawn(state, name, argv, ready_pipe=False):
    """Starts one peer in a process group of its own and records it before anything else.

    With ready_pipe, the peer gets the write end of a pipe, named by READY_FD in its environment,
    on which it reports its port; the read end is returned.
    """
    log = open(state / f"{name}.log", "ab")
    read_end = write_end = None
    env = None
    if ready_pipe:
        read_end, write_end = os.pipe()
        env = dict(os.environ, READY_FD=str(write_end))
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                start_new_session=True, pass_fds=(write_end,) if ready_pipe else ())
    finally:
        log.close()
        if ready_pipe:
            os.close(write_end)
    with open(state / "pids", "a") as pids:
        pids.write(f"{proc.pid} {proc_stat(proc.pid)[2]} {name}\n")
    return proc, read_end


def read_ready_port(read_end, name, state, deadline):
    data = b""
    try:
        while not data.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([read_end], [], [], remaining)[0]:
                raise StartError(f"{name} did not report its port in time")
            chunk = os.read(read_end, 4096)
            if not chunk:
                raise StartError(f"{name} ended before listening:\n{log_tail(state, name)}")
            data += chunk
    finally:
        os.close(read_end)
    return json.loads(data)["port"]


def log_tail(state, name, lines=30):
    try:
        text = (state / f"{name}.log").read_text(errors="replace")
    except FileNotFoundError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


def recorded(state):
    try:
        rows = (state / "pids").read_text().split("\n")
    except FileNotFoundError:
        return []
    return [(int(pid), int(start), name)
            for pid, start, name in (row.split() for row in rows if row)]


def stop(state):
    """Ends the recorded peers and their children, then removes the state folder."""
    own_group = os.getpgrp()
    records = [r for r in recorded(state) if r[0] != own_group]
    groups = {pid for pid, _, _ in records}
    # The leaders first: Dovecot's master ends its own children (about a second).
    for pid, start, _ in records:
        try:
            if is_alive(pid, start):
                os.kill(pid, signal.SIGTERM)
            elif group_members({pid}):
                os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_TIMEOUT
    while group_members(groups) and time.monotonic() < deadline:
        time.sleep(0.05)
    for group in set(group_members(groups).values()):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 2.0
    while group_members(groups) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = group_members(groups)
    shutil.rmtree(state, ignore_errors=True)
    if left:
        raise SystemExit(f"processes still running after stop: {sorted(left)}")


def watch(state, owner, owner_start):
    """Stops the peers when their owner ends without stopping them."""
    while state.exists():
        if not is_alive(owner, owner_start):
            stop(state)
            return
        time.sleep(WATCH_INTERVAL)


# ---------------------------------------------------------------------------------------------
# npm packages

def ensure_node_modules():
    """Runs `npm ci` when node_modules is missing or older than the lock file.

    Test programs start peers in parallel; the lock on the lock file lets one of them install.
    """
    lock_file = TESTS_DIR / "package-lock.json"
    stamp = TESTS_DIR / "node_modules" / ".package-lock.json"
    with open(lock_file, "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if stamp.exists() and stamp.stat().st_mtime >= lock_file.stat().st_mtime:
            return
        env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=TESTS_DIR, env=env,
                       stdout=sys.stderr, check=True)


# ---------------------------------------------------------------------------------------------
# Certificates

NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc"]
OPENSSL_CONFIG = """
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
"""


def openssl(state, *args):
    subprocess.run(["openssl", *args], cwd=state, check=True, capture_output=True)


def make_certificates(state, starttls_host):
    """A test CA and, from it, the servers' certificate."""
    (state / "ca.cnf").write_text(OPENSSL_CONFIG.format(san=""))
    openssl(state, "req", "-x509", *NEW_KEY, "-config", "ca.cnf", "-extensions", "ca_ext",
            "-subj", "/CN=Mailvane test CA", "-days", "7", "-keyout", "ca.key", "-out", "ca.pem")
    make_server_certificate(state, starttls_host)


def make_server_certificate(state, starttls_host):
    """One certificate for every server: localhost, 127.0.0.1 and the STARTTLS address."""
    names = ["DNS:localhost", "IP:127.0.0.1"] + ([f"IP:{starttls_host}"] if starttls_host else [])
    (state / "server.cnf").write_text(OPENSSL_CONFIG.format(san=", ".join(names)))
    openssl(state, "req", "-new", *NEW_KEY, "-config", "server.cnf", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr")
    openssl(state, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", str(secrets.randbits(63)), "-days", "7",
            "-extfile", "server.cnf", "-extensions", "server_ext", "-out", "server.pem")
    # Browsers build the chain only from what the server sends.
    (state / "server_chain.pem").write_bytes(
        (state / "server.pem").read_bytes() + (state / "ca.pem").read_bytes())
    # Dovecot's auth process (an unprivileged user) reads the CA file.
    for name in ("ca.pem", "server.pem", "server_chain.pem"):
        (state / name).chmod(0o644)


# ---------------------------------------------------------------------------------------------
# Mailbox

def mailbox_messages():
    """The fixed messages of the mailbox user, as exact bytes (CRLF line ends)."""

    def message(number, subject, body):
        head = ["From: Carol Sender <carol@example.test>",
                f"To: Alice <{MAILBOX_USER}>",
                f"Subject: {subject}",
                f"Date: Mon, 01 Jan 2024 1{number}:00:00 +0000",
                f"Message-ID: <fixed-{number}@example.test>",
                "MIME-Version: 1.0",
                "Content-Type: text/plain; charset=utf-8",
                "Content-Transfer-Encoding: 8bit"]
        return "\r\n".join(head + ["", ""]).encode() + body

    def text(*lines):
        return "".join(line + "\r\n" for line in lines).encode()

    # About 20 MB of numbered blocks of numbered lines, some of which begin with a dot, so that
    # dot-stuffing happens all the way through.
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    block = text(*(f"{'.' if k % 1000 == 999 else ''}{k:04d} {alphabet[k % 62:]}{alphabet[:k % 62]}"
                   for k in range(4096)))
    large = b"".join(text(f"Block {j:03d}") + block for j in range(72))
    return [
        message(1, "Welcome", text("Hello Alice,", "", "this is the first message.", "", "Carol")),
        message(2, "Lines with dots", text(
            "The next lines begin with dots.", ".", "..", ".leading dot", "..two dots",
            ". dot and blank", "...", "The last line is a lone dot.", ".")),
        message(3, "Large message", large),
        message(4, "Grüße", text("Non-ASCII body: Grüße, naïve, 日本語.", "Last message.")),
    ]


def make_mailbox(state):
    """Writes the Maildir with a fixed uidlist (so UIDLs never change) and the expected bytes.

    RETR renames a message file and DELE removes it: the expected bytes are a second link.
    """
    expected = []
    (state / "expected").mkdir()
    mail_root = state / "mail"
    maildirs = {user: mail_root / user / "Maildir" for user in USERS}
    for maildir in maildirs.values():
        for sub in ("cur", "new", "tmp"):
            (maildir / sub).mkdir(parents=True)
    uidvalidity = 1700000000
    messages = mailbox_messages()
    uidlist = [f"3 V{uidvalidity} N{len(messages) + 1}"]
    for uid, data in enumerate(messages, 1):
        base = f"{uidvalidity + uid}.M{uid}P1.mailvane,S={len(data)},W={len(data)}"
        path = state / "expected" / f"{uid}.eml"
        path.write_bytes(data)
        os.link(path, maildirs[MAILBOX_USER] / "cur" / f"{base}:2,")
        uidlist.append(f"{uid} :{base}")
        expected.append(str(path))
    (maildirs[MAILBOX_USER] / "dovecot-uidlist").write_text("\n".join(uidlist) + "\n")
    for root, dirs, files in os.walk(mail_root):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, MAIL_UID, MAIL_UID)
    return expected


# ---------------------------------------------------------------------------------------------
# Dovecot

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, predicate, timeout=15.0, details=lambda: ""):
    """The first true value of `predicate()`, asked every 50 ms; AssertionError naming `what`
    (and `details()`) after `timeout` seconds. Shared by the test scripts that drive programs."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}\n{details()}")


def free_starttls_host():
    """A loopback address other than 127.0.0.1 whose port 587 is free."""
    for n in random.sample(range(2, 255), 253):
        host = f"127.0.0.{n}"
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, STARTTLS_PORT))
                return host
            except PermissionError:
                raise StartError(f"binding port {STARTTLS_PORT} needs root") from None
            except OSError:
                continue
    raise StartError(f"no loopback address with a free port {STARTTLS_PORT}")


def connectable(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def start_dovecot(state, info, introspector, sink_port, starttls, resumption, deadline):
    """Starts Dovecot; picks new ports when another instance took one of them meanwhile."""
    issuer = urllib.parse.urlsplit(info["oauth"]["issuer"])
    (state / "dovecot_oauth2.conf").write_text(
        "introspection_mode = post\n"
        f"introspection_url = https://{introspector['client_id']}:{introspector['client_secret']}"
        f"@{issuer.netloc}/token/introspection\n"
        "username_attribute = email\n"
        "username_format = %Lu\n"
        "active_attribute = active\n"
        "active_value = true\n"
        f"tls_ca_cert_file = {state}/ca.pem\n")
    (state / "dovecot_oauth2.conf").chmod(0o644)
    template = (PEERS_DIR / "dovecot.conf.in").read_text()
    while True:
        ports = {name: free_port() for name in ("POP3S_PORT", "IMAPS_PORT", "SUBMISSIONS_PORT")}
        listeners = [("127.0.0.1", port) for port in ports.values()]
        if starttls:
            listeners.append((info["starttls"]["host"], STARTTLS_PORT))
        fields = dict(ports, STATE=str(state), INSTANCE=f"mailvane-{state.name}",
                      SINK_PORT=sink_port,
                      STARTTLS_HOST=info["starttls"]["host"] if starttls else "127.0.0.1",
                      STARTTLS_PORT=STARTTLS_PORT if starttls else 0,
                      LOGIN_SERVICE_COUNT=0 if resumption else 1)
        config = template
        for key, value in fields.items():
            config = config.replace(f"@{key}@", str(value))
        (state / "dovecot.conf").write_text(config)
        proc, _ = spawn(state, "dovecot", [DOVECOT, "-F", "-c", str(state / "dovecot.conf")])
        while proc.poll() is None and not all(connectable(*address) for address in listeners):
            if time.monotonic() > deadline:
                raise StartError("Dovecot did not listen in time")
            time.sleep(0.02)
        if proc.poll() is None:
            info["pop3s"] = {"host": "localhost", "port": ports["POP3S_PORT"]}
            info["imaps"] = {"host": "localhost", "port": ports["IMAPS_PORT"]}
            info["submissions"] = {"host": "localhost", "port": ports["SUBMISSIONS_PORT"]}
            return
        log = log_tail(state, "dovecot")
        if "Address already in use" not in log or time.monotonic() > deadline:
            raise StartError(f"Dovecot ended:\n{log}")
        if starttls:  # the address may be the one taken
            info["starttls"]["host"] = free_starttls_host()
            make_server_certificate(state, info["starttls"]["host"])


def xoauth2(user, token):
    return base64.b64encode(f"user={user}\x01auth=Bearer {token}\x01\x01".encode()).decode()


def wait_for_login(info, deadline):
    """One real XOAUTH2 login at the POP3 server: the proof that introspection works."""
    context = ssl.create_default_context(cafile=info["ca_file"])
    error = None
    while time.monotonic() < deadline:
        try:
            token = fetch_token(info, MAILBOX_USER)["access_token"]
            pop = poplib.POP3_SSL(info["pop3s"]["host"], info["pop3s"]["port"], context=context,
                                  timeout=max(0.1, deadline - time.monotonic()))
            try:
                pop._putcmd("AUTH XOAUTH2 " + xoauth2(MAILBOX_USER, token))
                reply = pop._getline()[0]
                if reply.startswith(b"+OK"):
                    return
                error = reply.decode(errors="replace")
            finally:
                pop.close()
        except (OSError, poplib.error_proto, http_driver.DriverError) as e:
            error = repr(e)
        time.sleep(0.1)
    raise StartError(f"no XOAUTH2 login before the deadline; last answer: {error}")


# ---------------------------------------------------------------------------------------------
# OAuth

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class _RedirectListener(http.server.HTTPServer):
    """The loopback listener of the harness's own authorization-code flows."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _RedirectHandler)
        self.query = None
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


class _RedirectHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.server.query is None:
            self.server.query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"done\n")

    def log_message(self, *args):
        pass


def post_form(url, fields, ca_file):
    context = ssl.create_default_context(cafile=ca_file)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=context))
    with opener.open(url, urllib.parse.urlencode(fields).encode(), timeout=10) as response:
        return json.load(response)


def record_secrets(*values):
    """Adds values to the list of the test run's secret scan, when the run keeps one."""
    path = os.environ.get(SECRETS_LIST_VARIABLE)
    if path:
        with open(path, "a", encoding="utf-8") as secrets_list:
            secrets_list.writelines(value + "\n" for value in values if value)


def revoke(info, token, access_only):
    """Takes `token` back at the OAuth server (RFC 7009), as the proxy's client, with the other
    tokens of its grant; with `access_only`, ends that access token alone."""
    oauth = info["oauth"]
    context = ssl.create_default_context(cafile=info["ca_file"])
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=context))
    if access_only:
        url = oauth["issuer"] + "/test/end-access-token?" + urllib.parse.urlencode({"token": token})
        fields = {}
    else:
        url = oauth["issuer"] + "/token/revocation"
        fields = {"token": token, "client_id": oauth["client_id"], "client_secret": oauth["client_secret"]}
    with opener.open(url, urllib.parse.urlencode(fields).encode(), timeout=10) as response:
        response.read()


def fetch_token(info, user):
    """The whole authorization-code flow with PKCE, as the proxy runs it; returns the token
    endpoint's answer."""
    oauth = info["oauth"]
    verifier = secrets.token_urlsafe(48)
    state = secrets.token_urlsafe(16)
    listener = _RedirectListener()
    try:
        redirect_uri = f"http://127.0.0.1:{listener.server_address[1]}/"
        url = oauth["auth_uri"] + "?" + urllib.parse.urlencode({
            "response_type": "code", "client_id": oauth["client_id"],
            "redirect_uri": redirect_uri, "scope": oauth["scope"], "state": state,
            "code_challenge": b64url(hashlib.sha256(verifier.encode()).digest()),
            "code_challenge_method": "S256", "login_hint": user})
        http_driver.authorize(url, info["ca_file"], oauth["issuer"], user)
        query = listener.query
    finally:
        listener.close()
    if query is None or query.get("state") != [state] or "code" not in query:
        raise http_driver.DriverError(f"unexpected redirect: {query}")
    answer = post_form(oauth["token_uri"], {
        "grant_type": "authorization_code", "code": query["code"][0],
        "redirect_uri": redirect_uri, "code_verifier": verifier,
        "client_id": oauth["client_id"], "client_secret": oauth["client_secret"]},
        info["ca_file"])
    record_secrets(answer["access_token"], answer.get("refresh_token"))
    return answer


def start_oauth(state, token_ttl, device_code_ttl):
    registration = {
        "scope": MAIL_SCOPE,
        "proxy": {"client_id": "mailvane-test-client", "client_secret": secrets.token_urlsafe(24)},
        "introspector": {"client_id": "mail-servers", "client_secret": secrets.token_urlsafe(24)},
        "cookie_key": secrets.token_urlsafe(24),
    }
    record_secrets(registration["proxy"]["client_secret"],
                   registration["introspector"]["client_secret"], registration["cookie_key"])
    (state / "oauth_clients.json").write_text(json.dumps(registration))
    _, ready = spawn(state, "oauth", ["node", str(PEERS_DIR / "oauth_server.mjs"), str(state),
                                      str(token_ttl), str(device_code_ttl)], ready_pipe=True)
    return ready, registration


# ---------------------------------------------------------------------------------------------
# Commands

def start(state, token_ttl, device_code_ttl, mail, starttls, resumption, owner):
    ensure_node_modules()
    deadline = time.monotonic() + START_TIMEOUT
    state.mkdir(exist_ok=True)
    # Dovecot's unprivileged processes must reach their sockets and files in here.
    state.chmod(0o755)
    info = {"state_dir": str(state), "ca_file": str(state / "ca.pem")}
    if starttls and mail:
        info["starttls"] = {"host": free_starttls_host(), "port": STARTTLS_PORT}
    make_certificates(state, info.get("starttls", {}).get("host"))
    oauth_ready, registration = start_oauth(state, token_ttl, device_code_ttl)
    if mail:
        (state / "sink").mkdir()
        _, sink_ready = spawn(state, "sink", [PYTHON, str(PEERS_DIR / "sink.py"),
                                              str(state / "sink")], ready_pipe=True)
        info["mailbox"] = {"user": MAILBOX_USER, "messages": make_mailbox(state)}
        info["sink_dir"] = str(state / "sink")
    issuer = f"https://127.0.0.1:{read_ready_port(oauth_ready, 'oauth', state, deadline)}"
    info["oauth"] = {
        "issuer": issuer, "auth_uri": issuer + "/auth", "token_uri": issuer + "/token",
        "client_id": registration["proxy"]["client_id"],
        "client_secret": registration["proxy"]["client_secret"], "scope": MAIL_SCOPE}
    discovery = wait_for_discovery(info, deadline)
    info["oauth"]["device_uri"] = discovery["device_authorization_endpoint"]
    info["users"] = USERS
    if mail:
        sink_port = read_ready_port(sink_ready, "sink", state, deadline)
        start_dovecot(state, info, registration["introspector"], sink_port, starttls, resumption,
                      deadline)
        wait_for_login(info, deadline)
    info["client_config"] = str(state / "client_config.json")
    write_client_config(info)
    spawn(state, "watch", [PYTHON, str(Path(__file__).resolve()), "watch", "--state", str(state),
                           "--owner", str(owner)])
    info["pids"] = [pid for pid, start_time, _ in recorded(state) if is_alive(pid, start_time)]
    text = json.dumps(info, indent=2)
    (state / "peers.json").write_text(text + "\n")
    print(text)


def wait_for_discovery(info, deadline):
    """The OAuth server's discovery document, once it answers."""
    context = ssl.create_default_context(cafile=info["ca_file"])
    url = info["oauth"]["issuer"] + "/.well-known/openid-configuration"
    while True:
        try:
            with urllib.request.urlopen(url, context=context, timeout=1) as response:
                return json.load(response)
        except OSError as error:
            if time.monotonic() > deadline:
                raise StartError(f"OAuth server not answering: {error}") from None
            time.sleep(0.05)


def write_client_config(info):
    oauth = info["oauth"]
    installed = {
        "client_id": oauth["client_id"], "client_secret": oauth["client_secret"],
        "auth_uri": oauth["auth_uri"], "token_uri": oauth["token_uri"],
        "device_authorization_uri": oauth["device_uri"],
        "redirect_uris": ["http://localhost/", "http://127.0.0.1/"], "_scopes": [oauth["scope"]]}
    if "pop3s" in info:
        installed["_pop_server"] = f"localhost:{info['pop3s']['port']}"
        installed["_imap_server"] = f"localhost:{info['imaps']['port']}"
        installed["_smtp_server"] = f"localhost:{info['submissions']['port']}"
    Path(info["client_config"]).write_text(json.dumps({"installed": installed}, indent=2) + "\n")


def load_info(state):
    try:
        return json.loads((state / "peers.json").read_text())
    except FileNotFoundError:
        sys.exit(f"no peers running with state folder {state}")


def authorize_device(info, url, user_code, user, deny, browser):
    user = user or MAILBOX_USER
    if not browser:
        granted = http_driver.authorize_device(url, user_code, info["ca_file"],
                                               info["oauth"]["issuer"], user, deny)
        print("device sign-in " + ("granted" if granted else "refused"))
        return 0 if granted == (not deny) else 1
    return run_browser_driver({"url": url, "user_code": user_code, "user": user, "deny": deny,
                               "state_override": None, "issuer": info["oauth"]["issuer"],
                               "ca_file": info["ca_file"]})


def authorize(info, url, user, deny, browser, state_override, print_redirect):
    # The login hint is in the authorization URL, behind the program's start page, which the
    # real browser follows on its own.
    authorization_url = http_driver.follow_start_page(url)
    user = user or http_driver.default_user(authorization_url, MAILBOX_USER)
    if not browser:
        delivered, status = http_driver.authorize(authorization_url, info["ca_file"],
                                                  info["oauth"]["issuer"], user, deny,
                                                  state_override)
        print(f"delivered to {delivered.partition('?')[0]} (HTTP {status})")
        return 0
    return run_browser_driver({"url": url, "user_code": None, "user": user, "deny": deny,
                               "state_override": state_override,
                               "print_redirect": print_redirect,
                               "issuer": info["oauth"]["issuer"], "ca_file": info["ca_file"]})


def run_browser_driver(request):
    proc = subprocess.Popen(["node", str(PEERS_DIR / "browser_driver.mjs"), json.dumps(request)],
                            start_new_session=True)
    try:
        return proc.wait(timeout=BROWSER_TIMEOUT)
    except subprocess.TimeoutExpired:
        print("browser driver timed out", file=sys.stderr)
        # Playwright runs the browser in a process group of its own and ends it on SIGTERM.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("start", "stop", "token", "revoke", "authorize", "watch"):
        sub = commands.add_parser(name)
        sub.add_argument("--state", required=True, type=Path)
        if name == "start":
            sub.add_argument("--token-ttl", type=int, default=3600)
            sub.add_argument("--device-code-ttl", type=int, default=600)
            sub.add_argument("--no-mail", action="store_true")
            sub.add_argument("--starttls", action="store_true")
            sub.add_argument("--tls-resumption", action="store_true")
            sub.add_argument("--owner", type=int, default=os.getppid())
        elif name == "token":
            sub.add_argument("--user", required=True)
            sub.add_argument("--with-refresh", action="store_true",
                             help="print the access and the refresh token as JSON")
        elif name == "revoke":
            sub.add_argument("--token", required=True)
            sub.add_argument("--access-only", action="store_true",
                             help="end the access token alone; its refresh token stays valid")
        elif name == "authorize":
            sub.add_argument("--url", required=True)
            sub.add_argument("--user")
            sub.add_argument("--deny", action="store_true")
            sub.add_argument("--browser", action="store_true")
            sub.add_argument("--state-override")
            sub.add_argument("--print-redirect", action="store_true",
                             help="print the redirect to the listener instead of delivering it")
            sub.add_argument("--device-code", metavar="USER_CODE")
        elif name == "watch":
            sub.add_argument("--owner", type=int, required=True)
    args = parser.parse_args()
    state = args.state.resolve() if args.state.exists() else args.state.absolute()

    if args.command == "start":
        if args.token_ttl <= 0 or args.device_code_ttl <= 0:
            parser.error("--token-ttl and --device-code-ttl must be positive")
        if proc_stat(args.owner) is None:
            sys.exit(f"owner process {args.owner} does not exist")
        if (state / "pids").exists():
            sys.exit(f"state folder {state} belongs to running peers")
        try:
            start(state, args.token_ttl, args.device_code_ttl, not args.no_mail, args.starttls,
                  args.tls_resumption, args.owner)
        except BaseException as error:
            for name in ("oauth", "sink", "dovecot"):
                if (state / f"{name}.log").exists():
                    print(f"--- {name}.log\n{log_tail(state, name)}", file=sys.stderr)
            stop(state)
            if isinstance(error, (StartError, subprocess.CalledProcessError)):
                sys.exit(f"start failed: {error}")
            raise
    elif args.command == "stop":
        stop(state)
    elif args.command == "watch":
        owner_stat = proc_stat(args.owner)
        if owner_stat is None:
            stop(state)
        else:
            watch(state, args.owner, owner_stat[2])
    elif args.command == "token":
        answer = fetch_token(load_info(state), args.user)
        if args.with_refresh:
            print(json.dumps({key: answer[key] for key in ("access_token", "refresh_token")}))
        else:
            print(answer["access_token"])
    elif args.command == "revoke":
        revoke(load_info(state), args.token, args.access_only)
    elif args.command == "authorize":
        if args.device_code is not None and args.state_override is not None:
            parser.error("a device sign-in has no redirect whose state could be changed")
        if args.print_redirect and (args.device_code is not None or not args.browser):
            parser.error("--print-redirect stops the browser of --browser at a redirect")
        try:
            if args.device_code is not None:
                sys.exit(authorize_device(load_info(state), args.url, args.device_code, args.user,
                                          args.deny, args.browser))
            sys.exit(authorize(load_info(state), args.url, args.user, args.deny, args.browser,
                               args.state_override, args.print_redirect))
        except http_driver.DriverError as error:
            sys.exit(f"authorize: {error}")


if __name__ == "__main__":
    main()
