#!/usr/bin/env python3
"""Turns the tokenizer package's vocab.json (SentencePiece-style marks) into a BERT WordPiece vocab.txt."""
import json
import os
import sys

WORD_START = "\u2581"


def convert(tokens):
    out = []
    for index, token in enumerate(tokens):
        if index == 1:
            out.append("[unused0]")
        elif token.startswith("[") and token.endswith("]"):
            out.append(token)
        elif token.startswith(WORD_START):
            out.append(token[len(WORD_START):])
        else:
            out.append("##" + token)
    return out


def main(source, target):
    with open(source, encoding="utf-8") as f:
        tokens = json.load(f)
    lines = convert(tokens)
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, target)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
