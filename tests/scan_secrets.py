#!/usr/bin/env python3
"""Fails when a secret that the tests use appears in a test run's output.

    scan_secrets.py --secrets LIST [--secrets LIST ...] PATH...

Each LIST holds one secret a line ('#' starts a comment). Each PATH is a file or a folder searched
through. A secret counts as found as it is and in Base64 at any byte offset, as in a SASL line.
The owner-only token and settings files are where secrets belong and are skipped. A finding is
shown as file:line with the secret masked; the exit status is then 1.
"""
import argparse
import base64
import os
import re
import sys
from pathlib import Path

OWNER_ONLY_FILES = ("token-*.json", "mailvane_ini.json")
# Shorter strings turn up by chance in Base64 and binary files.
MIN_SECRET_LENGTH = 6
MIN_BASE64_FORM_LENGTH = 12
# The bytes that the secrets and their Base64 forms are made of, in runs long enough to hold one.
SECRET_BYTES = re.compile(rb"[A-Za-z0-9._~+/=-]{%d,}" % MIN_SECRET_LENGTH)


def read_secrets(lists):
    secrets = set()
    for path in lists:
        if not os.path.exists(path):
            continue
        for line in Path(path).read_text(encoding="utf-8").splitlines():
            line = line.strip()
            if line and not line.startswith("#") and len(line) >= MIN_SECRET_LENGTH:
                secrets.add(line)
    return secrets


def forms(secret):
    """The secret as bytes and the parts of its Base64 encodings that do not depend on the
    bytes around it, for each of the three offsets that it can start at."""
    raw = secret.encode()
    yield raw
    for offset in range(3):
        encoded = base64.b64encode(b"\0" * offset + raw)
        # The groups of three bytes that hold only bytes of the secret.
        first_group = -(-offset // 3)
        end_group = (offset + len(raw)) // 3
        core = encoded[first_group * 4:end_group * 4]
        if len(core) >= MIN_BASE64_FORM_LENGTH:
            yield core


def masked(secret):
    return secret[:2] + "*" * (len(secret) - 2)


def files_under(paths):
    for path in map(Path, paths):
        candidates = path.rglob("*") if path.is_dir() else [path]
        for file in candidates:
            if file.is_file() and not any(file.match(p) for p in OWNER_ONLY_FILES):
                yield file


def scan(paths, secrets):
    # Indexed by their first bytes, so that each run of secret-like bytes is read once and not
    # once per secret: the logs of a run are tens of megabytes.
    index = {}
    others = []  # forms with bytes outside SECRET_BYTES: looked for in every line
    for secret in sorted(secrets):
        for form in forms(secret):
            if SECRET_BYTES.fullmatch(form):
                index.setdefault(form[:MIN_SECRET_LENGTH], []).append((form, secret))
            else:
                others.append((form, secret))
    clean = set()  # runs already read that hold no secret
    findings = 0
    for file in files_under(paths):
        try:
            lines = file.read_bytes().splitlines()
        except OSError:
            continue
        for number, line in enumerate(lines, 1):
            found = {secret for form, secret in others if form in line}
            for run in SECRET_BYTES.findall(line):
                if run in clean:
                    continue
                hits = {secret
                        for start in range(len(run) - MIN_SECRET_LENGTH + 1)
                        for form, secret in index.get(run[start:start + MIN_SECRET_LENGTH], ())
                        if run.startswith(form, start)}
                if hits:
                    found |= hits
                else:
                    clean.add(run)
            for secret in sorted(found):
                print(f"{file}:{number}: secret {masked(secret)} appears", file=sys.stderr)
                findings += 1
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--secrets", action="append", required=True, metavar="LIST")
    parser.add_argument("paths", nargs="+", metavar="PATH")
    options = parser.parse_args()
    secrets = read_secrets(options.secrets)
    findings = scan(options.paths, secrets)
    print(f"secret scan: {len(secrets)} secrets, {findings} found")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
