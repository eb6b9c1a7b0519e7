#!/usr/bin/python3
"""A local SMTP server for the mail sender's tests (aiosmtpd on 127.0.0.1).

Writes its port to --ready once listening, stores every received mail as
<maildir>/<n>.eml with <n>.env (MAIL FROM and RCPT TO lines), and runs until
its standard input closes.

  --tls none|starttls|implicit   --cert/--key for TLS
  --auth USER:PASSWORD           offer AUTH and accept only these credentials
  --refuse ADDRESS               answer RCPT TO for this address with 550
  --silent                       accept connections and never say anything
  --stall-data                   take the mail data and never answer it
  --high-port                    listen on a free port above 32767
  --oauth USER:TOKEN             offer only XOAUTH2 and OAUTHBEARER (or the
                                 mechanisms named by --oauth-mechanism) and
                                 accept only this bearer token

Beside each mail it writes <n>.parsed: the mail as Python's email package
reads it (one item a line, fields tab-separated and base64-encoded):
  H name value                   every header, decoded
  A header display-name address  every mailbox of an address header
  P content-type charset filename payload   every leaf part, payload decoded
  X defect                       every defect the parser found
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
parser.add_argument("--stall-data", action="store_true")
parser.add_argument("--high-port", action="store_true")
parser.add_argument("--oauth")
parser.add_argument("--oauth-mechanism", action="append", default=[])
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--port", type=int, default=0)
args = parser.parse_args()


def free_port():
    if args.port:
        return args.port
    # Below 32768: the mail sender holds the port as a 16-bit signed number.
    import random
    low, high = (32768, 60999) if args.high_port else (20000, 32000)
    for _ in range(200):
        port = random.randrange(low, high)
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

import base64
import email
import email.header
import email.policy
import email.utils
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

counter = [0]
lock = threading.Lock()


def b64(text):
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    return base64.b64encode(text).decode()


def parsed_view(raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    lines = []
    defects = list(message.defects)
    for name, value in message.items():
        lines.append(["H", name.lower(), str(value)])
        defects += getattr(value, "defects", [])
    # Mailboxes through email.utils and email.header: the newer parser puts a
    # blank between adjacent encoded words of a name, which RFC 2047 6.2 drops.
    for name, value in message.raw_items():
        if name.lower() in ("from", "sender", "reply-to", "to", "cc"):
            unfolded = value.replace("\r\n", "").replace("\n", "")
            for display, address in email.utils.getaddresses([unfolded]):
                decoded = str(email.header.make_header(email.header.decode_header(display)))
                lines.append(["A", name.lower(), decoded, address])
    for part in message.walk():
        if part.is_multipart():
            continue
        defects += part.defects
        lines.append(["P", part.get_content_type(), part.get_content_charset() or "",
                      part.get_filename() or "", part.get_payload(decode=True) or b""])
    for defect in defects:
        lines.append(["X", type(defect).__name__ + ": " + str(defect)])
    return "".join("\t".join([line[0]] + [b64(f) for f in line[1:]]) + "\n"
                   for line in lines)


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
        with open(base + ".parsed", "w") as f:
            f.write(parsed_view(envelope.original_content))
        os.rename(base + ".env.tmp", base + ".env")
        if args.stall_data:
            await asyncio.sleep(3600)
        return "250 Message accepted for delivery"

    # SASL bearer-token mechanisms (RFC 7628 and XOAUTH2), only with --oauth.
    # A refused token ends in 535.
    async def check_bearer(self, server, args, mechanism):
        if len(args) > 1:
            data = base64.b64decode(args[1])
        else:
            data = await server.challenge_auth("")
            if not isinstance(data, bytes):
                return AuthResult(success=False, handled=True)
        fields = data.split(b"\x01")
        user = token = None
        for field in fields:
            if field.startswith(b"user="):
                user = field[5:]
            if field.startswith(b"auth=Bearer "):
                token = field[12:]
            if mechanism == "OAUTHBEARER" and field.startswith(b"n,"):
                for attribute in field.split(b","):
                    if attribute.startswith(b"a="):
                        user = attribute[2:]
        want_user, _, want_token = args_oauth()
        if user == want_user.encode() and token == want_token.encode():
            with open(os.path.join(args_maildir(), "auth.log"), "a") as f:
                f.write(mechanism + "\n")
            return AuthResult(success=True, auth_data=user)
        if mechanism == "OAUTHBEARER":
            # RFC 7628 3.2.3: the error first, the client acknowledges it.
            await server.challenge_auth('{"status":"invalid_token"}')
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        return await self.check_bearer(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self.check_bearer(server, args, "OAUTHBEARER")


def args_oauth():
    return args.oauth.partition(":")


def args_maildir():
    return args.maildir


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
if args.oauth:
    offered = args.oauth_mechanism or ["XOAUTH2", "OAUTHBEARER"]
    kwargs.update(auth_require_tls=False,
                  auth_exclude_mechanism=[m for m in ["PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"]
                                          if m not in offered])
else:
    kwargs.update(auth_exclude_mechanism=["XOAUTH2", "OAUTHBEARER"])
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
