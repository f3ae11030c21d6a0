#!/usr/bin/python3
# A hostile FTP server for the client's tests: it listens on 127.0.0.1 on a
# port the system picks (written to --port-file once it listens) and
# answers every control connection in one of these ways (--mode):
#   endless-line    the greeting line never ends
#   slow-drip       the greeting comes a byte at a time and never ends
#   wrong-codes     the login succeeds, every later command is answered
#                   with a code no FTP server gives (999)
#   huge-listing    a folder listing (MLSD, LIST, NLST) of more than 17 MB
#                   of well-formed lines; no file is served
#   pasv-elsewhere  EPSV is refused and PASV names 127.0.0.2, where a
#                   listener writes "FOREIGN CONNECT" to --log if anyone
#                   comes (the server itself takes no data connection)
# Every command (not PASS) is written to --log.
import argparse
import socket
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--mode", required=True,
                    choices=["endless-line", "slow-drip", "wrong-codes", "huge-listing", "pasv-elsewhere"])
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
options = parser.parse_args()

log_lock = threading.Lock()


def note(text):
    with log_lock:
        with open(options.log, "a", encoding="utf-8", errors="replace") as f:
            f.write(text + "\n")


def listener(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    s.listen(4)
    return s


def foreign_watch(s):
    while True:
        try:
            c, _ = s.accept()
        except OSError:
            return
        note("FOREIGN CONNECT")
        try:
            c.sendall(b"type=file;size=1; stolen\r\n")
        finally:
            c.close()


def send(c, text):
    c.sendall(text.encode() + b"\r\n")


def listing(c):
    line = b"type=file;size=1;modify=20240102030405; f%07d\r\n"
    sent = 0
    i = 0
    while sent < 17 * 1024 * 1024:
        chunk = b"".join(line % (i + k) for k in range(2000))
        i += 2000
        c.sendall(chunk)
        sent += len(chunk)


def serve(c):
    f = c.makefile("rb")
    try:
        if options.mode == "endless-line":
            c.sendall(b"220-")
            while True:
                c.sendall(b"x" * 65536)
                time.sleep(0.01)
        if options.mode == "slow-drip":
            c.sendall(b"220-")
            while True:
                c.sendall(b"x")
                time.sleep(0.05)
        send(c, "220 Hostile server ready.")
        data = None
        logged_in = False
        while True:
            raw = f.readline(4096)
            if not raw:
                return
            line = raw.decode("utf-8", "replace").strip()
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd != "PASS":
                note(line)
            if cmd == "USER":
                send(c, "331 Password required.")
                continue
            if cmd == "PASS":
                logged_in = True
                send(c, "230 Logged in.")
                continue
            if cmd == "QUIT":
                send(c, "221 Bye.")
                return
            if not logged_in:
                send(c, "530 Log in first.")
                continue
            if options.mode == "wrong-codes":
                send(c, "999 Nothing an FTP server answers.")
                continue
            if cmd == "PWD":
                send(c, '257 "/" is the current folder.')
            elif cmd in ("TYPE", "CWD", "OPTS", "MODE", "STRU"):
                send(c, "200 OK.")
            elif cmd == "SIZE":
                send(c, "213 1")
            elif cmd == "EPSV" and options.mode == "huge-listing":
                data = listener("127.0.0.1")
                send(c, "229 Entering Extended Passive Mode (|||%d|)" % data.getsockname()[1])
            elif cmd == "PASV" and options.mode == "pasv-elsewhere":
                elsewhere = listener("127.0.0.2")
                threading.Thread(target=foreign_watch, args=(elsewhere,), daemon=True).start()
                port = elsewhere.getsockname()[1]
                send(c, "227 Entering Passive Mode (127,0,0,2,%d,%d)." % (port >> 8, port & 0xFF))
            elif cmd in ("MLSD", "LIST", "NLST") and data is not None:
                send(c, "150 Here it comes.")
                d, _ = data.accept()
                try:
                    listing(d)
                except OSError:
                    pass
                d.close()
                data.close()
                data = None
                send(c, "226 Done.")
            else:
                send(c, "500 Not understood.")
    except OSError:
        pass
    finally:
        c.close()


def main():
    s = listener("127.0.0.1")
    with open(options.port_file + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    import os
    os.rename(options.port_file + ".tmp", options.port_file)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
