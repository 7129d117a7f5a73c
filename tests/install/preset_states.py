#!/usr/bin/env python3
"""Prints each preset of a presets description (.ttl written by hearthwood-lv2-presets)
as "label<TAB>instrument path": the path is read from the plug-in state the preset
holds (the plug-in's state block in the plug-in's own base64 form: the byte count, a
dot, then six bits a character, least significant first). A preset whose state is not
such a block is printed with the path "?"."""

import re
import sys

ALPHABET = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def decode_state(text):
    size, _, chars = text.partition(".")
    if not size.isdigit() or any(c not in ALPHABET for c in chars):
        return None
    value = 0
    for i, c in enumerate(chars):
        value |= ALPHABET.index(c) << (6 * i)
    return value.to_bytes((len(chars) * 6 + 7) // 8, "little")[: int(size)]


def state_path(block):
    if block is None or b"\0" not in block:
        return "?"
    return block.split(b"\0", 1)[0].decode("utf-8", "replace")


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    for description in re.split(r"\n\s*\n", text):
        label = re.search(r'rdfs:label\s+"((?:[^"\\]|\\.)*)"', description)
        state = re.search(r':StateString>\s+"([^"]*)"', description)
        if label:
            print(f"{label.group(1)}\t{state_path(decode_state(state.group(1)) if state else None)}")


if __name__ == "__main__":
    main()
