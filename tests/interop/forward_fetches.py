# Many fetches at once of one file from a loopback web server, through an OpenSSH forward of the server under test:
# "D" (ssh -D, curl asking the way by SOCKS) or "L" (ssh -L). For each round prints how many fetches came back byte
# for byte, and what curl said and the first wrong fetch looked like when not all did.
#
#   python3 forward_fetches.py PORT USER KEY MODE FETCHES ROUNDS FOLDER

import http.server
import os
import random
import socket
import subprocess
import sys
import threading
import time

port, user, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
fetches, rounds, folder = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]

# Random bytes: a block swapped or lost anywhere shows.
blob = random.Random(83).randbytes(2 << 20)
www = os.path.join(folder, 'www-' + mode)
os.makedirs(www, exist_ok=True)
with open(os.path.join(www, 'blob'), 'wb') as f:
    f.write(blob)


class WebServer(http.server.ThreadingHTTPServer):
    # Every fetch connects at once.
    request_queue_size = 1024
    daemon_threads = True


class Files(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *arguments, **named):
        super().__init__(*arguments, directory=www, **named)

    def log_message(self, *arguments):
        pass


web = WebServer(('127.0.0.1', 0), Files)
threading.Thread(target=web.serve_forever, daemon=True).start()
web_port = web.server_address[1]

probe = socket.socket()
probe.bind(('127.0.0.1', 0))
local = probe.getsockname()[1]
probe.close()
forward = ['-D', '127.0.0.1:%d' % local] if mode == 'D' else ['-L', '127.0.0.1:%d:127.0.0.1:%d' % (local, web_port)]
ssh = subprocess.Popen(['ssh', '-F', '/dev/null', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'StrictHostKeyChecking=no',
                        '-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes', '-o', 'LogLevel=ERROR', '-o',
                        'ExitOnForwardFailure=yes', '-i', key, '-p', str(port), '-N'] + forward + [user + '@127.0.0.1'],
                       stdin=subprocess.DEVNULL)
# ssh listens once it is logged on.
deadline = time.time() + 60
while True:
    try:
        socket.create_connection(('127.0.0.1', local), 1).close()
        break
    except OSError:
        if ssh.poll() is not None or time.time() > deadline:
            print('ssh ended before its forward listened: %s' % ssh.poll(), flush=True)
            sys.exit(1)
        time.sleep(0.05)


def shape(data):
    if len(data) != len(blob):
        return 'length %d' % len(data)
    first = next(i for i in range(0, len(data), 4096) if data[i:i + 4096] != blob[i:i + 4096])
    return 'same length, different from %d' % first


url = 'http://127.0.0.1:%d/blob' % (web_port if mode == 'D' else local)
for round in range(1, rounds + 1):
    command = ['curl', '-sS', '--no-progress-meter', '--parallel', '--parallel-immediate', '--parallel-max', str(fetches), '--max-time', '120']
    if mode == 'D':
        command += ['--socks5-hostname', '127.0.0.1:%d' % local]
    outputs = [os.path.join(folder, 'fetch-%s-%d' % (mode, i)) for i in range(fetches)]
    for output in outputs:
        command += ['-o', output, url]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    whole, wrong = 0, []
    for output in outputs:
        data = open(output, 'rb').read() if os.path.exists(output) else b''
        if data == blob:
            whole += 1
        else:
            wrong.append(shape(data))
        if os.path.exists(output):
            os.remove(output)
    line = 'round %d: %d of %d whole' % (round, whole, fetches)
    if run.returncode != 0 or wrong:
        line += ' (curl %d: %s; first wrong: %s)' % (run.returncode, run.stdout.strip()[:400], wrong[:1])
    print(line, flush=True)

ssh.terminate()
ssh.wait()
