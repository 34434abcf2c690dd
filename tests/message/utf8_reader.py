"""Reads mail messages with Python's email package (its modern policy) and prints what a user sees.

For each file named on the command line: the subject, the display names and addresses of From, To
and Cc, whether Date and Message-ID are there (and Date parsed), the text of the body, and each
attachment's file name, content type and data in hexadecimal; one JSON object keyed by file name.
The addresses are read twice: by the modern header classes ("from", "to", "cc"), whose phrase
parser puts a blank between two adjacent encoded words of a display name, and by decode_header
and getaddresses on the raw values ("from_words", ...), which join them as RFC 2047 says.
"""

import email.header
import email.parser
import email.policy
import email.utils
import json
import sys


def addresses(message, name):
    header = message[name]
    if header is None:
        return []
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def addresses_by_words(message, name):
    values = message.get_all(name) or []
    decoded = [str(email.header.make_header(email.header.decode_header(str(v)))) for v in values]
    return [list(pair) for pair in email.utils.getaddresses(decoded)]


def describe(message, raw):
    body = message.get_body(preferencelist=("plain", "html"))
    attachments = []
    for part in message.iter_attachments():
        attachments.append({
            "filename": part.get_filename(),
            "type": part.get_content_type(),
            "data": part.get_payload(decode=True).hex(),
        })
    date = message["Date"]
    return {
        "subject": str(message["Subject"]) if message["Subject"] is not None else None,
        "from": addresses(message, "From"),
        "to": addresses(message, "To"),
        "cc": addresses(message, "Cc"),
        "from_words": addresses_by_words(raw, "From"),
        "to_words": addresses_by_words(raw, "To"),
        "cc_words": addresses_by_words(raw, "Cc"),
        "date": email.utils.parsedate_to_datetime(str(date)).isoformat() if date else None,
        "message_id": str(message["Message-ID"]) if message["Message-ID"] else None,
        "body": body.get_content() if body is not None else None,
        "body_charset": body.get_content_charset() if body is not None else None,
        "attachments": attachments,
        "defects": [type(d).__name__ for part in message.walk() for d in part.defects],
    }


def main():
    seen = {}
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        message = email.parser.BytesParser(policy=email.policy.default).parsebytes(data)
        raw = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(data)
        seen[path] = describe(message, raw)
    json.dump(seen, sys.stdout)


main()
