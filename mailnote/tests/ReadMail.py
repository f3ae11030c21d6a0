#!/usr/bin/python3
# Reads one stored mail with Python's own email parser and prints what the
# mail tests compare, one "key<TAB>value" a line; attachments as
# "attachment<TAB>name<TAB>size<TAB>sha256" of the decoded bytes.
import email
import email.policy
import hashlib
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)

def out(key, value):
    print("%s\t%s" % (key, str(value).replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")))

sender = message["From"]
out("from-name", sender.addresses[0].display_name)
out("from-address", sender.addresses[0].addr_spec)
out("to", ",".join(a.addr_spec for a in message["To"].addresses))
out("subject", message["Subject"])
out("importance", message["Importance"])
out("type", message.get_content_type())
for part in message.iter_parts():
    if part.get_content_disposition() == "attachment":
        data = part.get_payload(decode=True) or b""
        out("attachment", "%s\t%d\t%s" % (part.get_filename(), len(data), hashlib.sha256(data).hexdigest()))
    elif part.get_content_type() == "text/plain":
        out("body", part.get_content())
