# Keyboard-interactive logons at once from many loopback addresses: <count> connections spread over <addresses>
# addresses from 127.1.0.1 up (address N is 127.1.X.Y with X = N / 250 and Y = N % 250 + 1), each answering every
# prompt with "any password" once all have exchanged keys; prints "ok N failed M" once every logon has ended, after
# a line for each that failed otherwise than by being refused.
#   kbdint_many.py <port> <user> <addresses> <count>
import resource
import socket
import sys
import threading

import paramiko

port, user, addresses, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
threading.stack_size(256 * 1024)
outcomes = []
lock = threading.Lock()
go = threading.Barrier(count)


def logon(i):
    n = i % addresses
    source = "127.1.%d.%d" % (n // 250, n % 250 + 1)
    ok = False
    try:
        sock = socket.create_connection(("127.0.0.1", port), 120, source_address=(source, 0))
        transport = paramiko.Transport(sock)
        transport.banner_timeout = transport.auth_timeout = 120
        transport.start_client(timeout=120)
        go.wait()
        transport.auth_interactive(user, lambda title, instructions, prompts: ["any password" for _ in prompts])
        ok = transport.is_authenticated()
        transport.close()
    except paramiko.AuthenticationException:
        pass
    except Exception as e:
        # A connection that failed before the barrier lets the others go on.
        go.abort()
        print("logon", i, type(e).__name__, e, file=sys.stderr, flush=True)
    with lock:
        outcomes.append(ok)


threads = [threading.Thread(target=logon, args=(i,)) for i in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("ok %d failed %d" % (outcomes.count(True), outcomes.count(False)), flush=True)
