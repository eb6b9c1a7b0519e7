#!/usr/bin/python3
"""A local SMTP server for the mail sender's tests (aiosmtpd on 127.0.0.1).

Writes its port to --ready once listening, stores every received mail as
<maildir>/<n>.eml with <n>.env (MAIL FROM and RCPT TO lines), and runs until
its standard input closes.

  --tls none|starttls|implicit   --cert/--key for TLS
  --auth USER:PASSWORD           offer AUTH and accept only these credentials
  --refuse ADDRESS               answer RCPT TO for this address with 550
  --silent                       accept connections and never say anything
"""
import argparse
import asyncio
import os
import socket
import ssl
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--ready", required=True)
parser.add_argument("--maildir", required=True)
parser.add_argument("--tls", default="none", choices=["none", "starttls", "implicit"])
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--auth")
parser.add_argument("--refuse", action="append", default=[])
parser.add_argument("--silent", action="store_true")
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--port", type=int, default=0)
args = parser.parse_args()


def free_port():
    if args.port:
        return args.port
    # Below 32768: the mail sender holds the port as a 16-bit signed number.
    import random
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind((args.host, port))
                return port
            except OSError:
                continue
    raise SystemExit("no free port")


def announce(port):
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.ready)


def wait_for_stdin_close():
    try:
        while sys.stdin.read(4096):
            pass
    except Exception:
        pass


if args.silent:
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, free_port()))
    listener.listen(8)
    held = []

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    announce(listener.getsockname()[1])
    wait_for_stdin_close()
    sys.exit(0)

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

counter = [0]
lock = threading.Lock()


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in args.refuse:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with lock:
            counter[0] += 1
            n = counter[0]
        base = os.path.join(args.maildir, "%03d" % n)
        with open(base + ".env.tmp", "w") as f:
            f.write("FROM %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT %s\n" % rcpt)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".env.tmp", base + ".env")
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    user, _, password = args.auth.partition(":")
    ok = (getattr(auth_data, "login", None) == user.encode()
          and getattr(auth_data, "password", None) == password.encode())
    # handled=False: the server itself answers 535 on a failure.
    return AuthResult(success=ok, handled=False)


context = None
if args.tls != "none":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

kwargs = dict(hostname=args.host, port=free_port(), decode_data=False)
if args.auth:
    kwargs.update(authenticator=authenticator, auth_require_tls=(args.tls == "starttls"))
# Without --auth the server offers no AUTH at all (it is only offered over TLS).
if args.tls == "starttls":
    kwargs.update(tls_context=context, require_starttls=False)
elif args.tls == "implicit":
    kwargs.update(ssl_context=context)

controller = Controller(Handler(), **kwargs)
controller.start()
announce(controller.port)
wait_for_stdin_close()
controller.stop()
