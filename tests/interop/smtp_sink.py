#!/usr/bin/python3
"""An SMTP server for the mail tests: keeps every message it receives as a file in a folder.

smtp_sink.py MODE HOST PORT FOLDER [--cert PEM --key KEY] [--auth USER:PASSWORD]
MODE: plain (AUTH allowed without TLS), starttls (STARTTLS required before AUTH and MAIL), tls (TLS from the
start), mute (accepts connections and never answers). PORT 0 picks one. Prints "READY <port>" when listening and
runs until its standard input closes.
"""
import argparse
import asyncio
import os
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Keeper:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.folder, "message-%d.eml" % self.count)
        with open(path + ".tmp", "wb") as out:
            out.write(("X-Sink-From: %s\r\n" % envelope.mail_from).encode())
            out.write(("X-Sink-To: %s\r\n" % ",".join(envelope.rcpt_tos)).encode())
            out.write(("X-Sink-Auth: %s\r\n" % (session.authenticated and "yes" or "no")).encode())
            out.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticator_for(credentials):
    user, password = credentials.split(":", 1)

    def check(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user \
                and auth_data.password.decode() == password:
            return AuthResult(success=True)
        return AuthResult(success=False, handled=False)
    return check


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["plain", "starttls", "tls", "mute"])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("folder")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth")
    args = parser.parse_args()

    if args.mode == "mute":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((args.host, args.port))
        listener.listen(8)
        held = []
        threading.Thread(target=lambda: [held.append(listener.accept()) for _ in iter(int, 1)],
                         daemon=True).start()
        print("READY %d" % listener.getsockname()[1], flush=True)
        sys.stdin.read()
        os._exit(0)

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    port = args.port
    if port == 0:
        probe = socket.socket()
        probe.bind((args.host, 0))
        port = probe.getsockname()[1]
        probe.close()
    options = dict(hostname=args.host, port=port, ready_timeout=10)
    if args.auth:
        options["authenticator"] = authenticator_for(args.auth)
        # With TLS from the start the server does not see its own TLS: only STARTTLS needs the check.
        options["auth_require_tls"] = args.mode == "starttls"
    if args.mode == "starttls":
        options["tls_context"] = context
        options["require_starttls"] = True
    elif args.mode == "tls":
        options["ssl_context"] = context
    controller = Controller(Keeper(args.folder), **options)
    controller.start()
    print("READY %d" % port, flush=True)
    sys.stdin.read()
    # Connections a client left open must not hold the test: the process ends with them.
    os._exit(0)


if __name__ == "__main__":
    main()
