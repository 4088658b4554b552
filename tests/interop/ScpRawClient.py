# A raw scp peer over paramiko's "exec" channel: sends hand-written records and status bytes as a scenario asks
# and prints what came back, one "name: value" line each, for the end-to-end tests to check.
#
#   python3 ScpRawClient.py PORT USER KEY exchange COMMAND [CHUNK...]   chunks are Python byte literals, sent in
#                                                                       turn with a pause between them
#   python3 ScpRawClient.py PORT USER KEY header COMMAND                first record of a download only
#   python3 ScpRawClient.py PORT USER KEY shrink PATH SIZE              download of PATH, cut to SIZE while it runs

import ast
import os
import sys
import time

import paramiko


def show(name, value):
    print('%s: %s' % (name, value), flush=True)


def connect(port, user, key):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect('127.0.0.1', port=port, username=user, key_filename=key, allow_agent=False,
                   look_for_keys=False)
    return client


def read_to_close(channel, limit=20):
    received = b''
    channel.settimeout(limit)
    try:
        while True:
            chunk = channel.recv(1 << 20)
            if not chunk:
                break
            received += chunk
    except Exception:
        show('timed-out', 1)
    return received


def read_line(channel):
    line = b''
    while not line.endswith(b'\n'):
        chunk = channel.recv(1)
        if not chunk:
            break
        line += chunk
    return line


def connection_kept(client):
    try:
        channel = client.get_transport().open_session()
        channel.exec_command('scp -t .')
        channel.settimeout(10)
        return int(channel.recv(1) == b'\0')
    except Exception:
        return 0


def main():
    port, user, key, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    client = connect(port, user, key)
    channel = client.get_transport().open_session()
    if scenario == 'exchange':
        channel.exec_command(sys.argv[5])
        for literal in sys.argv[6:]:
            time.sleep(0.3)
            try:
                channel.sendall(ast.literal_eval(literal))
            except OSError:
                show('send-refused', 1)
        show('received', repr(read_to_close(channel)))
        show('exit', channel.recv_exit_status())
        show('connection-kept', connection_kept(client))
    elif scenario == 'header':
        channel.exec_command(sys.argv[5])
        channel.sendall(b'\0')
        show('header', repr(read_line(channel)))
    elif scenario == 'shrink':
        path, size = sys.argv[5], int(sys.argv[6])
        length = os.path.getsize(path)
        channel.exec_command('scp -f ' + os.path.basename(path))
        channel.sendall(b'\0')
        header = read_line(channel)
        show('header', repr(header))
        channel.sendall(b'\0')
        # The server stops at the channel's window, which is not refilled until the test reads.
        time.sleep(1)
        os.truncate(path, size)
        received = b''
        channel.settimeout(20)
        while len(received) < length + 1:
            chunk = channel.recv(1 << 20)
            if not chunk:
                break
            received += chunk
        data, answer = received[:length], received[length:]
        show('data-length', len(data))
        show('tail-zeros', len(data) - len(data.rstrip(b'\0')) > length // 2)
        channel.sendall(b'\0')
        answer += read_to_close(channel)
        show('answer', repr(answer))
        show('exit', channel.recv_exit_status())
    client.close()


main()
