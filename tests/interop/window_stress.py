# Data through one kind of channel that the server fills by reading a socket or a pipe, to a paramiko client whose
# window is the smallest it grants and which stops reading now and then: the window opens and closes under the
# server all the while. Data goes the other way at the same time. Prints "KIND: down D up U", each "whole" when
# the bytes arrived exactly, else what came.
#
#   python3 window_stress.py PORT USER KEY KIND FOLDER
# KIND: local (direct-tcpip), remote (forwarded-tcpip), agent, session (a program's output), sftp (a download).
# On the server's side the session and agent kinds run this script again as "program KIND SIZE": it writes the
# data down (to its output, or to the agent socket), and reads what comes up.

import hashlib
import os
import queue
import random
import socket
import sys
import threading
import time

SIZE = 4 << 20
WINDOW = 32768
PACKET = 4096
# Forwards run this many streams at once, with these windows in turn: one that a read fills, and one that takes
# whole reads while the client's adjusts keep coming.
STREAMS = 8
WINDOWS = (WINDOW, 1 << 20)


def data(seed, size=SIZE):
    return random.Random(seed).randbytes(size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


# Sends the data down a socket in pieces of varied sizes, so that the server's reads of it are now short, now long;
# meanwhile takes what comes up until its end (or its size, where one is given), and gives that. The socket's end
# waits for that and for the hold: the server closes the channel at it, and paramiko may send a window adjust
# after its own close if the close comes while a read of it is still taking the last bytes.
def exchange(connection, down, seed, hold, size=None):
    def write():
        pieces = random.Random(seed)
        at = 0
        while at < len(down):
            size = pieces.choice((512, 4096, 16384, 65536))
            connection.sendall(down[at:at + size])
            at += size

    writer = threading.Thread(target=write)
    writer.start()
    received = bytearray()
    while size is None or len(received) < size:
        piece = connection.recv(65536)
        if not piece:
            break
        received += piece
    writer.join()
    hold()
    connection.close()
    return bytes(received)


# Until the client has read everything and made the file (at most a minute).
def until_made(path):
    deadline = time.time() + 60
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.01)


