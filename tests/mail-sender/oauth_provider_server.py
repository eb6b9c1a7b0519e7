#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 that signs in with OAuth 2.0 bearer tokens the
way the large mail providers do (for the mail sender's tests).

It offers XOAUTH2 and OAUTHBEARER (or the mechanisms named by --mechanism)
beside LOGIN and PLAIN, takes the initial response on the AUTH line or after
an empty 334, and refuses a wrong token or user as Gmail does: a 334 challenge
carrying a base64 JSON error, then, once the client has answered it, a
multi-line 535. Mail is taken only after a sign-in.

Writes its port to --ready once listening and runs until its standard input
closes. In --maildir it writes:
  transcript.log   what every client sent, one line each; a SASL message as
                   "SASL <mechanism> <decoded text>" with ^A for the field
                   separator and the token as <token> (right) or <wrong token>;
                   the answer to an error challenge as "ANSWER <line>"
  auth.log         the mechanism of every sign-in that succeeded
  <n>.env, <n>.eml, <n>.parsed (empty)   every mail, as smtp_server.py does

  --user USER          the user the token belongs to (UTF-8)
  --token TOKEN        the one token accepted
  --mechanism NAME     offer this one (repeatable)
  --stall-auth         never answer AUTH
"""
import argparse
import base64
import os
import socket
import socketserver
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--ready", required=True)
parser.add_argument("--maildir", required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--token", required=True)
parser.add_argument("--mechanism", action="append", default=[])
parser.add_argument("--stall-auth", action="store_true")
parser.add_argument("--host", default="127.0.0.1")
args = parser.parse_args()

mechanisms = args.mechanism or ["XOAUTH2", "OAUTHBEARER"]
lock = threading.Lock()
counter = [0]
ERROR_JSON = b'{"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"}'


def record(name, line):
    with lock, open(os.path.join(args.maildir, name), "ab") as f:
        f.write(line + b"\n")


def shown(message, token_ok):
    text = message.replace(b"\x01", b"^A")
    marker = b"auth=Bearer "
    at = text.find(marker)
    if at >= 0:
        end = text.find(b"^A", at)
        end = len(text) if end < 0 else end
        text = text[:at + len(marker)] + (b"<token>" if token_ok else b"<wrong token>") + text[end:]
    return text


def unescape_saslname(name):
    """RFC 5801: "=2C" is ",", "=3D" is "="; any other "=" is invalid."""
    out, i = b"", 0
    while i < len(name):
        if name[i:i + 1] == b"=":
            code = name[i + 1:i + 3]
            if code == b"2C":
                out += b","
            elif code == b"3D":
                out += b"="
            else:
                return None
            i += 3
        elif name[i:i + 1] == b",":
            return None
        else:
            out += name[i:i + 1]
            i += 1
    return out


def check(mechanism, message):
    """(user, token) from a SASL message, None where it is malformed."""
    if not message.endswith(b"\x01\x01"):
        return None, None
    if mechanism == "XOAUTH2":
        fields = message[:-2].split(b"\x01")
        user = token = None
        for field in fields:
            if field.startswith(b"user="):
                user = field[5:]
            elif field.startswith(b"auth=Bearer "):
                token = field[12:]
        return user, token
    # OAUTHBEARER: gs2-header "n," [ "a=" saslname ] "," then kvpairs.
    header, sep, rest = message.partition(b"\x01")
    if not header.startswith(b"n,") or not header.endswith(b","):
        return None, None
    authzid = header[2:-1]
    user = b""
    if authzid:
        if not authzid.startswith(b"a="):
            return None, None
        user = unescape_saslname(authzid[2:])
    token = None
    for field in rest[:-2].split(b"\x01"):
        if field.startswith(b"auth=Bearer "):
            token = field[12:]
    return user, token


class Session(socketserver.StreamRequestHandler):
    def reply(self, *lines):
        for i, line in enumerate(lines):
            sep = " " if i == len(lines) - 1 else "-"
            self.wfile.write((line[:3] + sep + line[4:] + "\r\n").encode())
        self.wfile.flush()

    def read_line(self):
        line = self.rfile.readline(100000)
        if not line:
            raise EOFError
        return line.rstrip(b"\r\n")

    def handle(self):
        signed_in = False
        mail_from, rcpt, = None, []
        self.reply("220 smtp.test.example ESMTP ready - gsmtp")
        try:
            while True:
                line = self.read_line()
                verb = line.split(b" ", 1)[0].upper()
                if verb != b"AUTH":
                    record("transcript.log", line)
                if verb in (b"EHLO", b"HELO"):
                    self.reply("250 smtp.test.example at your service",
                               "250 SIZE 35882577", "250 8BITMIME",
                               "250 AUTH LOGIN PLAIN " + " ".join(mechanisms),
                               "250 ENHANCEDSTATUSCODES", "250 PIPELINING", "250 SMTPUTF8")
                elif verb == b"AUTH":
                    signed_in = self.auth(line) or signed_in
                elif verb == b"MAIL":
                    if not signed_in:
                        self.reply("530 5.7.0 Authentication Required. - gsmtp")
                        continue
                    mail_from = line[10:].split(b">")[0].lstrip(b"<").decode("utf-8", "replace")
                    rcpt = []
                    self.reply("250 2.1.0 OK - gsmtp")
                elif verb == b"RCPT":
                    rcpt.append(line[8:].split(b">")[0].lstrip(b"<").decode("utf-8", "replace"))
                    self.reply("250 2.1.5 OK - gsmtp")
                elif verb == b"DATA":
                    self.reply("354 Go ahead - gsmtp")
                    data = b""
                    while True:
                        piece = self.rfile.readline(1000000)
                        if not piece:
                            raise EOFError
                        if piece in (b".\r\n", b".\n"):
                            break
                        if piece.startswith(b"."):
                            piece = piece[1:]
                        data += piece
                    self.store(mail_from, rcpt, data)
                    self.reply("250 2.0.0 OK  1767225600 x12-20020a05 - gsmtp")
                elif verb == b"QUIT":
                    self.reply("221 2.0.0 closing connection x12-20020a05 - gsmtp")
                    return
                else:
                    self.reply("502 5.5.1 Unrecognized command. - gsmtp")
        except (EOFError, ConnectionError):
            return

    def auth(self, line):
        parts = line.split(b" ")
        mechanism = parts[1].decode(errors="replace").upper() if len(parts) > 1 else ""
        if args.stall_auth:
            record("transcript.log", b"AUTH " + mechanism.encode())
            threading.Event().wait(3600)
        if mechanism not in mechanisms:
            record("transcript.log", b"AUTH " + mechanism.encode())
            self.reply("504 5.7.4 Unrecognized authentication type. - gsmtp")
            return False
        if len(parts) > 2:
            blob = parts[2]
        else:
            record("transcript.log", b"AUTH " + mechanism.encode() + b" (no initial response)")
            self.reply("334 ")
            blob = self.read_line()
        try:
            message = base64.b64decode(blob, validate=True)
        except Exception:
            self.reply("501 5.5.2 Cannot Decode response - gsmtp")
            return False
        user, token = check(mechanism, message)
        token_ok = token == args.token.encode()
        record("transcript.log", b"SASL " + mechanism.encode() + b" " + shown(message, token_ok))
        if token_ok and user == args.user.encode("utf-8"):
            record("auth.log", mechanism.encode())
            self.reply("235 2.7.0 Accepted")
            return True
        self.reply("334 " + base64.b64encode(ERROR_JSON).decode())
        answer = self.read_line()
        record("transcript.log", b"ANSWER " + answer)
        self.reply("535 5.7.8 Username and Password not accepted. For more information, go to",
                   "535 5.7.8  https://support.google.com/mail/?p=BadCredentials x12-20020a05 - gsmtp")
        return False

    def store(self, mail_from, rcpt, data):
        with lock:
            counter[0] += 1
            n = counter[0]
        base = os.path.join(args.maildir, "%03d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(data)
        open(base + ".parsed", "w").close()
        with open(base + ".env.tmp", "w") as f:
            f.write("FROM %s\n" % mail_from)
            for r in rcpt:
                f.write("RCPT %s\n" % r)
        os.rename(base + ".env.tmp", base + ".env")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server((args.host, 0), Session)
threading.Thread(target=server.serve_forever, daemon=True).start()
tmp = args.ready + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, args.ready)
try:
    while sys.stdin.read(4096):
        pass
except Exception:
    pass
server.shutdown()
