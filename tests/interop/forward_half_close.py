# A forwarded stream that one end closes for sending keeps the other direction, through an OpenSSH forward of the
# server under test:
#  "L" (ssh -L): the target, behind the server, sends a greeting and ends its sending; the client's program reads
#     to the end, then sends its text and ends; the target must receive the whole text.
#  "R" (ssh -R): a program at the server's forwarded port sends a request and ends its sending; the target, behind
#     the client, reads to the end and only then answers; the program must receive the whole answer.
# Prints "MODE: whole" or what arrived instead.
#
#   python3 forward_half_close.py PORT USER KEY MODE

import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

port, user, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
greeting = b'greeting from the target\n'
text = b''.join(b'line %d sent after the other end stopped sending\n' % i for i in range(4000))


def read_to_end(connection):
    data = b''
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return data
        data += chunk


target = socket.socket()
target.bind(('127.0.0.1', 0))
target.listen(16)
received = []


def serve():
    while True:
        connection, _ = target.accept()
        threading.Thread(target=serve_one, args=(connection,), daemon=True).start()


def serve_one(connection):
    with connection:
        if mode == 'L':
            connection.sendall(greeting)
            connection.shutdown(socket.SHUT_WR)
            received.append(read_to_end(connection))
        else:
            request = read_to_end(connection)
            connection.sendall(b'answer to ' + request)


threading.Thread(target=serve, daemon=True).start()

# The forward's listener is made for it: a port picked beforehand could be taken by another program (a connection
# of a test running beside this one) before ssh or the server binds it. "-L" listens on a socket file, and for "-R"
# the server picks the port, which ssh tells.
folder = tempfile.mkdtemp()
if mode == 'L':
    local = os.path.join(folder, 'forward')
    forward = ['-L', '%s:127.0.0.1:%d' % (local, target.getsockname()[1])]
else:
    forward = ['-R', '127.0.0.1:0:127.0.0.1:%d' % target.getsockname()[1]]
ssh = subprocess.Popen(['ssh', '-F', '/dev/null', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'StrictHostKeyChecking=no',
                        '-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes', '-o', 'LogLevel=INFO', '-o',
                        'ExitOnForwardFailure=yes', '-i', key, '-p', str(port), '-N'] + forward + [user + '@127.0.0.1'],
                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
said = []
allocated = queue.Queue()


def hear():
    for line in ssh.stderr:
        said.append(line)
        found = re.match(r'Allocated port (\d+) ', line)
        if found:
            allocated.put(int(found.group(1)))


threading.Thread(target=hear, daemon=True).start()


def forward_connection():
    # The forward listens once ssh is logged on (for -R, once the server bound the port). A connection refused
    # before was never forwarded.
    deadline = time.time() + 60
    while ssh.poll() is None and time.time() < deadline:
        if mode == 'R':
            try:
                return socket.create_connection(('127.0.0.1', allocated.get(timeout=0.05)), 10)
            except queue.Empty:
                continue
        connection = socket.socket(socket.AF_UNIX)
        try:
            connection.connect(local)
            return connection
        except (FileNotFoundError, ConnectionRefusedError):
            connection.close()
            time.sleep(0.05)
    print('%s: ssh ended before its forward listened: %s %r' % (mode, ssh.poll(), ''.join(said)), flush=True)
    sys.exit(1)


program = forward_connection()
program.settimeout(60)
try:
    if mode == 'L':
        heard = read_to_end(program)
        program.sendall(text)
        program.shutdown(socket.SHUT_WR)
        read_to_end(program)
        deadline = time.time() + 60
        while not received and time.time() < deadline:
            time.sleep(0.01)
        got = received[0] if received else None
        if heard == greeting and got == text:
            print('L: whole')
        else:
            print('L: heard %r, the target received %s of %d bytes' %
                  (heard, 'nothing' if got is None else len(got), len(text)))
    else:
        program.sendall(text)
        program.shutdown(socket.SHUT_WR)
        answer = read_to_end(program)
        if answer == b'answer to ' + text:
            print('R: whole')
        else:
            print('R: the program received %d of %d bytes' % (len(answer), len(text) + 10))
except OSError as error:
    print('%s: %s' % (mode, error))
finally:
    program.close()
    ssh.terminate()
    ssh.wait()
    shutil.rmtree(folder, ignore_errors=True)
