#!/usr/bin/env python3
"""The Win32 serial port (ports/Win32Port.cpp) under Wine, against a pseudo-terminal that this
script maps as COM3 and plays the device on: data both ways, chunks, speeds and raw mode, the
read time limit, cancel, purge, a device that goes away, one that stops taking bytes, a second
opener, and the names.

Wine gives a pseudo-terminal no modem lines (RTS, CTS) and no exclusive open: those are checked
for what Wine does, and the logic that uses them is tested through the port interface with the
scripted link. Every process is stopped by its own id; every wait is bounded.

    serial_port_test.py PORT_CHECK.exe      (ATUALIZA_WINE_DIR names the prefix)
"""
import os
import pty
import select
import subprocess
import sys
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = sys.argv[1]
WINE_DIR = os.environ["ATUALIZA_WINE_DIR"]
LINK = os.path.join(WINE_DIR, "ports", "com3")
FAILURES = []


class Device:
    """The far end: a pty's master, its slave linked as COM3 for the case's length."""

    def __init__(self):
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(slave)
        os.close(slave)
        if os.path.lexists(LINK):
            os.unlink(LINK)
        os.symlink(self.path, LINK)

    def send(self, data):
        os.write(self.master, data)

    def receive(self, count, limit=10.0):
        data = b""
        end = time.monotonic() + limit
        while len(data) < count and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], max(0.0, end - time.monotonic()))
            if ready:
                try:
                    data += os.read(self.master, 4096)
                except OSError:
                    break
        return data

    def close(self):
        if self.master >= 0:
            os.close(self.master)
            self.master = -1
        if os.path.lexists(LINK):
            os.unlink(LINK)


class Check:
    """One run of port_check.exe under Wine, read line by line with a bound."""

    def __init__(self, *args, env=None):
        full = dict(os.environ)
        full.update(env or {})
        self.proc = subprocess.Popen([os.path.join(HERE, "wine-run.sh"), EXE, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full)
        self.lines = []

    def line(self, limit=60.0):
        end = time.monotonic() + limit
        buf = b""
        while time.monotonic() < end:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            c = os.read(self.proc.stdout.fileno(), 1)
            if not c:
                break
            if c == b"\n":
                text = buf.decode("utf-8", "replace").rstrip("\r")
                self.lines.append(text)
                return text
            buf += c
        return None

    def finish(self, limit=60.0):
        try:
            out, err = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # this process, by its own id
            out, err = self.proc.communicate()
        self.lines += [l.rstrip("\r") for l in out.decode("utf-8", "replace").splitlines()]
        self.err = err.decode("utf-8", "replace")
        return self.proc.returncode


def expect(case, cond, what, check=None):
    if not cond:
        detail = ""
        if check is not None:
            detail = f" (lines {check.lines}, stderr {getattr(check, 'err', '')[:400]!r})"
        FAILURES.append(f"{case}: {what}{detail}")
        print(f"FAIL {case}: {what}{detail}")


def case_echo_and_chunks():
    dev = Device()
    try:
        check = Check("echo", "COM3", "30")
        expect("echo", check.line() == "configured", "configured", check)
        # Two bursts with a pause between: the first comes back before the second is sent,
        # so a read completes with what is there instead of waiting for a full buffer.
        first = bytes(range(0x80, 0x8a))
        dev.send(first)
        back = dev.receive(len(first), 5.0)
        expect("echo", back == first, f"first burst echoed ({back!r})", check)
        second = bytes([0x00, 0xff, 0x11, 0x13, 0x0d, 0x0a]) + b"x" * 14  # no byte is special
        dev.send(second)
        back = dev.receive(len(second), 5.0)
        expect("echo", back == second, f"second burst echoed raw ({back!r})", check)
        code = check.finish()
        expect("echo", code == 0 and "done 30" in check.lines, "all 30 bytes read", check)
    finally:
        dev.close()


def case_speeds_and_raw():
    for baud, ok in ((9600, True), (115200, True), (230400, True), (12345, False)):
        dev = Device()
        try:
            check = Check("configure", "COM3", str(baud))
            first = check.line()
            if ok:
                expect(f"speed {baud}", first == "configured", "configured", check)
                attrs = termios.tcgetattr(dev.master)
                speed = getattr(termios, f"B{baud}")
                expect(f"speed {baud}", attrs[4] == speed and attrs[5] == speed,
                       f"line speed set (got {attrs[4]}, {attrs[5]})", check)
                iflag, oflag, cflag, lflag = attrs[0], attrs[1], attrs[2], attrs[3]
                expect(f"speed {baud}", (lflag & (termios.ICANON | termios.ECHO | termios.ISIG)) == 0
                       and (oflag & termios.OPOST) == 0
                       and (iflag & (termios.IXON | termios.IXOFF | termios.ICRNL)) == 0
                       and (cflag & termios.CSIZE) == termios.CS8
                       and (cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS)) == 0,
                       "raw 8N1, no flow control", check)
            else:
                expect(f"speed {baud}", first is not None and "unsupported speed" in first,
                       "an unsupported speed is refused", check)
            dev.send(b"q")
            check.finish()
        finally:
            dev.close()


