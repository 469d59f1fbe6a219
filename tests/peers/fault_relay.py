#!/usr/bin/python3
"""A relay between the proxy and the harness's Dovecot that breaks a chosen step of the exchange.

    fault_relay.py --state DIR

DIR is the state folder of a running harness (harness.py start). The relay listens on loopback
as the provider: POP3 over TLS, SMTP over TLS, and SMTP with STARTTLS on port 587 of a
127.0.0.N address (needs root), each with a server certificate from the harness's test CA. Every
connection is passed to Dovecot's TLS listener of its protocol. The STARTTLS listener answers
STARTTLS itself (its Dovecot side is TLS from the start) and passes everything else on.

Once it listens it prints one JSON line: {"pop3s": PORT, "smtps": PORT, "starttls_host": HOST}.
Then it reads commands on standard input, one a line, and answers each with one line:

  arm PROTO STEP KIND    the next connection of PROTO (pop or smtp) gets this fault; "ok"
  random SEED RATE       from now on each connection gets a fault with probability RATE, step
                         and kind drawn from a generator seeded with SEED; "ok"
  fired                  the faults that fired since the last "fired", as a JSON list of
                         [PROTO, STEP, KIND]
End of standard input ends the relay.

Steps: POP3 greeting, auth (the reply to AUTH), retr (in the middle of a RETR reply); SMTP
greeting, ehlo (the reply to the first EHLO), starttls (the reply to STARTTLS), auth, data (the
reply to DATA), message (in the middle of the message), after_dot (the reply to the final dot;
Dovecot has accepted the message by then). Kinds: close (both sides), stall (nothing more is
passed either way) and garbage (a garbage line in place of the reply; in the middle of a
message, an unasked-for garbage line to the proxy). A garbage reply to DATA stands for a provider
that refused DATA: Dovecot never hears of it, and what the proxy sends next reaches Dovecot as
commands. One more kind is only ever armed, never drawn at random: endless (an SMTP reply whose
continuation lines never end, as a hostile provider may send).
"""

import argparse
import asyncio
import json
import os
import random
import ssl
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402

GARBAGE = b"*** \xff\xfe\x00 garbage ***\r\n"
STEPS = {
    "pop": ["greeting", "auth", "retr"],
    "smtp": ["greeting", "ehlo", "auth", "data", "message", "after_dot"],
    "starttls": ["greeting", "ehlo", "starttls", "auth", "data", "message", "after_dot"],
}
KINDS = ["close", "stall", "garbage"]
LINE_LIMIT = 1 << 20
# Lines of a RETR reply or of a message that pass before a fault "in the middle" fires.
MIDDLE_LINES = 3


class Faults:
    """Which fault the next connection gets, and which ones fired."""

    def __init__(self):
        self.armed = {}
        self.rng = None
        self.rate = 0.0
        self.fired = []

    def take(self, listener):
        proto = "pop" if listener == "pop" else "smtp"
        if proto in self.armed:
            return self.armed.pop(proto)
        if self.rng and self.rng.random() < self.rate:
            return self.rng.choice(STEPS[listener]), self.rng.choice(KINDS)
        return None


