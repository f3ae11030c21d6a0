#!/usr/bin/python3
# The FTP server of the FTP destination tests: pyftpdlib on 127.0.0.1 on a
# port the system picks (written to --port-file once it listens), one user
# over a folder, every command but PASS written to --log, the count of
# control connections to --connections. Misbehaviours on request:
#   --odd-listing  NLST adds blank lines, dots, full paths, bytes that are
#                  not UTF-8 and a very long name to the real names
#   --close-on CMD the server drops the control connection on that command
#   --echo         a refused CWD repeats its argument in the answer
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
parser.add_argument("--perm", default="elradfmwMT")
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--connections", required=True)
parser.add_argument("--odd-listing", action="store_true")
parser.add_argument("--close-on", default="")
parser.add_argument("--echo", action="store_true")
options = parser.parse_args()


def note(path, text):
    with open(path, "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text + "\n")


class Handler(FTPHandler):
    def on_connect(self):
        note(options.connections, "connect")

    def pre_process_command(self, line, cmd, arg):
        if cmd != "PASS":
            note(options.log, cmd + ("" if arg is None else " " + arg))
        if options.close_on and cmd == options.close_on:
            self.close()
            return
        if options.echo and cmd == "CWD":
            self.respond("550 Cannot enter %s." % arg)
            return
        return super().pre_process_command(line, cmd, arg)

    def ftp_NLST(self, path):
        if not options.odd_listing:
            return super().ftp_NLST(path)
        try:
            names = sorted(self.run_as_current_user(self.fs.listdir, path))
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return None
        ftp_path = self.fs.fs2ftp(path).rstrip("/")
        lines = [b"", b".", b".."]
        for name in names:
            lines.append((ftp_path + "/" + name).encode("utf-8", "surrogateescape"))
        lines.append(b"caf\xe9 latin-1")
        lines.append(b"x" * 5000)
        self.push_dtp_data(b"\r\n".join(lines) + b"\n\n", cmd="NLST")
        return path


authorizer = DummyAuthorizer()
authorizer.add_user(options.user, options.password, options.root, perm=options.perm)
Handler.authorizer = authorizer
Handler.permit_foreign_addresses = False
server = FTPServer(("127.0.0.1", 0), Handler)
port = server.socket.getsockname()[1]
with open(options.port_file + ".tmp", "w") as f:
    f.write(str(port))
os.rename(options.port_file + ".tmp", options.port_file)
sys.stdout.flush()
server.serve_forever(handle_exit=False)
