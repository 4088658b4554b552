// The bypass pipe and the channel's answers to requests that are odd, malformed or out of turn.

#include "SessionFixture.h"

// The program writes over two paths, its own stdout and the socket named by DRAVIK_PIPE, and the
// test checks the order in which the client sees them. "held" is printed while the first
// connection is still open; it must be neither lost nor placed before "bypass one" or after
// "bypass two".
TEST_F(SessionInterop, BypassClientsTakeTurnsAndHoldTheProgramsOutputBack)
{
    StartServer();
    // The half-second pauses keep the steps apart, because text sent through the socket and
    // through stdout has no common order otherwise. The flushes matter as well: stdout is no
    // terminal here, so Python would keep its lines until the end and "before" would follow both
    // bypass texts.
    const std::string script = WriteFile("bypass.py", "import os, socket, sys, time\n"
                                                      "def connect(text):\n"
                                                      "    s = socket.socket(socket.AF_UNIX)\n"
                                                      "    s.connect(os.environ['DRAVIK_PIPE'])\n"
                                                      "    s.sendall(text)\n"
                                                      "    time.sleep(0.5)\n"
                                                      "    return s\n"
                                                      "print('before', flush=True)\n"
                                                      "time.sleep(0.5)\n"
                                                      "first = connect(b'bypass one\\n')\n"
                                                      "print('held', flush=True)\n"
                                                      "time.sleep(0.5)\n"
                                                      "first.close()\n"
                                                      "time.sleep(0.5)\n"
                                                      "connect(b'bypass two\\n').close()\n"
                                                      "time.sleep(0.5)\n"
                                                      "print('after', flush=True)\n");
    const CommandResult run = Ssh("/usr/bin/python3 " + script);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "before\nbypass one\nheld\nbypass two\nafter\n");
}

// Sends hand-made channel requests over one connection, on two channels, and compares the answer
// to each. A last ordinary command on the same connection then shows that no refusal brought it
// down.
TEST_F(SessionInterop, OddRequestsAreAnsweredAndTheConnectionStaysUp)
{
    StartServer();
    // Paramiko's own handler closes a channel when a request fails, so the script puts recorders
    // in place of the success and failure handlers and can go on asking on the same channel. ask
    // sends count requests without waiting between them, polls up to 600 times 0.05 s, that is 30
    // s, for as many answers, and removes them so that the next question starts empty. The
    // original handlers return before exec_command, which relies on them.
    const CommandResult run = Paramiko(
        "import threading\n"
        "from paramiko.common import cMSG_CHANNEL_REQUEST, MSG_CHANNEL_SUCCESS, MSG_CHANNEL_FAILURE\n"
        "from paramiko.message import Message\n"
        "t = client.get_transport()\n"
        "answers = {}\n"
        "def record(kind):\n"
        "    def handler(chan, m):\n"
        "        answers.setdefault(chan.chanid, []).append(kind)\n"
        "        chan.event.set()\n"
        "    return handler\n"
        "table = paramiko.Transport._channel_handler_table\n"
        "original = dict(table)\n"
        "paramiko.Transport._channel_handler_table[MSG_CHANNEL_SUCCESS] = record('success')\n"
        "paramiko.Transport._channel_handler_table[MSG_CHANNEL_FAILURE] = record('failure')\n"
        "def send(chan, name, payload=b''):\n"
        "    m = Message()\n"
        "    m.add_byte(cMSG_CHANNEL_REQUEST)\n"
        "    m.add_int(chan.remote_chanid)\n"
        "    m.add_string(name)\n"
        "    m.add_boolean(True)\n"
        "    m.add_bytes(payload)\n"
        "    t._send_user_message(m)\n"
        "def ask(chan, name, payload=b'', count=1):\n"
        "    for _ in range(count):\n"
        "        send(chan, name, payload)\n"
        "    for _ in range(600):\n"
        "        if len(answers.get(chan.chanid, [])) >= count: break\n"
        "        time.sleep(0.05)\n"
        "    got = answers.pop(chan.chanid, [])\n"
        "    return ' '.join(got)\n"
        "import time\n"
        "def string(text):\n"
        "    m = Message(); m.add_string(text); return m.asbytes()\n"
        "c = t.open_session()\n"
        "for name in ['Shell', 'PTY-REQ', 'exec ', 'x11-req']:\n"
        "    print(name, ask(c, name))\n"
        "print('short pty-req', ask(c, 'pty-req', string('xterm')))\n"
        "print('empty exec', ask(c, 'exec'))\n"
        "print('short env', ask(c, 'env', string('ZEL_A')))\n"
        "print('window-change first', ask(c, 'window-change', b'\\0\\0\\0\\0' * 4))\n"
        "c = t.open_session()\n"
        "print('two shells', ask(c, 'shell', b'', 2))\n"
        "print('exec after shell', ask(c, 'exec', string('/bin/echo no')))\n"
        "print('subsystem after shell', ask(c, 'subsystem', string('sftp')))\n"
        "print('no-stderr after shell', ask(c, 'no-stderr@dravik.felmora.com'))\n"
        "table.update(original)\n"
        "_, out, _ = client.exec_command('/bin/echo alive')\n"
        "print(out.read().decode().strip(), t.is_active())\n");
    // Request names must match exactly, in case and length: "exec " with its trailing space fails,
    // and print's separator gives the two spaces here. The short requests lack fields: pty-req
    // carries just the terminal's name, env a name without a value. A window-change of four zero
    // numbers succeeds even before a program runs. Of two shells sent back to back the first wins.
    EXPECT_EQ(run.output, "Shell failure\nPTY-REQ failure\nexec  failure\nx11-req failure\n"
                          "short pty-req failure\nempty exec failure\nshort env failure\n"
                          "window-change first success\ntwo shells success failure\nexec after shell failure\n"
                          "subsystem after shell failure\nno-stderr after shell success\nalive True\n")
        << Log();
    const std::string log = Log();
    // The client sees the same bare failure in these three cases; the log is where the reasons
    // differ: an unknown name, a malformed body, and a channel already in use.
    EXPECT_NE(log.find("Session channel failing unsupported Shell request"), std::string::npos);
    EXPECT_NE(log.find("Client's pty-req request was malformed and could not be parsed"), std::string::npos);
    EXPECT_NE(log.find("Failing shell request because there is already a process or subsystem running"),
              std::string::npos);
}
