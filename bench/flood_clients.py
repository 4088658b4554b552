"""What the programs of bench/flood_bench.sh share: paramiko logons from 127.0.0.1 timed from the connection to the
output of their command, the figures of a run of them, and the server's /proc sampled while they run. The script
runs its programs with bench/ on PYTHONPATH."""
import os, socket, statistics, sys, threading, time
import paramiko


def connect(port, source="127.0.0.1", timeout=60):
    """A client transport to the server's loopback port from the address source, not yet started."""
    return paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout, (source, 0)))


def authenticate(t, user, password, interactive=False):
    """The password, or keyboard-interactive answering each of its prompts with it."""
    if interactive:
        t.auth_interactive(user, lambda title, instructions, prompts: [password for _ in prompts])
    else:
        t.auth_password(user, password)


def command(t, text):
    """Whether "echo TEXT" run in a session of the transport printed the text."""
    c = t.open_session(timeout=30)
    c.exec_command("echo " + text)
    return c.makefile().read().decode().strip() == text


def timed_logon(port, user, password, i, interactive=False, echo=True, timeout=60):
    """Logon I from 127.0.0.1, running "echo runI" unless echo is false: its seconds from the connection to the output
    (or to the logon), or None where it failed, told on stderr."""
    began = time.monotonic()
    try:
        t = connect(port, timeout=timeout)
        try:
            t.start_client(timeout=timeout)
            authenticate(t, user, password, interactive)
            if not echo or command(t, "run%d" % i):
                return time.monotonic() - began
        finally:
            t.close()
    except Exception as e:
        print("logon", i, type(e).__name__, e, file=sys.stderr)
    return None


def timed_logons(port, user, password, count, interactive=False):
    """COUNT logons one after another: the seconds of those that ran their command."""
    return [took for took in (timed_logon(port, user, password, i, interactive) for i in range(count))
            if took is not None]


def median_slowest(times):
    return "median %.2f s, slowest %.2f s" % (statistics.median(times) if times else 0, max(times) if times else 0)


def ran_figures(times, count, logons="logons"):
    """The line of figures of COUNT logons, of which those of times ran their command."""
    return "%d of %d %s ran their command, %s" % (len(times), count, logons, median_slowest(times))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# nanosleep and clock_nanosleep on x86-64, as /proc gives a blocked thread's call.
SLEEPING_CALLS = {"35", "230"}


def threads_in_nanosleep(pid):
    asleep = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                asleep += f.read().split(" ", 1)[0] in SLEEPING_CALLS
        except OSError:
            pass
    return asleep


class Sampler:
    """The most a measure of the server's process (descriptors, threads_in_nanosleep) gave while the with-block ran,
    taken every 50 ms on a thread of its own: Sampler(measure, pid).most."""

    def __init__(self, measure, pid):
        self.measure, self.pid, self.most = measure, pid, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample)

    def _sample(self):
        while not self._stop.is_set():
            self.most = max(self.most, self.measure(self.pid))
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
