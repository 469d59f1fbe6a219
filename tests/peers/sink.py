"""The SMTP server behind the provider's submission server: stores every relayed message.

    /usr/bin/python3 sink.py SINK_DIR

Listens on a free port of 127.0.0.1; once it listens it writes one JSON line {"port": P} to the
file descriptor named by the environment variable READY_FD and closes it. Each message becomes
SINK_DIR/N.eml (the data exactly as received, dot-stuffing removed) and then SINK_DIR/N.json
({"mail_from", "rcpt_tos"}); readers take N.json as the sign that N is complete. A recipient whose
local part begins with "reject" is refused, so that tests can see a provider refusal.
"""

import asyncio
import json
import os
import sys
from pathlib import Path

from aiosmtpd.smtp import SMTP


class SinkHandler:
    def __init__(self, sink_dir):
        self.sink_dir = Path(sink_dir)
        self.count = 0

    # Without ENHANCEDSTATUSCODES from the relay target, the submission server prefixes codes of
    # its own and the refusals that reach the client carry two.
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-ENHANCEDSTATUSCODES", responses[-1]]

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.partition("@")[0].lower().startswith("reject"):
            return "550 5.1.1 The email account that you tried to reach does not exist"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = self.sink_dir / str(self.count)
        write_atomic(stem.with_suffix(".eml"), envelope.original_content)
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos}
        write_atomic(stem.with_suffix(".json"), json.dumps(meta).encode())
        return f"250 2.0.0 Ok: queued as {self.count}"


def write_atomic(path, data):
    tmp = path.with_suffix(path.suffix + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


async def serve(sink_dir):
    handler = SinkHandler(sink_dir)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="sink.example.test", decode_data=False),
        host="127.0.0.1", port=0)
    port = server.sockets[0].getsockname()[1]
    ready_fd = int(os.environ["READY_FD"])
    os.write(ready_fd, json.dumps({"port": port}).encode() + b"\n")
    os.close(ready_fd)
    await server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: sink.py SINK_DIR")
    asyncio.run(serve(sys.argv[1]))
