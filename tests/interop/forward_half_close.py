# A forwarded stream that one end closes for sending keeps the other direction, through an OpenSSH forward of the
# server under test:
#  "L" (ssh -L): the target, behind the server, sends a greeting and ends its sending; the client's program reads
#     to the end, then sends its text and ends; the target must receive the whole text.
#  "R" (ssh -R): a program at the server's forwarded port sends a request and ends its sending; the target, behind
#     the client, reads to the end and only then answers; the program must receive the whole answer.
# Prints "MODE: whole" or what arrived instead.
#
#   python3 forward_half_close.py PORT USER KEY MODE

import socket
import subprocess
import sys
import threading
import time

port, user, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
greeting = b'greeting from the target\n'
text = b''.join(b'line %d sent after the other end stopped sending\n' % i for i in range(4000))


def free_port():
    probe = socket.socket()
    probe.bind(('127.0.0.1', 0))
    number = probe.getsockname()[1]
    probe.close()
    return number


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

local = free_port()
if mode == 'L':
    forward = ['-L', '127.0.0.1:%d:127.0.0.1:%d' % (local, target.getsockname()[1])]
else:
    forward = ['-R', '127.0.0.1:%d:127.0.0.1:%d' % (local, target.getsockname()[1])]
ssh = subprocess.Popen(['ssh', '-F', '/dev/null', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'StrictHostKeyChecking=no',
                        '-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes', '-o', 'LogLevel=ERROR', '-o',
                        'ExitOnForwardFailure=yes', '-i', key, '-p', str(port), '-N'] + forward + [user + '@127.0.0.1'],
                       stdin=subprocess.DEVNULL)


def listening(number):
    # A trial connection would be forwarded too; the system's table of sockets shows the listener without one.
    with open('/proc/net/tcp') as table:
        return any(fields[1].endswith(':%04X' % number) and fields[3] == '0A'
                   for fields in (line.split() for line in list(table)[1:]))


# The forward listens once ssh is logged on (for -R, once the server bound the port).
deadline = time.time() + 60
while not listening(local):
    if ssh.poll() is not None or time.time() > deadline:
        print('%s: ssh ended before its forward listened: %s' % (mode, ssh.poll()), flush=True)
        sys.exit(1)
    time.sleep(0.05)

program = socket.create_connection(('127.0.0.1', local), 10)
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
