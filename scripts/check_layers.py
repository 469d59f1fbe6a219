#!/usr/bin/env python3
"""Checks the engine's include direction: each folder of src/vaneproxy/ includes only its own
headers and those of the folders below it, so that no two folders include each other.

    scripts/check_layers.py     prints every include that goes upward; exit status 1 if any
"""
import re
import sys
from pathlib import Path

# From the bottom up: pure protocol text first, run control last.
LAYERS = ["proto", "platform", "log", "config", "net", "oauth", "session", "run"]
ENGINE = Path(__file__).resolve().parent.parent / "src" / "vaneproxy"
INCLUDE = re.compile(r'#include "vaneproxy/([^/"]+)/[^"]+"')

upward = []
for source in sorted(ENGINE.rglob("*.[ch]pp")):
    layer = source.relative_to(ENGINE).parts[0]
    if layer not in LAYERS:
        upward.append(f"{source.relative_to(ENGINE)}: folder not in the list of layers")
        continue
    for number, line in enumerate(source.read_text().splitlines(), 1):
        match = INCLUDE.search(line)
        if match and LAYERS.index(match.group(1)) > LAYERS.index(layer):
            upward.append(f"{source.relative_to(ENGINE)}:{number}: {layer} includes {match.group(1)}")
print("\n".join(upward) if upward else "includes go downward only: " + " < ".join(LAYERS))
sys.exit(1 if upward else 0)
