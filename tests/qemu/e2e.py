#!/usr/bin/env python3
"""Host side of tests/qemu/run: boots the guest, hot-plugs and drives the emulated tablet over
QMP, and checks the messages that input-host prints inside the guest.

The guest's console (ttyS0, QEMU's standard input and output) carries the kernel's messages,
the markers of the guest's /init ("E2E: ...") and input-host's standard error, where
--trace-usb writes one line per raw USB request. input-host's standard output, the message
stream, goes to ttyS1, which QEMU writes to a file of its own.
"""

import argparse
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

TABLET = "usb-wacom-tablet"
EXTENT_X, EXTENT_Y = 5040, 3780  # the tablet's extent: QEMU scales 0..32767 onto it
QMP_MAX = 32767
BOOT_TIMEOUT = 90.0  # TCG on a busy machine: boot to /init takes about 5 s when idle
STEP_TIMEOUT = 10.0


def f32(value):
    """The 32-bit float nearest to value, as the add-on stores it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def tablet_units(value, extent):
    """Where QEMU's tablet reports a QMP absolute position: by integer division."""
    return value * extent // QMP_MAX


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""))
        sys.stdout.flush()
        return ok

    def close(self):
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 and self.passed > 0 else 1


class Guest:
    """QEMU with the guest's console on a pipe and its message line in a file."""

    def __init__(self, kernel, initrd, work, mode):
        self.work = work
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.messages_path = os.path.join(work, "messages.jsonl")
        self.console_log = open(os.path.join(work, "console.log"), "w", encoding="utf-8")
        for path in (self.qmp_path, self.messages_path):
            if os.path.exists(path):
                os.unlink(path)
        command = [
            "qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1", "-nographic", "-monitor", "none",
            "-no-reboot", "-nic", "none", "-bios", "/usr/share/qemu/qboot.rom",
            "-kernel", kernel, "-initrd", initrd,
            "-append", f"console=ttyS0 panic=-1 loglevel=4 e2e.mode={mode}",
            "-device", "qemu-xhci,id=hc",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-serial", "stdio", "-serial", f"file:{self.messages_path}",
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buffer = b""
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                break
            buffer += chunk
            *complete, buffer = buffer.split(b"\n")
            with self.cond:
                for raw in complete:
                    line = raw.decode("utf-8", "replace").rstrip("\r")
                    self.lines.append(line)
                    self.console_log.write(line + "\n")
                self.console_log.flush()
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of the console: QEMU has exited
            self.cond.notify_all()

    def wait_console(self, pattern, start=0, timeout=STEP_TIMEOUT):
        """The first console line from index start on that matches: (index, match) or (None, None)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        with self.cond:
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    if line is None:
                        return None, None
                    match = regex.search(line)
                    if match:
                        return index, match
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None, None
                self.cond.wait(remaining)

    def console_mark(self):
        with self.cond:
            return len(self.lines)

    def console_since(self, start):
        with self.cond:
            return [line for line in self.lines[start:] if line is not None]

    def send(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def messages(self):
        """The complete message lines that input-host has printed so far."""
        try:
            with open(self.messages_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        lines = data.split(b"\n")[:-1]
        return [line.decode("utf-8", "replace").rstrip("\r") for line in lines if line.strip(b"\r")]

    def wait_messages(self, count, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.messages()
            if len(lines) >= count or time.monotonic() >= deadline or self.process.poll() is not None:
                return lines
            time.sleep(0.01)

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(5)
        self.console_log.close()


class QMP:
    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self._receive()  # the greeting
        self.execute("qmp_capabilities")

    def _receive(self):
        line = self.file.readline()
        if not line:
            raise RuntimeError("QMP connection closed")
        return json.loads(line)

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.file.write(json.dumps(request).encode() + b"\n")
        self.file.flush()
        while True:
            answer = self._receive()
            if "event" in answer:
                self.events.append(answer)
                continue
            if "error" in answer:
                raise RuntimeError(f"QMP {command}: {answer['error']}")
            return answer.get("return")

    def send_events(self, *events):
        self.execute("input-send-event", events=list(events))


def abs_events(x, y):
    return [{"type": "abs", "data": {"axis": "x", "value": x}}, {"type": "abs", "data": {"axis": "y", "value": y}}]


def button_event(button, down):
    return {"type": "btn", "data": {"button": button, "down": down}}


def parse_message(line):
    """(what, [(name, type, value)...]) or None for a line that is not a message."""
    try:
        message = json.loads(line)
        return message["what"], [tuple(field) for field in message["fields"]]
    except (ValueError, KeyError, TypeError):
        return None


def compare_message(line, what, fields):
    """Compares one message line with the expected what code and fields, in order. Floats are
    compared as 32-bit floats, exactly; an expected value of None accepts any value of the type."""
    parsed = parse_message(line)
    if parsed is None:
        return f"not a message: {line!r}"
    got_what, got_fields = parsed
    problems = []
    if got_what != what:
        problems.append(f"what {got_what} (expected {what})")
    got_names = [field[0] for field in got_fields]
    names = [field[0] for field in fields]
    if got_names != names:
        problems.append(f"fields {got_names} (expected {names})")
    for (name, ftype, value), got in zip(fields, got_fields):
        if got[0] != name:
            continue
        if got[1] != ftype:
            problems.append(f"{name} is {got[1]} (expected {ftype})")
        elif value is not None:
            same = f32(got[2]) == f32(value) if ftype == "float" else got[2] == value
            if not same:
                problems.append(f"{name} = {got[2]} (expected {f32(value) if ftype == 'float' else value})")
    return "; ".join(problems)


def field(line, name):
    parsed = parse_message(line)
    if parsed:
        for got in parsed[1]:
            if got[0] == name:
                return got[2]
    return None


class TabletState:
    """What the emulated tablet reports, and what the add-on should make of it."""

    def __init__(self):
        self.x = self.y = 0
        self.left = self.right = self.middle = False

    def expected(self, what, clicks=None):
        nx = f32(tablet_units(self.x, EXTENT_X) / EXTENT_X)
        ny = f32(tablet_units(self.y, EXTENT_Y) / EXTENT_Y)
        # QEMU's tablet: byte 5 has 0x40 for the right button and 0x20 for the middle one (the
        # eraser); byte 6 is 0x00 (pressure 0.5) while the left or middle button is down, else
        # 0x81 (pressure 0). The eraser keeps the primary button clear.
        pressed = self.left or self.middle
        pressure = 0.5 if pressed else 0.0
        eraser = 32 if self.middle else 0
        buttons = (1 if pressed and not self.middle else 0) | (2 if self.right else 0)
        fields = [("when", "int64", None), ("buttons", "int32", buttons), ("x", "float", nx), ("y", "float", ny),
                  ("be:tablet_x", "float", nx), ("be:tablet_y", "float", ny),
                  ("be:tablet_pressure", "float", pressure), ("be:tablet_eraser", "int32", eraser),
                  ("modifiers", "int32", 0)]
        if what == "B_MOUSE_DOWN":
            fields.append(("clicks", "int32", clicks))
        elif what == "B_MOUSE_UP":
            fields.append(("clicks", "int32", 0))
        return fields


class Scenario:
    def __init__(self, guest, qmp, checks):
        self.guest = guest
        self.qmp = qmp
        self.checks = checks
        self.last_down_when = None

    def plug(self, name, node_hint=""):
        """Hot-plugs a fresh tablet; returns its node once input-host polls it, or None."""
        mark = self.guest.console_mark()
        messages_before = len(self.guest.messages())
        self.qmp.execute("device_add", driver=TABLET, id=name, bus="hc.0")
        index, match = self.guest.wait_console(r"usbraw: open (\S+) -> (.*)$", mark)
        if not self.checks.check(f"{name}: input-host opens the new node", match is not None and match.group(2) == "ok",
                                 match.group(0) if match else "no open line in the USB trace"):
            return None
        node = match.group(1)
        _, configured = self.guest.wait_console(rf"usbraw: {re.escape(node)} SET_CONFIGURATION .*-> status=(\S+)", index)
        self.checks.check(f"{name}: the tablet's configuration is set", configured is not None and configured.group(1) == "0",
                          configured.group(0) if configured else "no SET_CONFIGURATION in the USB trace")
        _, mode = self.guest.wait_console(
            rf"usbraw: {re.escape(node)} CONTROL_TRANSFER request_type=0x21 request=0x09 .*-> status=(\S+)", index)
        self.checks.check(f"{name}: SET_REPORT (tablet mode) reaches the tablet", mode is not None and mode.group(1) == "0",
                          mode.group(0) if mode else "no SET_REPORT in the USB trace")
        # A fresh tablet has one report pending: its current state, at the origin.
        _, report = self.guest.wait_console(rf"usbraw: {re.escape(node)} INTERRUPT_TRANSFER .*-> status=0 ", index)
        self.checks.check(f"{name}: the driver polls the tablet", report is not None, "no interrupt transfer completes")
        lines = self.guest.wait_messages(messages_before + 1)
        if self.checks.check(f"{name}: the first report gives a message", len(lines) > messages_before, "no message"):
            problems = compare_message(lines[messages_before], "B_MOUSE_MOVED", TabletState().expected("B_MOUSE_MOVED"))
            self.checks.check(f"{name}: the first report is the tablet's state at the origin", not problems, problems)
        self.last_down_when = None
        return node

    def step(self, label, node, events, state, what):
        """Injects one report's worth of events and checks the report that the driver read and
        the one message it must produce."""
        before = len(self.guest.messages())
        mark = self.guest.console_mark()
        self.qmp.send_events(*events)
        _, report = self.guest.wait_console(
            rf"usbraw: {re.escape(node)} INTERRUPT_TRANSFER .*-> status=0 length=7 data=((?:[0-9a-f]{{2}} ?){{7}})$", mark)
        expected_x, expected_y = tablet_units(state.x, EXTENT_X), tablet_units(state.y, EXTENT_Y)
        if report is None:
            self.checks.check(f"{label}: the driver reads a report", False, "no 7-byte report in the USB trace")
        else:
            data = bytes.fromhex(report.group(1))
            x, y = data[1] | data[2] << 8, data[3] | data[4] << 8
            self.checks.check(f"{label}: the tablet reports ({expected_x}, {expected_y})",
                              (x, y) == (expected_x, expected_y), f"report {report.group(1)}: ({x}, {y})")
        lines = self.guest.wait_messages(before + 1)
        if not self.checks.check(f"{label}: a message arrives", len(lines) > before,
                                 f"none within {STEP_TIMEOUT:.0f} s"):
            return None
        line = lines[before]
        clicks = None
        if what == "B_MOUSE_DOWN":
            when = field(line, "when")
            # Two presses within the default double-click interval (500000 us) count as a double click.
            clicks = 2 if self.last_down_when is not None and isinstance(when, int) and when - self.last_down_when < 500000 else 1
            self.last_down_when = when
        problems = compare_message(line, what, state.expected(what, clicks))
        self.checks.check(f"{label}: {what} {line}" if not problems else f"{label}: {what}", not problems, problems)
        return line


def run_probe(guest, qmp, checks):
    _, match = guest.wait_console(r"^E2E: ready", timeout=BOOT_TIMEOUT)
    if not checks.check("guest boots to /init", match is not None, "no ready marker"):
        return
    qmp.execute("device_add", driver=TABLET, id="tablet1", bus="hc.0")
    _, match = guest.wait_console(r"^E2E: tablet (\S+) at (\S+) mode (\d+)")
    checks.check("the tablet shows as a USB device with a usbfs node", match is not None and match.group(1) == "056a:0000",
                 match.group(0) if match else "no tablet")
    _, match = guest.wait_console(r"^E2E: descriptors (.*)$")
    if checks.check("its usbfs node yields the descriptors", match is not None and match.group(1).startswith("12 01 "),
                    match.group(0) if match else "no descriptors"):
        print(f"  descriptors: {match.group(1)}")
    guest.send("stop")


def run_host(guest, qmp, checks):
    _, booted = guest.wait_console(r"^E2E: booted mode=\S+ nodes=(.*)$", timeout=BOOT_TIMEOUT)
    if not checks.check("guest boots to /init", booted is not None, "no boot marker on the console"):
        return
    hubs = booted.group(1).split()
    index, ready = guest.wait_console(r"^E2E: ready")
    if not checks.check("input-host starts in the guest", ready is not None, "no ready marker"):
        return

    # The root hubs are real usbfs nodes too: input-host reads them through the backend and refuses them.
    for hub in hubs:
        _, opened = guest.wait_console(rf"usbraw: open {re.escape(hub)} -> (.*)$", index, timeout=30)
        _, closed = guest.wait_console(rf"usbraw: close {re.escape(hub)}$", index, timeout=30)
        checks.check(f"root hub {hub} is read through usbfs and refused",
                     opened is not None and opened.group(1) == "ok" and closed is not None,
                     (opened.group(0) if opened else "not opened") + ("" if closed else "; not closed"))

    scenario = Scenario(guest, qmp, checks)
    node = scenario.plug("tablet1")
    if node is None:
        return
    state = TabletState()

    current = [node]  # the tablet's node, for its reports in the USB trace

    def move(label, x, y):
        state.x, state.y = x, y
        scenario.step(label, current[0], abs_events(x, y), state, "B_MOUSE_MOVED")

    def press(label, button, down, what, x=None, y=None):
        events = []
        if x is not None:
            state.x, state.y = x, y
            events += abs_events(x, y)
        setattr(state, button, down)
        events.append(button_event(button, down))
        scenario.step(label, current[0], events, state, what)

    move("move to (16384, 8192)", 16384, 8192)
    move("move to (24000, 30000)", 24000, 30000)
    press("left button down at (20000, 12000)", "left", True, "B_MOUSE_DOWN", 20000, 12000)
    move("drag to (8000, 4000)", 8000, 4000)
    press("left button up", "left", False, "B_MOUSE_UP")
    press("right button down at (12345, 23456)", "right", True, "B_MOUSE_DOWN", 12345, 23456)
    press("right button up", "right", False, "B_MOUSE_UP")
    press("middle button (eraser) down at (30000, 1000)", "middle", True, "B_MOUSE_MOVED", 30000, 1000)
    move("move with the eraser to (31000, 2000)", 31000, 2000)
    press("middle button (eraser) up", "middle", False, "B_MOUSE_MOVED")

    # Unplugging withdraws the tablet: its node closes, and a failing transfer sends nothing.
    mark = guest.console_mark()
    messages_before = len(guest.messages())
    qmp.execute("device_del", id="tablet1")
    _, closed = guest.wait_console(rf"usbraw: close {re.escape(node)}$", mark)
    checks.check("device_del: input-host withdraws the tablet (its node closes)", closed is not None,
                 "no close line in the USB trace")
    failures = [line for line in guest.console_since(mark) if re.search(rf"usbraw: {re.escape(node)} INTERRUPT_TRANSFER", line)]
    checks.check("device_del: the pending transfer fails", any(not re.search(r"-> status=0 ", line) for line in failures),
                 f"transfers after the unplug: {failures[:3]}")
    checks.check("device_del: the unplug sends no message", len(guest.messages()) == messages_before,
                 f"{len(guest.messages()) - messages_before} messages")

    # A fresh tablet (QEMU gives a re-plugged one a new node) is offered and driven in its turn.
    node2 = scenario.plug("tablet2")
    if node2 is None:
        return
    checks.check("device_add: the new tablet has a node of its own", node2 != node, f"{node2} again")
    current[0] = node2
    state = TabletState()
    move("tablet2: move to the far corner (32767, 32767)", QMP_MAX, QMP_MAX)
    press("tablet2: left button down at (100, 200)", "left", True, "B_MOUSE_DOWN", 100, 200)
    press("tablet2: left button up", "left", False, "B_MOUSE_UP")

    # Stopping with a transfer pending on a real device: input-host ends cleanly at SIGTERM.
    mark = guest.console_mark()
    guest.send("stop")
    _, exited = guest.wait_console(r"^E2E: exited (\d+)", mark, timeout=20)
    checks.check("SIGTERM with the tablet plugged in: input-host stops and exits 0",
                 exited is not None and exited.group(1) == "0", exited.group(0) if exited else "input-host did not exit")
    _, errors = guest.wait_console(r"((ERROR|WARNING): \w*Sanitizer|runtime error:|Segmentation fault)", 0, timeout=0)
    checks.check("no sanitizer report or crash on the console", errors is None, errors.group(0) if errors else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["host", "probe"], default="host")
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--initrd", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    checks = Checks()
    guest = Guest(args.kernel, args.initrd, args.work, args.mode)
    try:
        qmp = QMP(guest.qmp_path)
        (run_probe if args.mode == "probe" else run_host)(guest, qmp, checks)
        status = guest.wait_exit(30)
        checks.check("the guest powers off and QEMU exits 0", status == 0, f"exit status {status}")
    except (OSError, RuntimeError) as error:
        checks.check("the guest runs to the end", False, str(error))
    finally:
        guest.kill()
        errors = [line for line in guest.messages() if parse_message(line) is None]
        if errors:
            checks.check("input-host's standard output holds messages only", False, f"{errors[:3]}")
    print(f"(console: {os.path.join(args.work, 'console.log')}, messages: {guest.messages_path})")
    return checks.close()


if __name__ == "__main__":
    sys.exit(main())
