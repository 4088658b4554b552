# A paramiko keyboard-interactive logon that prints each prompt it is shown ("prompt <name>|<text>|<echo>") and the
# outcome; answers are given as <part of the prompt>=<answer>. When logged on it runs "id" and prints its output.
#   kbdint_logon.py <port> <user> <mode> [<prompt part>=<answer>...]
# normal: one attempt. short, huge, none: first an attempt whose INFO_RESPONSE is cut short, claims 2^32-1
# answers, or has none; then a normal attempt on the same connection. stray: after a failed attempt an
# INFO_RESPONSE that no dialogue waits for; prints whether the connection is still up.
import sys
import time

import paramiko
from paramiko.auth_handler import AuthHandler
from paramiko.common import MSG_USERAUTH_INFO_REQUEST, cMSG_USERAUTH_INFO_RESPONSE
from paramiko.message import Message

port, user, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
answers = dict(pair.split("=", 1) for pair in sys.argv[4:])


def handler(title, instructions, prompts):
    replies = []
    for text, echo in prompts:
        print("prompt %s|%s|%s" % (title, text, "echo" if echo else "noecho"), flush=True)
        replies.append(next((value for part, value in answers.items() if part in text), ""))
    return replies


def malformed_response(self, m):
    title = m.get_text()
    instructions = m.get_text()
    m.get_binary()
    handler(title, instructions, [(m.get_text(), m.get_boolean()) for _ in range(m.get_int())])
    response = Message()
    response.add_byte(cMSG_USERAUTH_INFO_RESPONSE)
    if mode == "short":
        response.add_int(1)
    elif mode == "huge":
        response.add_int(0xFFFFFFFF)
        response.add_string("x")
    else:
        response.add_int(0)
    self.transport._send_message(response)


def attempt():
    try:
        transport.auth_interactive(user, handler)
        print("ok" if transport.is_authenticated() else "not authenticated", flush=True)
    except paramiko.AuthenticationException as e:
        print(type(e).__name__, flush=True)


transport = paramiko.Transport(("127.0.0.1", port))
transport.start_client(timeout=10)
if mode in ("short", "huge", "none"):
    normal = AuthHandler._client_handler_table[MSG_USERAUTH_INFO_REQUEST]
    AuthHandler._client_handler_table[MSG_USERAUTH_INFO_REQUEST] = malformed_response
    attempt()
    AuthHandler._client_handler_table[MSG_USERAUTH_INFO_REQUEST] = normal
attempt()
if mode == "stray":
    stray = Message()
    stray.add_byte(cMSG_USERAUTH_INFO_RESPONSE)
    stray.add_int(1)
    stray.add_string("late answer")
    transport._send_message(stray)
    time.sleep(1)
    print("up" if transport.is_active() else "down")
if transport.is_authenticated():
    channel = transport.open_session()
    channel.exec_command("id")
    print("id " + channel.makefile().read().decode().strip())
transport.close()