def case_timeout_and_cancel():
    dev = Device()
    try:
        check = Check("timeout", "COM3", "300")
        check.line()
        result = check.line()
        check.finish()
        ms = int(result.split()[1]) if result and result.startswith("timeout ") else -1
        print(f"read limit 300 ms: returned after {ms} ms")
        expect("timeout", 290 <= ms <= 2000, f"a quiet line times out near its limit ({result})",
               check)
        check = Check("cancel", "COM3")
        check.line()
        result = check.line()
        again = check.line()
        check.finish()
        ms = int(result.split()[1]) if result and result.startswith("cancelled ") else -1
        print(f"cancel after 300 ms: the read returned after {ms} ms")
        expect("cancel", 250 <= ms <= 3000, f"cancel wakes a read with no limit ({result})", check)
        expect("cancel", again == "again cancelled", "later reads say cancelled", check)
    finally:
        dev.close()


def case_purge():
    dev = Device()
    try:
        check = Check("purge", "COM3")
        check.line()
        expect("purge", check.line() == "ready", "ready", check)
        dev.send(b"stale bytes")
        purged = check.line()
        expect("purge", purged == "purged", "purged", check)
        dev.send(b"fresh")
        result = check.line()
        check.finish()
        expect("purge", result == "data fresh", f"only what came after the purge ({result})", check)
    finally:
        dev.close()


def case_device_gone():
    dev = Device()
    check = Check("gone", "COM3")
    check.line()
    expect("gone", check.line() == "ready", "ready", check)
    dev.close()  # the adapter is pulled
    result = check.line()
    again = check.line()
    check.finish()
    ms = int(result.split()[1]) if result and result.startswith("closed ") else -1
    expect("gone", ms >= 0 and ms < 5000, f"a read on a vanished device says closed ({result})",
           check)
    expect("gone", again == "again closed", "and stays closed", check)


def case_stalled_device():
    # Nobody reads the far end: the line fills and the next write must fail by its limit (the
    # line time of 1030 bytes at 115200 bit/s plus 2 s), never wait for ever.
    dev = Device()
    try:
        check = Check("stall", "COM3")
        check.line()
        expect("stall", check.line() == "ready", "ready", check)
        result = check.line(limit=30.0)
        check.finish(limit=30.0)
        parts = result.split() if result else []
        ok = len(parts) == 3 and parts[0] == "write-failed"
        frames, ms = (int(parts[1]), int(parts[2])) if ok else (-1, -1)
        print(f"stalled line: {frames} frames went out, then a write failed after {ms} ms")
        expect("stall", ok, f"a write on a line that takes nothing fails ({result})", check)
        expect("stall", frames > 0, "frames went out until the line was full", check)
        expect("stall", 2000 <= ms < 15000, f"the write failed by its limit ({ms} ms)", check)
    finally:
        dev.close()


def case_open_errors_and_names():
    # A link that leads nowhere. Windows says ERROR_FILE_NOT_FOUND for an absent port ("no such
    # port"); Wine opens its device and fails the first line call instead ("not a serial port").
    check = Check("echo", "COM4", "1")
    code = check.finish()
    text = " ".join(check.lines)
    expect("absent", code == 1 and ("no such port" in text or "not a serial port" in text)
           and "Windows error" in text, "an absent port gets the advice and the system's error",
           check)
    check = Check("echo", "COM3", "1", env={"ATUALIZA_COM3": "COM5"})  # overrides still apply
    code = check.finish()
    expect("override", code == 1 and "open-error" in " ".join(check.lines),
           "ATUALIZA_COM3 leads elsewhere", check)
    check = Check("names", "-")
    check.finish()
    expect("names", "names-ok" in check.lines, "COMn names and addresses", check)

    dev = Device()
    try:
        check = Check("twice", "COM3")
        check.finish()
        second = [l for l in check.lines if l.startswith("second-open")]
        # Windows refuses a second opener (no sharing); Wine does not enforce it on a pty.
        print(f"second opener under Wine: {second}")
        expect("twice", second, "the second open reports", check)
        check = Check("lines", "COM3")
        check.finish()
        lines = [l for l in check.lines if l.startswith("rts")]
        print(f"modem lines under Wine on a pty: {lines}")
        expect("lines", lines, "RTS and CTS report without hanging", check)
    finally:
        dev.close()


def main():
    for case in (case_echo_and_chunks, case_speeds_and_raw, case_timeout_and_cancel, case_purge,
                 case_device_gone, case_stalled_device, case_open_errors_and_names):
        start = time.monotonic()
        case()
        print(f"{case.__name__}: {time.monotonic() - start:.1f} s")
    if FAILURES:
        print(f"{len(FAILURES)} failed")
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
