# Loaded by every Python program a test starts (the test entry point puts this folder on PYTHONPATH).
#
# paramiko's Transport.close() returns before the transport's reader thread has ended, and a script that exits
# while that thread still runs can crash in the interpreter's shutdown ("Segmentation fault" after its output).
# Before the interpreter shuts down, every paramiko transport still running is closed and waited for.
import atexit
import sys
import threading


def _end_paramiko_transports():
    paramiko = sys.modules.get("paramiko")
    if paramiko is None:
        return
    for thread in threading.enumerate():
        if isinstance(thread, paramiko.Transport) and thread.is_alive():
            thread.close()
            thread.join(10)


atexit.register(_end_paramiko_transports)
