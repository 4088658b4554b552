# Connections that exchange keys for real (paramiko) from many loopback addresses, for the flood tests:
#   sit PORT FIRST COUNT READY GO [USER]
#       COUNT connections, one from each of COUNT addresses from FIRST up, each asking for the user-authentication
#       service and then sending nothing. Once each has been granted the service or been closed, prints
#       "sitting N" (those still open) and makes the file READY; ends them all once the file GO exists.
#       With USER each also tries "none" for USER and sits once it is answered; the first, made before the others,
#       tries it again every 10 seconds, as a client whose user answers its prompts does, and at the end
#       "answering open" or "answering closed" says whether the server had closed it.
#   guess PORT FIRST ADDRESSES COUNT USER SECONDS READY GO [METHOD]
#       COUNT connections spread over ADDRESSES addresses from FIRST up, each sending a wrong password for USER
#       every SECONDS seconds, and connecting again when the server closes it. Once every connection has had a
#       wrong password answered (or been closed waiting), makes the file READY; once the file GO exists, prints
#       "answered N refused R earliest S" (wrong passwords answered with a failure, connections that failed
#       otherwise, and the shortest time in which a failure came) and ends. METHOD is "password" (the default),
#       or "keyboard-interactive", whose every prompt is answered with the wrong password.
# FIRST numbers the first address: address N is 127.1.X.Y with X = N / 250 and Y = N % 250 + 1, so that none is a
# network's first or last.
import os, resource, socket, sys, threading, time
import paramiko
from paramiko.common import cMSG_SERVICE_REQUEST, cMSG_USERAUTH_REQUEST, MSG_SERVICE_ACCEPT

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
threading.stack_size(256 * 1024)


def address(first, i):
    n = first + i
    return "127.1.%d.%d" % (n // 250, n % 250 + 1)


class Sitting(paramiko.Transport):
    """A transport that asks for the user-authentication service and notes the grant, asking nothing further."""
    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_SERVICE_ACCEPT] = lambda self, m: self.granted.set()

    def __init__(self, sock):
        super().__init__(sock)
        self.granted = threading.Event()


def connect(source, port, kind=paramiko.Transport):
    sock = socket.create_connection(("127.0.0.1", port), 60, source_address=(source, 0))
    t = kind(sock)
    t.banner_timeout = t.auth_timeout = 60
    t.start_client(timeout=60)
    return t


def wait_for(path):
    while not os.path.exists(path):
        time.sleep(0.1)


def try_none(t, user):
    """Asks for the service and tries "none"; returns once the server has answered."""
    try:
        t.auth_none(user)
    except paramiko.BadAuthenticationType:
        pass


def keep_answering(t, user, stop):
    """Tries "none" again every 10 seconds until stop is set or the connection ends."""
    while not stop.wait(10) and t.is_active():
        m = paramiko.Message()
        m.add_byte(cMSG_USERAUTH_REQUEST)
        m.add_string(user)
        m.add_string("ssh-connection")
        m.add_string("none")
        t._send_message(m)


def sit(port, first, count, ready, go, user=None):
    transports = [None] * count

    def one(i):
        try:
            if user is not None:
                transports[i] = connect(address(first, i), port)
                try_none(transports[i], user)
                return
            t = connect(address(first, i), port, Sitting)
            transports[i] = t
            m = paramiko.Message()
            m.add_byte(cMSG_SERVICE_REQUEST)
            m.add_string("ssh-userauth")
            t._send_message(m)
            while t.is_active() and not t.granted.wait(0.2):
                pass
        except Exception:
            pass

    stop, answering = threading.Event(), None
    if user is not None:
        one(0)
        if transports[0] is not None:
            answering = threading.Thread(target=keep_answering, args=(transports[0], user, stop))
            answering.start()

    # A few at a time, as a client with a pool of workers would.
    pending = list(range(1 if user is not None else 0, count))
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                i = pending.pop(0)
            one(i)

    workers = [threading.Thread(target=worker) for _ in range(16)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print("sitting", sum(1 for t in transports if t is not None and t.is_active()), flush=True)
    open(ready, "w").close()
    wait_for(go)
    if answering is not None:
        stop.set()
        answering.join()
        print("answering", "open" if transports[0].is_active() else "closed", flush=True)
    for t in transports:
        if t is not None:
            t.close()


def guess(port, first, addresses, count, user, seconds, ready, go, method):
    def wrong(t):
        if method == "password":
            t.auth_password(user, "not-the-password")
        else:
            t.auth_interactive(user, lambda title, instructions, prompts: ["not-the-password"] * len(prompts))

    stop = threading.Event()
    counts = {"answered": 0, "refused": 0, "earliest": None}
    answered = [False] * count
    lock = threading.Lock()

    def one(i):
        source = address(first, i % addresses)
        # Spread over the interval, so that the wrong passwords come at a steady rate.
        stop.wait(seconds * i / count)
        t = None
        while not stop.is_set():
            try:
                if t is None or not t.is_active():
                    if t is not None:
                        t.close()
                    t = connect(source, port)
                start = time.monotonic()
                try:
                    wrong(t)
                except paramiko.AuthenticationException:
                    # paramiko says the same of a connection closed while it waits: only a failure counts.
                    took = time.monotonic() - start
                    with lock:
                        if t.is_active():
                            counts["answered"] += 1
                            if counts["earliest"] is None or took < counts["earliest"]:
                                counts["earliest"] = took
                        answered[i] = True
                stop.wait(max(0, seconds - (time.monotonic() - start)))
            except Exception:
                with lock:
                    counts["refused"] += 1
                if t is not None:
                    t.close()
                t = None
                stop.wait(0.5)
        if t is not None:
            t.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    while not all(answered) and not os.path.exists(go):
        time.sleep(0.1)
    open(ready, "w").close()
    wait_for(go)
    with lock:
        print("answered %d refused %d earliest %.2f" % (counts["answered"], counts["refused"],
                                                         counts["earliest"] or 0), flush=True)
    stop.set()
    for thread in threads:
        thread.join()


kind, port = sys.argv[1], int(sys.argv[2])
if kind == "sit":
    sit(port, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], *sys.argv[7:8])
elif kind == "guess":
    guess(port, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], float(sys.argv[7]),
          sys.argv[8], sys.argv[9], sys.argv[10] if len(sys.argv) > 10 else "password")
else:
    sys.exit("unknown kind " + kind)
