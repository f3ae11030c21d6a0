#!/usr/bin/python3
# The SMTP server of the mail tests: aiosmtpd on 127.0.0.1 on a port the
# system picks (written to --port-file once it listens). Each message it
# takes is written to --mailbox as "<n>.eml" with its envelope in "<n>.env"
# (the sender, then one recipient a line). Options:
#   --cert F --key F   offer STARTTLS with that certificate (and require it)
#   --tls              speak TLS from the first byte (implicit TLS) instead
#   --user U --password P   require AUTH (PLAIN or LOGIN) with these; each
#                      attempt is written to --auth-log as "<user> ok|bad"
#   --refuse ADDRESS   answer RCPT TO of that address with 550
import argparse
import asyncio
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("--port-file", required=True)
parser.add_argument("--mailbox", required=True)
parser.add_argument("--cert", default="")
parser.add_argument("--key", default="")
parser.add_argument("--tls", action="store_true")
parser.add_argument("--user", default="")
parser.add_argument("--password", default="")
parser.add_argument("--auth-log", default="")
parser.add_argument("--refuse", default="")
options = parser.parse_args()


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if options.refuse and address.lower() == options.refuse.lower():
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(options.mailbox, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write(r + "\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    user = auth_data.login.decode("utf-8", "replace")
    good = user == options.user and auth_data.password.decode("utf-8", "replace") == options.password
    if options.auth_log:
        with open(options.auth_log, "a") as f:
            f.write("%s %s\n" % (user, "ok" if good else "bad"))
    return AuthResult(success=good, handled=False)


def context():
    if not options.cert:
        return None
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(options.cert, options.key)
    return ctx


HANDLER = Handler()  # one for every connection, so the numbers go on


def factory():
    tls = context()
    kwargs = dict(hostname="localhost", data_size_limit=64 << 20, enable_SMTPUTF8=False)
    if options.user:
        # Logins only inside TLS where the server offers it.
        kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=bool(tls and not options.tls))
    if tls and not options.tls:
        kwargs.update(tls_context=tls, require_starttls=True)
    return SMTP(HANDLER, **kwargs)


async def main():
    loop = asyncio.get_running_loop()
    tls = context() if options.tls else None
    server = await loop.create_server(factory, "127.0.0.1", 0, ssl=tls)
    port = server.sockets[0].getsockname()[1]
    with open(options.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(options.port_file + ".tmp", options.port_file)
    async with server:
        await server.serve_forever()


asyncio.run(main())
