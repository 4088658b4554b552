#!/usr/bin/python3
"""Writes a mail request to standard output as the server sends it to mailrun.

mail_request.py SERVER PORT USER PASSWORD TLS FROM TO SUBJECT BODYFILE [--version N] [--cut N] [--pieces]
--cut N ends the request N bytes early; --pieces writes it a byte at a time, then a few bytes that follow it.
"""
import argparse
import struct
import sys
import time


def text(value):
    data = value.encode()
    return struct.pack(">I", len(data)) + data


parser = argparse.ArgumentParser()
for name in ["server", "port", "user", "password", "tls", "sender", "to", "subject", "body"]:
    parser.add_argument(name)
parser.add_argument("--version", type=int, default=1)
parser.add_argument("--cut", type=int, default=0)
parser.add_argument("--pieces", action="store_true")
args = parser.parse_args()
with open(args.body, encoding="utf-8") as source:
    body = source.read()
rest = (struct.pack(">I", args.version) + text(args.server) + struct.pack(">H", int(args.port)) + text(args.user) +
        text(args.password) + bytes([int(args.tls)]) + text(args.sender) + text(args.to) + text(args.subject) +
        text(body))
request = struct.pack(">I", len(rest)) + rest
if args.cut:
    request = request[:-args.cut]
out = sys.stdout.buffer
if args.pieces:
    for byte in request + b"more":
        out.write(bytes([byte]))
        out.flush()
        time.sleep(0.0005)
else:
    out.write(request)
out.flush()
