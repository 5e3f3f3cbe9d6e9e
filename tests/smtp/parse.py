"""Parses one captured message with Python's email package and prints its
structure as JSON: python3 parse.py FILE

{"subject", "from", "to", "cc", "bcc", "text", "html", "attachments":
[{"filename", "contentType", "sha256"}], "tree": the content types as
nested lists}"""
import email
import email.policy
import hashlib
import json
import sys


def tree(part):
    if part.is_multipart():
        return [part.get_content_type(), [tree(p) for p in part.iter_parts()]]
    return part.get_content_type()


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    out = {"subject": str(msg.get("subject", "")), "text": "", "html": "", "attachments": []}
    for name in ("from", "to", "cc", "bcc"):
        h = msg.get(name)
        out[name] = [a.addr_spec for a in h.addresses] if h is not None else []
    for part in msg.walk():
        if part.is_multipart():
            continue
        disp = part.get_content_disposition()
        if disp in ("attachment", "inline") and part.get_filename() is not None:
            data = part.get_payload(decode=True)
            out["attachments"].append({
                "filename": part.get_filename(),
                "contentType": part.get_content_type(),
                "sha256": hashlib.sha256(data).hexdigest(),
            })
        elif part.get_content_type() == "text/plain":
            out["text"] = part.get_content()
        elif part.get_content_type() == "text/html":
            out["html"] = part.get_content()
    out["tree"] = tree(msg)
    json.dump(out, sys.stdout)


main()