def program(kind, size, done):
    down = data(1, size)
    if kind == 'agent':
        connection = socket.socket(socket.AF_UNIX)
        connection.connect(os.environ['SSH_AUTH_SOCK'])
        # An agent's client never ends its half alone: the agent pipe passes no end of one direction.
        print(digest(exchange(connection, down, 0, lambda: until_made(done), size // 4)), flush=True)
        return
    # The session: the data on the output, another on the errors, and at the end the digest of the input.
    errors = data(2, size // 4)
    up = bytearray()
    reader = threading.Thread(target=lambda: up.extend(sys.stdin.buffer.read()))
    reader.start()
    writer = threading.Thread(target=lambda: (sys.stderr.buffer.write(errors), sys.stderr.buffer.flush()))
    writer.start()
    sys.stdout.buffer.write(down)
    sys.stdout.buffer.flush()
    reader.join()
    writer.join()
    sys.stdout.buffer.write(digest(up).encode())
    sys.stdout.buffer.flush()
    until_made(done)


if sys.argv[1] == 'program':
    program(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    sys.exit(0)

import paramiko  # noqa: E402  (the server's program side needs none)

port, user, key, kind, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]


# Reads as much as expected in small pieces, stopping now and then for a moment: the window closes, then opens.
def drain(read, size):
    got = bytearray()
    pieces = 0
    while len(got) < size:
        piece = read(min(8192, size - len(got)))
        if not piece:
            break
        got += piece
        pieces += 1
        if pieces % 48 == 0:
            time.sleep(0.01)
    return bytes(got)


def verdict(got, expected):
    if got == expected:
        return 'whole'
    if len(got) != len(expected):
        return 'length %d of %d' % (len(got), len(expected))
    first = next(i for i in range(len(got)) if got[i] != expected[i])
    return 'same length, different from %d' % first


def send_up(channel, up):
    channel.sendall(up)
    channel.shutdown_write()


# What the client saw, shown when a run fails.
paramiko.util.log_to_file(os.path.join(folder, 'paramiko-%s.log' % kind), level=10)
client = paramiko.SSHClient()
client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
client.connect('127.0.0.1', port=port, username=user, key_filename=key, allow_agent=False, look_for_keys=False,
               timeout=60)
transport = client.get_transport()
# Channels the server opens (forwarded-tcpip, the agent's) get this window too.
transport.default_window_size = WINDOW
transport.default_max_packet_size = PACKET
down, up = data(1), data(3, SIZE // 4)
script = os.path.abspath(__file__)
# Made once the client has read all a program sends: the program ends only then.
done = os.path.join(folder, 'read-%s' % kind)


# The far end of a forward.
def far_end(connection, result):
    result.put(exchange(connection, down, len(result.queue), drained.wait))


# Set once every forwarded stream has all its bytes.
drained = threading.Event()
drains = []


def through(channel, received):
    sender = threading.Thread(target=send_up, args=(channel, up))
    sender.start()
    got = drain(channel.recv, SIZE)
    drains.append(got)
    if len(drains) == STREAMS:
        drained.set()
    sender.join()
    result = 'down %s up %s' % (verdict(got, down), verdict(received.get(timeout=60), up))
    channel.close()
    return result


# Several forwarded streams at once, opened one after the other by the call with their windows; the first verdict
# that is not whole, else whole.
def streams(open_one, received):
    channels = [open_one(WINDOWS[i % len(WINDOWS)]) for i in range(STREAMS)]
    if None in channels:
        return 'no channel'
    verdicts = queue.Queue()

    def one(channel):
        try:
            verdicts.put(through(channel, received))
        except Exception as e:
            verdicts.put('%s: %s' % (type(e).__name__, e))

    runs = [threading.Thread(target=one, args=(channel,), daemon=True) for channel in channels]
    for run in runs:
        run.start()
    results = []
    for _ in runs:
        try:
            results.append(verdicts.get(timeout=120))
        except queue.Empty:
            results.append('a stream still running after two minutes')
    return next((r for r in results if r != 'down whole up whole'), results[0])


if kind == 'local':
    target = socket.socket()
    target.bind(('127.0.0.1', 0))
    target.listen(STREAMS)
    received = queue.Queue()

    def serve():
        for _ in range(STREAMS):
            threading.Thread(target=far_end, args=(target.accept()[0], received), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    result = streams(lambda window: transport.open_channel('direct-tcpip', target.getsockname(), ('127.0.0.1', 0),
                                                           window_size=window, max_packet_size=PACKET, timeout=60),
                     received)
elif kind == 'remote':
    bound = transport.request_port_forward('127.0.0.1', 0)
    received = queue.Queue()

    # The channel the server opens for the next connection to the forward gets the window the transport offers.
    def open_one(window):
        transport.default_window_size = window
        threading.Thread(target=lambda: far_end(socket.create_connection(('127.0.0.1', bound), 60), received),
                         daemon=True).start()
        return transport.accept(60)

    result = streams(open_one, received)
    transport.default_window_size = WINDOW
elif kind == 'agent':
    agents = queue.Queue()
    session = transport.open_session(timeout=60)
    session.request_forward_agent(agents.put)
    session.exec_command('/usr/bin/python3 %s program agent %d %s' % (script, SIZE, done))
    channel = agents.get(timeout=60)
    sender = threading.Thread(target=send_up, args=(channel, up))
    sender.start()
    got = drain(channel.recv, SIZE)
    open(done, 'w').close()
    sender.join()
    answer = session.makefile().read().decode().strip()
    result = 'down %s up %s' % (verdict(got, down), 'whole' if answer == digest(up) else 'digest %r' % answer)
elif kind == 'session':
    session = transport.open_session(window_size=WINDOW, max_packet_size=PACKET, timeout=60)
    session.exec_command('/usr/bin/python3 %s program session %d %s' % (script, SIZE, done))
    errors = queue.Queue()
    error_reader = threading.Thread(target=lambda: errors.put(drain(session.recv_stderr, SIZE // 4)))
    error_reader.start()
    sender = threading.Thread(target=send_up, args=(session, up))
    sender.start()
    got = drain(session.recv, SIZE + 64)
    error_reader.join()
    open(done, 'w').close()
    sender.join()
    stderr = errors.get()
    answer = got[SIZE:].decode(errors='replace')
    result = 'down %s errors %s up %s' % (verdict(got[:SIZE], down), verdict(stderr, data(2, SIZE // 4)),
                                          'whole' if answer == digest(up) else 'digest %r' % answer)
elif kind == 'sftp':
    channel = transport.open_session(window_size=WINDOW, max_packet_size=PACKET, timeout=60)
    channel.invoke_subsystem('sftp')
    sftp = paramiko.SFTPClient(channel)
    with sftp.open('window-stress.bin', 'wb') as f:
        f.write(down)
    with sftp.open('window-stress.bin', 'rb') as f:
        # Asks ahead for the whole file while the answers wait for the window.
        f.prefetch(SIZE)
        got = drain(f.read, SIZE)
    result = 'down %s' % verdict(got, down)
else:
    result = 'unknown kind'
print('%s: %s' % (kind, result), flush=True)
if any(word not in ('down', 'errors', 'up', 'whole') for word in result.split()):
    with open(os.path.join(folder, 'paramiko-%s.log' % kind)) as log:
        print(''.join(log.readlines()[-40:]), flush=True)
client.close()