class Session:
    """One proxied connection: the proxy's side (down) and Dovecot's side (up)."""

    def __init__(self, faults, listener, fault, down, up, server_context):
        self.faults = faults
        self.proto = "pop" if listener == "pop" else "smtp"
        self.fault = fault
        self.down_reader, self.down_writer = down
        self.up_reader, self.up_writer = up
        self.server_context = server_context
        self.last_command = ""
        self.greeted = False
        self.ehlo_seen = 0
        self.reply_lines = 0  # lines of the current reply so far
        self.in_message = False
        self.message_lines = 0
        self.stalled = asyncio.Event()
        self.done = asyncio.Event()

    def fires(self, step):
        if not self.fault or self.fault[0] != step:
            return None
        kind = self.fault[1]
        self.faults.fired.append([self.proto, step, kind])
        self.fault = None
        return kind

    async def act(self, kind):
        """Carries out a fault; False when the pumps are to stop."""
        if kind == "endless":
            # Until the proxy gives up: a write to a connection that it has closed raises nothing.
            # 256 MiB stands for "never" and keeps a proxy that does not give up from hanging the
            # relay.
            lines = (b"250-" + b"x" * 1000 + b"\r\n") * 64
            try:
                for _ in range(256 * 1024 * 1024 // len(lines)):
                    if self.down_writer.is_closing() or self.down_reader.at_eof():
                        break
                    self.down_writer.write(lines)
                    await self.down_writer.drain()
            except (ConnectionError, ssl.SSLError):
                pass
            self.close()
            return False
        if kind == "garbage":
            self.down_writer.write(GARBAGE)
            await self.down_writer.drain()
            return True
        if kind == "close":
            self.close()
        else:
            self.stalled.set()
        return False

    def close(self):
        for writer in (self.down_writer, self.up_writer):
            writer.close()
        self.done.set()

    async def run(self):
        pumps = [asyncio.create_task(self.from_provider()), asyncio.create_task(self.from_proxy())]
        await self.done.wait()
        for pump in pumps:
            pump.cancel()
        self.close()

    # Dovecot to the proxy --------------------------------------------------------------------

    async def from_provider(self):
        try:
            while True:
                line = await self.up_reader.readline()
                if not line:
                    break
                if self.stalled.is_set():
                    continue
                step = self.provider_step(line)
                kind = self.fires(step) if step else None
                if kind == "garbage" and self.proto == "smtp":
                    await self.skip_rest_of_reply(line)
                if kind and not await self.act(kind):
                    if kind == "stall":
                        continue
                    return
                if kind != "garbage":
                    self.down_writer.write(line)
                    await self.down_writer.drain()
        except (ConnectionError, ssl.SSLError):
            pass
        if not self.stalled.is_set():
            self.done.set()

    def provider_step(self, line):
        if not self.greeted:
            self.greeted = True
            return "greeting"
        first = self.reply_lines == 0
        self.reply_lines += 1
        if self.proto == "pop":
            if self.last_command == "AUTH" and first:
                return "auth"
            if self.last_command == "RETR" and self.reply_lines == MIDDLE_LINES:
                return "retr"
            return None
        if not first:
            return None
        if self.last_command == "EHLO" and self.ehlo_seen == 1:
            return "ehlo"
        return {"AUTH": "auth", ".": "after_dot"}.get(self.last_command)

    async def skip_rest_of_reply(self, line):
        while len(line) >= 4 and line[3:4] == b"-":
            line = await self.up_reader.readline()

    # The proxy to Dovecot --------------------------------------------------------------------

    async def from_proxy(self):
        try:
            while True:
                line = await self.down_reader.readline()
                if not line:
                    break
                if self.stalled.is_set():
                    continue
                if not await self.pass_from_proxy(line):
                    if self.stalled.is_set():
                        continue
                    return
        except (ConnectionError, ssl.SSLError):
            pass
        self.done.set()

    async def pass_from_proxy(self, line):
        if self.in_message:
            self.message_lines += 1
            if line == b".\r\n":
                self.in_message = False
                self.last_command = "."
                self.reply_lines = 0
            elif self.message_lines == MIDDLE_LINES:
                kind = self.fires("message")
                if kind and not await self.act(kind):
                    return False
            self.up_writer.write(line)
            await self.up_writer.drain()
            return True
        self.last_command = line.split(b" ", 1)[0].strip().upper().decode("ascii", "replace")
        self.reply_lines = 0
        if self.last_command == "EHLO":
            self.ehlo_seen += 1
        if self.last_command == "STARTTLS":
            return await self.start_tls()
        if self.last_command == "DATA":
            if self.fault and self.fault[0] == "data":
                # Dovecot never hears of DATA: the reply is the relay's, a refusal.
                kind = self.fires("data")
                return await self.act(kind)
            self.in_message = True
            self.message_lines = 0
        self.up_writer.write(line)
        await self.up_writer.drain()
        return True

    async def start_tls(self):
        kind = self.fires("starttls")
        if kind:
            return await self.act(kind)
        self.down_writer.write(b"220 2.0.0 Ready to start TLS\r\n")
        await self.down_writer.drain()
        await self.down_writer.start_tls(self.server_context)
        return True


async def serve(state):
    info = json.loads((state / "peers.json").read_text())
    upstream = {"pop": info["pop3s"]["port"], "smtp": info["submissions"]["port"],
                "starttls": info["submissions"]["port"]}
    starttls_host = harness.free_starttls_host()
    certificates = state / f"fault_relay_{os.getpid()}"
    certificates.mkdir()
    for name in ("ca.pem", "ca.key"):
        (certificates / name).symlink_to(state / name)
    harness.make_server_certificate(certificates, starttls_host)
    server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server_context.load_cert_chain(certificates / "server.pem", certificates / "server.key")
    client_context = ssl.create_default_context(cafile=info["ca_file"])
    faults = Faults()

    def handler(listener):
        async def handle(reader, writer):
            fault = faults.take(listener)
            try:
                up = await asyncio.open_connection("localhost", upstream[listener],
                                                   ssl=client_context, limit=LINE_LIMIT)
            except OSError:
                writer.close()
                return
            await Session(faults, listener, fault, (reader, writer), up, server_context).run()
        return handle

    servers = {
        "pop3s": await asyncio.start_server(handler("pop"), "127.0.0.1", 0, ssl=server_context,
                                            limit=LINE_LIMIT),
        "smtps": await asyncio.start_server(handler("smtp"), "127.0.0.1", 0, ssl=server_context,
                                            limit=LINE_LIMIT),
        "starttls": await asyncio.start_server(handler("starttls"), starttls_host,
                                               harness.STARTTLS_PORT, limit=LINE_LIMIT,
                                               reuse_address=True),
    }
    ready = {name: server.sockets[0].getsockname()[1] for name, server in servers.items()}
    ready["starttls_host"] = starttls_host
    del ready["starttls"]
    print(json.dumps(ready), flush=True)
    await control(faults)


async def control(faults):
    loop = asyncio.get_running_loop()
    commands = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(commands), sys.stdin)
    while line := await commands.readline():
        words = line.decode().split()
        if words[:1] == ["arm"] and len(words) == 4:
            faults.armed[words[1]] = (words[2], words[3])
            answer = "ok"
        elif words[:1] == ["random"] and len(words) == 3:
            faults.rng, faults.rate = random.Random(int(words[1])), float(words[2])
            answer = "ok"
        elif words == ["fired"]:
            answer, faults.fired = json.dumps(faults.fired), []
        else:
            answer = "error: unknown command"
        print(answer, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--state", required=True, type=Path)
    asyncio.run(serve(parser.parse_args().state.resolve()))


if __name__ == "__main__":
    main()
