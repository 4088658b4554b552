# A raw SFTP client over paramiko's "sftp" subsystem channel: sends packets byte by byte as a scenario asks and
# prints what came back, one "name: value" line each, for the end-to-end tests to check.
#
#   python3 SftpRawClient.py PORT USER PASSWORD SCENARIO [ARGUMENTS...]

import os
import socket
import struct
import sys
import threading
import time

import paramiko

STATUS, HANDLE, DATA, NAME, ATTRS, EXTENDED_REPLY = 101, 102, 103, 104, 105, 201


def u32(value):
    return struct.pack('>I', value)


def u64(value):
    return struct.pack('>Q', value)


def string(value):
    if isinstance(value, str):
        value = value.encode()
    return u32(len(value)) + value


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def u32(self):
        value = struct.unpack('>I', self.data[self.at:self.at + 4])[0]
        self.at += 4
        return value

    def byte(self):
        value = self.data[self.at]
        self.at += 1
        return value

    def string(self):
        length = self.u32()
        value = self.data[self.at:self.at + length]
        self.at += length
        return value

    def left(self):
        return len(self.data) - self.at


class Channel:
    def __init__(self, transport):
        self.channel = transport.open_session()
        self.channel.invoke_subsystem('sftp')
        self.buffer = b''
        self.next_id = 1

    def send(self, kind, body=b''):
        payload = bytes([kind]) + body
        self.channel.sendall(u32(len(payload)) + payload)

    def request(self, kind, body=b''):
        request_id = self.next_id
        self.next_id += 1
        self.send(kind, u32(request_id) + body)
        return request_id

    # The next packet as (type, body), or None when the channel closed or nothing came in time.
    def receive(self, timeout=20):
        self.channel.settimeout(timeout)
        while True:
            if len(self.buffer) >= 4:
                length = struct.unpack('>I', self.buffer[:4])[0]
                if len(self.buffer) >= 4 + length:
                    packet = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return packet[0], packet[1:]
            try:
                data = self.channel.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buffer += data

    def closed(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.channel.closed or self.channel.eof_received:
                return True
            if self.receive(0.5) is None and (self.channel.closed or self.channel.eof_received):
                return True
        return False

    # The status of a reply: its code and its message (empty below version 3), or the type of another reply.
    def status(self, timeout=20):
        reply = self.receive(timeout)
        if reply is None:
            return 'none', ''
        kind, body = reply
        if kind != STATUS:
            return 'type-%d' % kind, ''
        reader = Reader(body)
        reader.u32()
        code = reader.u32()
        message = reader.string().decode() if reader.left() >= 4 else ''
        return code, message

    def init(self, version, extensions=b''):
        self.send(1, u32(version) + extensions)
        kind, body = self.receive()
        assert kind == 2, kind
        return body


# The name of a one-entry NAME reply, or the STATUS that came instead: its code and message.
def name_or_status(channel):
    kind, body = channel.receive()
    reader = Reader(body)
    reader.u32()
    if kind != NAME:
        code = reader.u32()
        return 'status %d %s' % (code, reader.string().decode())
    reader.u32()
    return reader.string().decode()


def open_transport(port, user, password):
    transport = paramiko.Transport(('127.0.0.1', port))
    transport.connect(username=user, password=password)
    return transport


def show(name, value):
    print('%s: %s' % (name, value), flush=True)


def realpath(channel, path='.'):
    channel.request(16, string(path))
    reply = channel.receive()
    return 'none' if reply is None else reply[0]


def open_v3(channel, path, pflags):
    channel.request(3, string(path) + u32(pflags) + u32(0))
    kind, body = channel.receive()
    if kind != HANDLE:
        return None
    return Reader(body[4:]).string()


# VERSION as the client of that version sees it: the whole packet in hex and the extension names in order.
def scenario_version(channel, version):
    body = channel.init(int(version))
    show('version-packet', (bytes([2]) + body).hex())
    reader = Reader(body)
    show('version', reader.u32())
    while reader.left() > 0:
        name = reader.string().decode()
        data = reader.string()
        show('extension', name)
        show('data ' + name, data.hex())


# The STATUS code of typical failures in the version asked for.
def scenario_statuses(channel, version):
    version = int(version)
    channel.init(version)
    channel.request(13, string('no-such-file'))
    show('remove-missing', channel.status()[0])
    attributes = u32(0) + (bytes([2]) if version >= 4 else b'')
    channel.request(14, string('no-such-folder/child') + attributes)
    show('mkdir-missing-parent', channel.status()[0])
    channel.request(15, string('full'))
    show('rmdir-not-empty', channel.status()[0])
    channel.request(14, string('full') + attributes)
    show('mkdir-existing', channel.status()[0])
    channel.request(16, string('no-such-folder/child'))
    show('realpath-missing', channel.status()[0])
    # A new name in an existing folder: named before it is made (without a control byte before version 6).
    channel.request(16, string('no-such-file'))
    show('realpath-new-name', name_or_status(channel))
    channel.request(16, string('no-such-file') + bytes([3]))
    show('realpath-stat-always', channel.status()[0])
    # OPEN of a missing name, of a name in a missing folder, beneath a file, of a file named as a folder, and a new
    # file whose name is taken: reading, or writing and creating (exclusively when the name is taken).
    for name, path, reading, exclusive in (('open-missing', 'no-such-file', True, False),
                                           ('create-missing-parent', 'no-such-folder/child', False, False),
                                           ('create-under-file', 'data.txt/child', False, False),
                                           ('open-file-as-folder', 'data.txt/', True, False),
                                           ('create-existing', 'data.txt', False, True)):
        if version < 5:
            pflags = 0x01 if reading else 0x2A if exclusive else 0x1A
            channel.request(3, string(path) + u32(pflags) + u32(0))
        else:
            disposition = 2 if reading else 0 if exclusive else 1
            channel.request(3, string(path) + u32(1 if reading else 2) + u32(disposition) + u32(0) + bytes([1]))
        show(name, channel.status()[0])


# A STATUS of a version 2 session: type, id and code only.
def scenario_version2_status(channel):
    channel.init(2)
    channel.request(13, string('no-such-file'))
    kind, body = channel.receive()
    show('status-bytes', (bytes([kind]) + body).hex())


# INIT and then count requests in one write, before the user environment is ready.
# The init and count requests in one write, while the account's environment is held back: the server's session
# open reads the FIFO at gate, which this client holds open as a writer until the server has taken in everything
# sent before the answer to a global request (it handles a connection's messages in order).
def scenario_queue(channel, count, gate):
    count = int(count)
    os.mkfifo(gate + '.fifo')
    holder = os.open(gate + '.fifo', os.O_RDWR)
    os.rename(gate + '.fifo', gate)
    packets = u32(5) + bytes([1]) + u32(3)
    for request_id in range(1, count + 1):
        payload = bytes([16]) + u32(request_id) + string('.')
        packets += u32(len(payload)) + payload
    channel.channel.sendall(packets)
    channel.channel.get_transport().global_request('ordering@dravik.test', wait=True)
    # Later session opens read an empty file; the one held reads the FIFO's end.
    open(gate + '.empty', 'w').close()
    os.rename(gate + '.empty', gate)
    os.close(holder)
    answered = []
    while True:
        reply = channel.receive(10)
        if reply is None:
            break
        if reply[0] == 2:
            continue
        answered.append(Reader(reply[1]).u32())
        if len(answered) == count:
            break
    show('answered', len(answered))
    show('in-order', int(answered == list(range(1, len(answered) + 1))))
    show('closed', int(channel.closed(5)))


def scenario_handles(channel):
    channel.init(3)
    channel.request(5, u32(3) + b'\0\0\0' + u64(0) + u32(10))
    show('short-handle', channel.status())
    channel.request(4, string(u32(0)))
    show('empty-slot', channel.status())
    channel.request(11, string('.'))
    kind, body = channel.receive()
    directory = Reader(body[4:]).string()
    show('opendir-index', struct.unpack('>I', directory)[0])
    channel.request(5, string(directory) + u64(0) + u32(10))
    show('read-directory', channel.status())
    handle = open_v3(channel, 'data.txt', 1)
    show('file-index', struct.unpack('>I', handle)[0])
    channel.request(12, string(handle))
    show('readdir-file', channel.status())
    channel.request(4, string(directory))
    show('close-directory', channel.status())
    third = open_v3(channel, 'data.txt', 1)
    show('reused-index', struct.unpack('>I', third)[0])
    channel.send(200, u32(90) + string('text-seek') + string(handle) + u64(1))
    show('text-seek-binary', channel.status())


# Opens beyond the handles a session may hold, sent all at once: each refused with a status, and a handle closed
# makes room for one more.
def scenario_handle_cap(channel, most):
    most = int(most)
    channel.init(3)
    # Until the session is set up the server queues only a few requests and ends the subsystem past them: one
    # answered request first, so that the flood meets the handle table and nothing else.
    realpath(channel)
    for _ in range(most + 3):
        channel.request(3, string('data.txt') + u32(1) + u32(0))
    handles, refusals = [], []
    for _ in range(most + 3):
        kind, body = channel.receive()
        if kind == HANDLE:
            handles.append(Reader(body[4:]).string())
        else:
            reader = Reader(body)
            reader.u32()
            refusals.append((reader.u32(), reader.string().decode()))
    show('handles', len(handles))
    show('refusals', len(refusals))
    show('refusal', refusals[0] if refusals else 'none')
    show('alike', int(len(refusals) == 3 and len(set(refusals)) == 1))
    channel.request(11, string('.'))
    show('opendir', channel.status())
    channel.request(4, string(handles[0]))
    show('close', channel.status()[0])
    show('reopened', int(open_v3(channel, 'data.txt', 1) == handles[0]))
    show('full-again', open_v3(channel, 'data.txt', 1))


# A watched directory holds two descriptors, a plain one one: with the files given open, the last place left takes
# a plain directory and not a watched one, which two places freed then take.
def scenario_watch_places(channel, files):
    channel.init(3)
    realpath(channel)
    for _ in range(int(files)):
        channel.request(3, string('data.txt') + u32(1) + u32(0))
    handles = []
    for _ in range(int(files)):
        kind, body = channel.receive()
        if kind == HANDLE:
            handles.append(Reader(body[4:]).string())
    show('files', len(handles))
    watch = string('.') + bytes([0]) + u32(0x1F) + u32(100)
    channel.request(11, watch)
    show('watch', channel.status()[0])
    channel.request(11, string('.'))
    kind, body = channel.receive()
    show('plain', int(kind == HANDLE))
    for handle in (Reader(body[4:]).string(), handles[0]):
        channel.request(4, string(handle))
        channel.status()
    channel.request(11, watch)
    show('watch-after-closes', int(channel.receive()[0] == HANDLE))


# Opens past the handles one account may hold, spread over two SFTP sessions of one connection and one of a second
# connection: the account's handles together stop at the bound, the refusals are status 4 and their session goes
# on, and a handle closed in one session makes room in another; another account then opens one of its own.
def scenario_account_handles(channel, most, other_user, other_password):
    most = int(most)
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    second = open_transport(port, user, password)
    sessions = [channel, Channel(channel.channel.get_transport()), Channel(second)]
    shares = [most // 2, most // 4, most - most // 2 - most // 4 + 3]
    handles, refusals = [[], [], []], []
    for index, session in enumerate(sessions):
        session.init(3)
        realpath(session)
        for _ in range(shares[index]):
            session.request(3, string('data.txt') + u32(1) + u32(0))
        for _ in range(shares[index]):
            kind, body = session.receive()
            if kind == HANDLE:
                handles[index].append(Reader(body[4:]).string())
            else:
                reader = Reader(body)
                reader.u32()
                refusals.append((index, reader.u32()))
    show('handles', ','.join(str(len(held)) for held in handles))
    show('refusals', ','.join('%d:%d' % refusal for refusal in refusals))
    show('goes-on', realpath(sessions[2]))
    sessions[0].request(4, string(handles[0][0]))
    show('close', sessions[0].status()[0])
    show('reopened', int(open_v3(sessions[2], 'data.txt', 1) is not None))
    show('full-again', open_v3(sessions[1], 'data.txt', 1))
    other = open_transport(port, other_user, other_password)
    stranger = Channel(other)
    stranger.init(3)
    show('other-account', int(open_v3(stranger, 'mine.txt', 0x0A) is not None))
    other.close()
    second.close()


# REALPATH at version 6 with the control byte and the parts given: the name answered and its type, or the status.
def scenario_realpath(channel, control, original, *compose):
    channel.init(6)
    channel.request(16, string(original) + bytes([int(control)]) + b''.join(string(part) for part in compose))
    kind, body = channel.receive()
    reader = Reader(body)
    reader.u32()
    if kind != NAME:
        show('status', reader.u32())
        return
    reader.u32()
    show('name', reader.string().decode())
    reader.u32()
    show('type', reader.byte())


# The volume listing and the space of the home folder, each answered in time; whether the listing names a folder.
def scenario_volumes(channel, folder):
    channel.init(6)
    channel.send(200, u32(40) + string('get-volume-information@dravik.felmora.com') + string(''))
    reply = channel.receive(30)
    show('listing', 'none' if reply is None else reply[0])
    show('lists-root', int(reply is not None and string('/') in reply[1]))
    show('lists-folder', int(reply is not None and string(folder) in reply[1]))
    channel.send(200, u32(41) + string('statvfs@openssh.com') + string('.'))
    reply = channel.receive(30)
    show('statvfs', 'none' if reply is None else reply[0])


# Malformed requests: answered and survived, or closing the channel and keeping the connection.
def scenario_malformed(channel, transport):
    channel.init(3)
    channel.send(3, u32(7) + string('x'))
    show('short-open', channel.status())
    show('after-short', realpath(channel))
    channel.send(99, u32(8))
    show('unknown-type', channel.status())
    channel.send(14, u32(9) + string('flags-without-permissions') + u32(4))
    show('truncated-attributes', channel.status())
    channel.send(99)
    show('no-request-id-closed', int(channel.closed()))
    second = Channel(transport)
    second.init(6)
    acl = u32(0x40) + bytes([2]) + string(u32(0) + u32(0xFFFFFFFF))
    second.send(14, u32(10) + string('huge-acl') + acl)
    show('huge-count', second.status())
    try:
        second.channel.sendall(u32(300 * 1024) + bytes([16]) + u32(11) + b'a' * 65536)
    except OSError:
        pass  # the server may close the channel before all of it is sent
    show('oversized-closed', int(second.closed()))
    third = Channel(transport)
    third.init(3)
    show('connection-kept', realpath(third))


# The temporary folder, and two folders made in it.
def ask_temp_folders(channel):
    channel.send(200, u32(26) + string('get-temp-folder'))
    show('get-temp-folder', name_or_status(channel))
    channel.send(200, u32(27) + string('make-temp-folder') + u32(0) + bytes([2]))
    show('temp-folder', name_or_status(channel))
    channel.send(200, u32(27) + string('make-temp-folder') + u32(0) + bytes([2]))
    show('second-temp-folder', name_or_status(channel))


def scenario_temp_folders(channel):
    channel.init(6)
    ask_temp_folders(channel)


def scenario_extensions(channel):
    channel.init(6)
    channel.send(200, u32(20) + string('COPY-FILE'))
    show('upper-case', channel.status())
    channel.send(200, u32(21) + string('check-file'))
    show('check-file', channel.status())
    channel.send(200, u32(22) + string('vendor-id') + string('Tests') + string('raw') + string('1.0') + u64(7))
    show('vendor-id', channel.status())
    channel.send(200, u32(23) + string('check-file-name') + string('data.txt') + string('md5,sha256') + u64(0) +
                 u64(0) + u32(0))
    kind, body = channel.receive()
    reader = Reader(body)
    reader.u32()
    show('check-file-whole', '%s %s' % (reader.string().decode(), body[reader.at:].hex()))
    channel.send(200, u32(24) + string('check-file-name') + string('blocks.bin') + string('sha256') + u64(0) +
                 u64(1000000) + u32(300000))
    kind, body = channel.receive()
    reader = Reader(body)
    reader.u32()
    show('check-file-blocks', '%s %d' % (reader.string().decode(), len(body) - reader.at))
    channel.send(200, u32(25) + string('check-file-name') + string('data.txt') + string('no-such-hash') + u64(0) +
                 u64(0) + u32(0))
    show('check-file-unknown', channel.status()[0])
    ask_temp_folders(channel)
    channel.send(200, u32(28) + string('home-directory') + string(''))
    kind, body = channel.receive()
    show('home-directory', 'name' if kind == NAME else 'status')
    channel.send(200, u32(29) + string('home-directory') + string('root'))
    show('home-of-other', channel.status()[0])
    channel.send(200, u32(30) + string('statvfs@openssh.com') + string('.'))
    kind, body = channel.receive()
    reader = Reader(body)
    reader.u32()
    figures = struct.unpack('>11Q', body[reader.at:reader.at + 88])
    show('statvfs-block-sizes', '%d %d' % (figures[0], figures[1]))
    channel.send(200, u32(31) + string('space-available') + string('.'))
    kind, body = channel.receive()
    show('space-available', 'reply %d' % len(body) if kind == EXTENDED_REPLY else 'status')
    channel.send(200, u32(32) + string('version-select') + string('7'))
    show('version-select-7', channel.status()[0])
    show('version-select-closed', int(channel.closed()))


# copy-file and a hard link (version 6 LINK) from the root "one" into each root named: each request's status code.
def scenario_across_roots(channel, *roots):
    channel.init(6)
    for root in roots:
        channel.request(200, string('copy-file') + string('/one/c.txt') + string('/%s/copy.txt' % root) +
                        bytes([0]) + u32(0) + bytes([1]))
        show('copy-' + root, channel.status()[0])
        channel.request(21, string('/%s/hard.txt' % root) + string('/one/c.txt') + bytes([0]))
        show('link-' + root, channel.status()[0])


# sftp-su with a wrong password, count times; then a revert with nothing to revert.
def scenario_su(channel, user, count):
    channel.init(6)
    name = 'sftp-su@dravik.felmora.com'
    for attempt in range(int(count)):
        data = bytes([0]) + string(user) + string('wrong password')
        channel.send(200, u32(40 + attempt) + string(name) + string(data))
        show('su-%d' % attempt, channel.status()[0])
    channel.send(200, u32(60) + string(name) + string(bytes([1])))
    show('su-revert', channel.status()[0])


# sftp-su with a wrong password on count channels at once, each answer timed from its sending: the codes and the
# earliest answer; one more channel sends a wrong su and closes at once. Then a su to the holder on a second
# connection, whose check PAM holds while the gate exists, and once it is held a su to the other account here, its
# check waiting behind the held one, and at once, before its answer, an OPEN for reading of the path; then the gate
# goes: the holder's su code, the other's, and the type of the OPEN's reply.
def scenario_su_at_once(channel, user, password, count, other, other_password, path, holder, holder_password, gate):
    transport = channel.channel.get_transport()
    second = open_transport(transport.getpeername()[1], user, password)
    holding = Channel(second)
    holding.init(3)
    channels = [Channel(transport) for _ in range(int(count))]
    closing = Channel(transport)
    for each in [channel] + channels + [closing]:
        each.init(3)
    name = 'sftp-su@dravik.felmora.com'
    answers = [None] * len(channels)

    def su(each, account, password):
        each.send(200, u32(40) + string(name) + string(bytes([0]) + string(account) + string(password)))

    def wrong(index):
        start = time.monotonic()
        su(channels[index], user, 'wrong password')
        answers[index] = channels[index].status(30)[0], time.monotonic() - start

    threads = [threading.Thread(target=wrong, args=(index,)) for index in range(len(channels))]
    for thread in threads:
        thread.start()
    su(closing, user, 'wrong password')
    closing.channel.close()
    for thread in threads:
        thread.join()
    show('wrong', ','.join(str(code) for code, _ in answers))
    show('earliest', '%.2f' % min(took for _, took in answers))

    su(holding, holder, holder_password)
    deadline = time.monotonic() + 30
    while not os.path.exists(gate + '.held') and time.monotonic() < deadline:
        time.sleep(0.05)
    su(channel, other, other_password)
    channel.request(3, string(path) + u32(1) + u32(0))
    os.remove(gate)
    show('held-su', holding.status()[0])
    show('su', channel.status()[0])
    reply = channel.receive()
    show('open', 'none' if reply is None else reply[0])
    second.close()


# Opens for reading, in the version asked for, each path that must stay inside the virtual root, and one inside.
def scenario_confinement(channel, version):
    version = int(version)
    channel.init(version)
    paths = {
        'inside': b'inside.txt',
        'parent': b'../secret/s.txt',
        'backslashes': b'..\\..\\secret\\s.txt',
        'symlink-out': b'out/passwd',
        'absolute': b'/etc/passwd',
        'drive': b'Z:/etc/passwd',
        'nul': b'inside.txt\0.txt',
        'long-path': b'a/' * 2048 + b'b',
        'long-name': b'n' * 256,
    }
    for name, path in paths.items():
        if version >= 5:
            channel.request(3, string(path) + u32(1) + u32(2) + u32(0) + bytes([1]))
        else:
            channel.request(3, string(path) + u32(1) + u32(0))
        kind, body = channel.receive()
        if kind != HANDLE:
            show(name, 'status %d' % Reader(body[4:]).u32())
            continue
        channel.request(5, string(Reader(body[4:]).string()) + u64(0) + u32(64))
        kind, body = channel.receive()
        show(name, 'handle ' + (Reader(body[4:]).string().decode(errors='replace') if kind == DATA else 'no data'))


# A file written in text mode at the version asked for, in three writes whose CR LF pairs are split between them;
# prints each answer. The server stores this system's line end.
def scenario_text(channel, version, name):
    version = int(version)
    channel.init(version)
    if version >= 5:
        # Write data; create or truncate with the text-mode flag; a regular file.
        channel.request(3, string(name) + u32(0x2) + u32(0x1 | 0x20) + u32(0) + bytes([1]))
    else:
        # Write, create, truncate and text; a regular file from version 4 on.
        channel.request(3, string(name) + u32(0x2 | 0x8 | 0x10 | 0x40) + u32(0) + (bytes([1]) if version == 4 else b''))
    kind, body = channel.receive()
    if kind != HANDLE:
        show('open', 'status %d' % Reader(body[4:]).u32())
        return
    handle = Reader(body[4:]).string()
    for number, data in enumerate([b'one\r\ntwo\r', b'\nthree\r\n\r', b'x\r\nlast\r']):
        channel.request(6, string(handle) + u64(1000 * number) + string(data))
        show('write-%d' % number, channel.status()[0])
    channel.request(4, string(handle))
    show('close', channel.status()[0])


# A watched listing: a file made in it is reported by read-directory-changes; a request still waiting when the
# listing is closed is answered too.
def scenario_watch(channel):
    channel.init(6)
    channel.request(11, string('.') + bytes([0]) + u32(0x1F) + u32(100))
    kind, body = channel.receive()
    directory = Reader(body[4:]).string()
    channel.request(3, string('watched.txt') + u32(0x2) + u32(0) + u32(0) + bytes([1]))
    kind, body = channel.receive()
    channel.request(4, string(Reader(body[4:]).string()))
    channel.status()
    time.sleep(0.5)
    name = 'read-directory-changes@dravik.felmora.com'
    channel.send(200, u32(70) + string(name) + string(directory))
    kind, body = channel.receive()
    records = []
    if kind == EXTENDED_REPLY:
        reader = Reader(body[4:])
        while reader.left() > 0:
            action = reader.byte()
            records.append('%d %s' % (action, reader.string().decode()))
    show('changes', ','.join(records) if records else 'type %d' % kind)
    channel.send(200, u32(71) + string(name) + string(directory))
    channel.request(4, string(directory))
    first = channel.receive()
    second = channel.receive()
    show('answers', ','.join(sorted('%d:%d' % (Reader(b).u32(), Reader(b[4:]).u32()) for k, b in (first, second))))


# WRITE packets of every shape a client sends, each shape into a file of its own: the header of the packet, its
# data string and the filler some clients put after it. Each shape is a list of writes (offset, data, filler, the
# length the packet declares for its data, and the cuts at which its bytes go out as separate channel messages);
# prints each shape's STATUS codes and whether the file under the home folder holds exactly what was declared.
def scenario_write_shapes(channel, home):
    channel.init(3)
    block = lambda seed, size: bytes((seed * 131 + index * 7) % 251 for index in range(size))
    cut = lambda *at: at
    in_order = [(4096 * i, block(i, 4096), 0, None, ()) for i in range(8)]
    shuffled = [in_order[i] for i in (5, 0, 7, 2, 6, 1, 3, 4)]
    # A packet sized for 32 KiB whose data string is shorter, the rest filler, as some clients send every WRITE.
    padded = [(4096 * i, block(i, 4096), 28672, None, ()) for i in range(8)]
    shapes = [
        ('whole', in_order),
        ('shuffled', shuffled),
        # The fixed header alone, then the data in pieces: the write is taken as a stream.
        ('header-apart', [(o, d, f, n, cut(29, 29 + 1000, 29 + 3000)) for o, d, f, n, _ in in_order]),
        # Cut inside the header: the packet is whole once the rest comes.
        ('header-cut', [(o, d, f, n, cut(13)) for o, d, f, n, _ in in_order]),
        ('filler', padded),
        ('filler-shuffled', [padded[i] for i in (5, 0, 7, 2, 6, 1, 3, 4)]),
        ('filler-streamed', [(o, d, f, n, cut(29, 29 + 4000, 29 + 4096, 29 + 4096 + 100)) for o, d, f, n, _ in padded]),
        # A data string declared longer than its packet: refused, nothing of it written, the next write taken.
        ('past-end', [(0, block(1, 4096), 0, 4097, ()), (0, block(2, 100), 0, None, ())]),
        ('past-end-streamed', [(0, block(1, 40000), 0, 40001, cut(29, 29 + 20000)),
                               (0, block(2, 100), 0, None, cut(29))]),
    ]
    for name, writes in shapes:
        handle = open_v3(channel, name + '.bin', 0x2 | 0x8 | 0x10)
        expected = bytearray()
        codes = []
        for offset, data, filler, declared, cuts in writes:
            request_id = channel.next_id
            channel.next_id += 1
            declared = len(data) if declared is None else declared
            payload = (bytes([6]) + u32(request_id) + string(handle) + u64(offset) + u32(declared) + data +
                       b'\xee' * filler)
            packet = u32(len(payload)) + payload
            for start, end in zip((0,) + cuts, cuts + (len(packet),)):
                channel.channel.sendall(packet[start:end])
            code = channel.status()[0]
            codes.append(str(code))
            if code == 0:
                expected[len(expected):offset] = bytes(max(0, offset - len(expected)))
                expected[offset:offset + len(data)] = data
        channel.request(4, string(handle))
        codes.append(str(channel.status()[0]))
        with open(os.path.join(home, name + '.bin'), 'rb') as written:
            show(name, '%s same=%d' % (','.join(codes), int(written.read() == bytes(expected))))


# WRITEs longer than a packet assembled whole, each into a file of its own, whose first channel message is cut
# at every byte of the first 40 ("cut-N" for a first message of N bytes, the rest in one), and a shorter one sent
# one byte a message throughout ("bytewise"); prints each one's STATUS codes (the WRITE's, then the CLOSE's) and
# whether the file under the home folder holds exactly its data.
def scenario_write_cuts(channel, home, size, bytewise_size):
    channel.init(3)
    block = lambda seed, size: bytes((seed * 131 + index * 7) % 251 for index in range(size))
    large, small = block(1, int(size)), block(2, int(bytewise_size))
    shapes = [('cut-%d' % at, large, (at,)) for at in range(1, 41)]
    shapes.append(('bytewise', small, None))
    for name, data, cuts in shapes:
        handle = open_v3(channel, name + '.bin', 0x2 | 0x8 | 0x10)
        request_id = channel.next_id
        channel.next_id += 1
        payload = bytes([6]) + u32(request_id) + string(handle) + u64(0) + string(data)
        packet = u32(len(payload)) + payload
        if cuts is None:
            cuts = tuple(range(1, len(packet)))
        for start, end in zip((0,) + cuts, cuts + (len(packet),)):
            channel.channel.sendall(packet[start:end])
        codes = [str(channel.status()[0])]
        channel.request(4, string(handle))
        codes.append(str(channel.status()[0]))
        with open(os.path.join(home, name + '.bin'), 'rb') as written:
            show(name, '%s same=%d' % (','.join(codes), int(written.read() == data)))


def main():
    port, user, password, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    arguments = sys.argv[5:]
    transport = open_transport(port, user, password)
    channel = Channel(transport)
    if scenario == 'malformed':
        scenario_malformed(channel, transport)
    elif scenario == 'su':
        scenario_su(channel, user, *arguments)
    elif scenario == 'su-at-once':
        scenario_su_at_once(channel, user, password, *arguments)
    elif scenario == 'no-init':
        channel.request(3, string('x') + u32(1) + u32(0))
        show('closed', int(channel.closed()))
    else:
        globals()['scenario_' + scenario.replace('-', '_')](channel, *arguments)
    transport.close()


main()
