"""Reads mail messages as another program would, with Python's own email package.

For each file named on the command line it prints, in one JSON object keyed by the file name, every
part of the message (the message itself first) with its header names and unfolded values, the
parameters of its Content-Type and Content-Disposition, and its file name.
"""

import email.parser
import email.policy
import json
import re
import sys


def unfold(value):
    return re.sub(r"\r\n(?=[ \t])|\n(?=[ \t])|\r(?=[ \t])", "", str(value)).rstrip("\r\n")


def params(part, header):
    return [[name, value] for name, value in (part.get_params(header=header) or [])]


def describe(part):
    return {
        "headers": [[name, unfold(value)] for name, value in part.items()],
        "type_params": params(part, "content-type"),
        "disposition_params": params(part, "content-disposition"),
        "filename": part.get_filename(),
    }


def main():
    seen = {}
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            message = email.parser.BytesParser(policy=email.policy.compat32).parse(f)
        seen[path] = [describe(part) for part in message.walk()]
    json.dump(seen, sys.stdout)


main()
