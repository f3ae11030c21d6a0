#!/usr/bin/python3
# The FTP server of the FTP destination tests: pyftpdlib on 127.0.0.1 on a
# port the system picks (written to --port-file once it listens), one user
# over a folder, every command but PASS written to --log, the count of
# control connections to --connections. Misbehaviours on request:
#   --odd-listing  NLST adds blank lines, dots, full paths, bytes that are
#                  not UTF-8 and a very long name to the real names
#   --close-on CMD the server drops the control connection on that command
#   --echo         a refused CWD repeats its argument in the answer
#   --silent CMD   the server never answers that command
#   --silent-on TEXT      ... only when its argument holds TEXT (".QBS")
#   --late-answer S:TEXT  ... but answers TEXT after S seconds, having done
#                         nothing (a server that gave up on it)
# and faults of the data connection of an upload (each keeps on the server
# what it received, as a real server would):
#   --throttle N   the server takes at most N KiB a second
#   --throttle-send N     and sends at most N KiB a second (a download)
#   --stall-after N       after N bytes it stops reading, for ever
#   --drop-after N        after N bytes it closes the data connection (426)
#   --drop-answer CODE    ... and answers with CODE instead (452, 552: full)
#   --close-answer CODE   a complete upload is answered with CODE (452, 552)
#                         instead of 226
# A fault that fires writes "FAULT <what>" to --log.
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import ActiveDTP, FTPHandler, ThrottledDTPHandler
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
parser.add_argument("--silent", default="")
parser.add_argument("--silent-on", default="")
parser.add_argument("--late-answer", default="")
parser.add_argument("--throttle", type=int, default=0)
parser.add_argument("--throttle-send", type=int, default=0)
parser.add_argument("--stall-after", type=int, default=-1)
parser.add_argument("--drop-after", type=int, default=-1)
parser.add_argument("--close-answer", default="")
parser.add_argument("--drop-answer", default="")
options = parser.parse_args()


def note(path, text):
    with open(path, "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text + "\n")


class FaultDTPHandler(ThrottledDTPHandler):
    read_limit = options.throttle * 1024
    write_limit = options.throttle_send * 1024
    stalled = False

    def handle_read(self):
        if self.stalled:
            return
        super().handle_read()
        if not self.receive or self._closed:
            return
        received = self.tot_bytes_received
        if 0 <= options.stall_after <= received:
            self.stalled = True
            self._cancel_throttler()
            self.del_channel()
            note(options.log, "FAULT stall after %d" % received)
        elif 0 <= options.drop_after <= received:
            note(options.log, "FAULT drop after %d" % received)
            self.transfer_finished = False
            if options.drop_answer:
                answer = options.drop_answer + " Insufficient storage space; transfer aborted."
            else:
                answer = "426 Data connection dropped; transfer aborted."
            self._resp = (answer, lambda *a: None)
            self.close()

    handle_read_event = handle_read

    def handle_close(self):
        if options.close_answer and self.receive and not self._closed:
            note(options.log, "FAULT answer " + options.close_answer)
            self.transfer_finished = True
            self._resp = (options.close_answer + " Insufficient storage space; transfer aborted.",
                          lambda *a: None)
            self.close()
            return
        super().handle_close()


class HandedOverActiveDTP(ActiveDTP):
    # Once connected, the socket is the data channel's. pyftpdlib closes the
    # connector only at the next PORT or EPRT of its session, by the
    # descriptor number it kept, which by then another session's connection
    # may have been given: that connection left the loop and its client
    # waited for ever (two jobs in active mode at once). The number is
    # forgotten here, so the late close touches nothing.
    def handle_connect(self):
        super().handle_connect()
        self._fileno = None


class Handler(FTPHandler):
    def on_connect(self):
        note(options.connections, "connect")

    def pre_process_command(self, line, cmd, arg):
        if cmd != "PASS":
            note(options.log, cmd + ("" if arg is None else " " + arg))
        if options.close_on and cmd == options.close_on:
            self.close()
            return
        if options.silent and cmd == options.silent and options.silent_on in (arg or ""):
            note(options.log, "FAULT silent " + cmd)
            if options.late_answer:
                seconds, _, answer = options.late_answer.partition(":")

                def late():
                    if not self._closed:
                        note(options.log, "FAULT late answer")
                        self.respond(answer)

                self.ioloop.call_later(float(seconds), late, _errback=lambda: None)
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
Handler.dtp_handler = FaultDTPHandler
Handler.active_dtp = HandedOverActiveDTP
Handler.permit_foreign_addresses = False
server = FTPServer(("127.0.0.1", 0), Handler)
port = server.socket.getsockname()[1]
with open(options.port_file + ".tmp", "w") as f:
    f.write(str(port))
os.rename(options.port_file + ".tmp", options.port_file)
sys.stdout.flush()
server.serve_forever(handle_exit=False)
