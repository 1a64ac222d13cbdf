#!/usr/bin/python3
"""How python3-dnspython reads DNS messages, for the strict codec's differential test.

Arguments: message files. Prints one line per file, in order:
  ok <id> <flags> <questions> <answer records> <first question name, lowered, or ->
  refused <exception type>
"""

import sys

import dns.message


def verdict(path):
    with open(path, "rb") as f:
        wire = f.read()
    try:
        message = dns.message.from_wire(wire)
    except Exception as error:  # every refusal, whatever its kind
        return "refused " + type(error).__name__
    answers = sum(len(rrset) for rrset in message.answer)
    name = message.question[0].name.to_text().lower() if message.question else "-"
    return "ok %d %d %d %d %s" % (message.id, message.flags, len(message.question), answers, name)


for path in sys.argv[1:]:
    print(verdict(path))
