# Holds every RADIUS request Identifier of the server busy: <count> keyboard-interactive logons answer the RADIUS
# prompt at once against a RADIUS server that never answers; once the server's log shows <count> requests, one more
# logon is made and its outcome printed ("prompt ..." lines and the exception's name, as kbdint_logon.py prints).
#   kbdint_many.py <port> <user> <count> <radius log>
import os
import sys
import threading
import time

import paramiko

port, user, count, log = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]


def handler(title, instructions, prompts):
    return ["any password" for _ in prompts]


def held():
    try:
        transport = paramiko.Transport(("127.0.0.1", port))
        transport.start_client(timeout=120)
        transport.auth_timeout = 600
        transport.auth_interactive(user, handler)
    except Exception:
        pass


def requests():
    with open(log) as file:
        return sum(1 for line in file if line.startswith("request "))


for _ in range(count):
    threading.Thread(target=held, daemon=True).start()
deadline = time.time() + 300
while requests() < count and time.time() < deadline:
    time.sleep(0.2)
print("held %d" % requests(), flush=True)


def shown(title, instructions, prompts):
    for text, echo in prompts:
        print("prompt %s|%s|%s" % (title, text, "echo" if echo else "noecho"), flush=True)
    return handler(title, instructions, prompts)


last = paramiko.Transport(("127.0.0.1", port))
last.start_client(timeout=120)
try:
    last.auth_interactive(user, shown)
    print("ok", flush=True)
except paramiko.AuthenticationException as e:
    print(type(e).__name__, flush=True)
os._exit(0)
