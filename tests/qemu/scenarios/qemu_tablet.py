"""QEMU's emulated tablet (usb-wacom-tablet: USB 056a:0000, the product id 0 model) on the xHCI
controller, driven from the host through QMP: every report it makes and the one message the
add-on must make of it, hotplug, and a stop with a transfer pending."""

import re
import time

from framework import compare_message_fields, f32, field, parse_message, scenario

TABLET = "usb-wacom-tablet"
EXTENT_X, EXTENT_Y = 5040, 3780  # the tablet's extent: QEMU scales 0..32767 onto it
QMP_MAX = 32767


def tablet_units(value, extent):
    """Where QEMU's tablet reports a QMP absolute position: by integer division."""
    return value * extent // QMP_MAX


def abs_events(x, y):
    return [{"type": "abs", "data": {"axis": "x", "value": x}}, {"type": "abs", "data": {"axis": "y", "value": y}}]


def button_event(button, down):
    return {"type": "btn", "data": {"button": button, "down": down}}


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


class Driver:
    """Plugs fresh emulated tablets and steps them through QMP while input-host follows."""

    def __init__(self, ctx, host):
        self.ctx = ctx
        self.host = host
        self.last_down_when = None
        self.reports = 0  # reports made so far, each of which must give one message
        self.first_sent = self.last_sent = None  # host times (s) of the first and last

    def plug(self, name):
        """Hot-plugs a fresh tablet; returns its node once input-host polls it, or None."""
        ctx, guest = self.ctx, self.ctx.guest
        mark = guest.console_mark()
        messages_before = len(self.host.lines())
        self._sent()
        ctx.qmp.execute("device_add", driver=TABLET, id=name, bus="hc.0")
        index, match = guest.wait_console(r"usbraw: open (\S+) -> (.*)$", mark)
        if not ctx.check(f"{name}: input-host opens the new node", match is not None and match.group(2) == "ok",
                         match.group(0) if match else "no open line in the USB trace"):
            return None
        node = match.group(1)
        _, configured = guest.wait_console(rf"usbraw: {re.escape(node)} SET_CONFIGURATION .*-> status=(\S+)", index)
        ctx.check(f"{name}: the tablet's configuration is set", configured is not None and configured.group(1) == "0",
                  configured.group(0) if configured else "no SET_CONFIGURATION in the USB trace")
        _, mode = guest.wait_console(
            rf"usbraw: {re.escape(node)} CONTROL_TRANSFER request_type=0x21 request=0x09 .*-> status=(\S+)", index)
        ctx.check(f"{name}: SET_REPORT (tablet mode) reaches the tablet", mode is not None and mode.group(1) == "0",
                  mode.group(0) if mode else "no SET_REPORT in the USB trace")
        # A fresh tablet has one report pending: its current state, at the origin.
        _, report = guest.wait_console(rf"usbraw: {re.escape(node)} INTERRUPT_TRANSFER .*-> status=0 ", index)
        ctx.check(f"{name}: the driver polls the tablet", report is not None, "no interrupt transfer completes")
        lines = self.host.wait_messages(messages_before + 1)
        if ctx.check(f"{name}: the first report gives a message", len(lines) > messages_before, "no message"):
            problems = compare_message_fields(lines[messages_before], "B_MOUSE_MOVED",
                                              TabletState().expected("B_MOUSE_MOVED"))
            ctx.check(f"{name}: the first report is the tablet's state at the origin", not problems, problems)
        self.last_down_when = None
        return node

    def _sent(self):
        self.reports += 1
        self.last_sent = time.monotonic()
        if self.first_sent is None:
            self.first_sent = self.last_sent

    def step(self, label, node, events, state, what):
        """Injects one report's worth of events and checks the report that the driver read and
        the one message it must produce."""
        ctx, guest = self.ctx, self.ctx.guest
        before = len(self.host.lines())
        mark = guest.console_mark()
        self._sent()
        ctx.qmp.send_events(*events)
        _, report = guest.wait_console(
            rf"usbraw: {re.escape(node)} INTERRUPT_TRANSFER .*-> status=0 length=7 data=((?:[0-9a-f]{{2}} ?){{7}})$", mark)
        expected_x, expected_y = tablet_units(state.x, EXTENT_X), tablet_units(state.y, EXTENT_Y)
        if report is None:
            ctx.check(f"{label}: the driver reads a report", False, "no 7-byte report in the USB trace")
        else:
            data = bytes.fromhex(report.group(1))
            x, y = data[1] | data[2] << 8, data[3] | data[4] << 8
            ctx.check(f"{label}: the tablet reports ({expected_x}, {expected_y})", (x, y) == (expected_x, expected_y),
                      f"report {report.group(1)}: ({x}, {y})")
        lines = self.host.wait_messages(before + 1)
        if not ctx.check(f"{label}: a message arrives", len(lines) > before, "none in time"):
            return None
        line = lines[before]
        clicks = None
        if what == "B_MOUSE_DOWN":
            when = field_of(line, "when")
            # Two presses within the default double-click interval (500000 us) count as a double click.
            clicks = (2 if self.last_down_when is not None and isinstance(when, int)
                      and when - self.last_down_when < 500000 else 1)
            self.last_down_when = when
        problems = compare_message_fields(line, what, state.expected(what, clicks))
        ctx.check(f"{label}: {what} {line}" if not problems else f"{label}: {what}", not problems, problems)
        return line


def field_of(line, name):
    message = parse_message(line)
    return field(message, name) if message else None


@scenario("qemu-tablet", order=10)
def qemu_tablet(ctx):
    """QEMU's emulated tablet: reports and messages step by step, unplug, a fresh tablet, SIGTERM"""
    hubs = ctx.sh("ls /dev/bus/usb/*/*").split()
    mark = ctx.guest.console_mark()
    host = ctx.input_host(args=["--trace-usb"], stderr="console")

    # The root hubs are real usbfs nodes too: input-host reads them through the backend and refuses them.
    for hub in hubs:
        _, opened = ctx.guest.wait_console(rf"usbraw: open {re.escape(hub)} -> (.*)$", mark, timeout=30)
        _, closed = ctx.guest.wait_console(rf"usbraw: close {re.escape(hub)}$", mark, timeout=30)
        ctx.check(f"root hub {hub} is read through usbfs and refused",
                  opened is not None and opened.group(1) == "ok" and closed is not None,
                  (opened.group(0) if opened else "not opened") + ("" if closed else "; not closed"))

    driver = Driver(ctx, host)
    node = driver.plug("tablet1")
    if node is None:
        return
    state = TabletState()
    current = [node]  # the tablet's node, for its reports in the USB trace

    def move(label, x, y):
        state.x, state.y = x, y
        driver.step(label, current[0], abs_events(x, y), state, "B_MOUSE_MOVED")

    def press(label, button, down, what, x=None, y=None):
        events = []
        if x is not None:
            state.x, state.y = x, y
            events += abs_events(x, y)
        setattr(state, button, down)
        events.append(button_event(button, down))
        driver.step(label, current[0], events, state, what)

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
    mark = ctx.guest.console_mark()
    messages_before = len(host.lines())
    ctx.qmp.execute("device_del", id="tablet1")
    _, closed = ctx.guest.wait_console(rf"usbraw: close {re.escape(node)}$", mark)
    ctx.check("device_del: input-host withdraws the tablet (its node closes)", closed is not None,
              "no close line in the USB trace")
    failures = [line for line in ctx.guest.console_since(mark)
                if re.search(rf"usbraw: {re.escape(node)} INTERRUPT_TRANSFER", line)]
    ctx.check("device_del: the pending transfer fails", any(not re.search(r"-> status=0 ", line) for line in failures),
              f"transfers after the unplug: {failures[:3]}")
    ctx.check("device_del: the unplug sends no message", len(host.lines()) == messages_before,
              f"{len(host.lines()) - messages_before} messages")

    # A fresh tablet (QEMU gives a re-plugged one a new node) is offered and driven in its turn.
    node2 = driver.plug("tablet2")
    if node2 is None:
        return
    ctx.check("device_add: the new tablet has a node of its own", node2 != node, f"{node2} again")
    current[0] = node2
    state = TabletState()
    move("tablet2: move to the far corner (32767, 32767)", QMP_MAX, QMP_MAX)
    press("tablet2: left button down at (100, 200)", "left", True, "B_MOUSE_DOWN", 100, 200)
    press("tablet2: left button up", "left", False, "B_MOUSE_UP")

    # Stopping with a transfer pending on a real device: input-host ends cleanly at SIGTERM.
    status = host.stop(timeout=20)
    ctx.check("SIGTERM with the tablet plugged in: input-host stops and exits 0", status == 0,
              f"exit status {status}")
    lines = host.lines()
    bad = [line for line in lines if field_of(line, "when") is None]
    ctx.check("input-host's standard output holds messages only", not bad, f"{bad[:3]}")
    # Each report above made one message, no more (a first one per plug, then one per step).
    ctx.check("one message per report, none twice", len(lines) == driver.reports,
              f"{len(lines)} messages for {driver.reports} reports")
    # The steps came one after the other, each after the message of the one before: "when" grows,
    # over about the time the steps took on the host (the guest's clock runs at the host's pace).
    whens = [field_of(line, "when") for line in lines]
    steps = [i for i in range(1, len(whens)) if not (isinstance(whens[i], int) and whens[i] > whens[i - 1])]
    ctx.check("\"when\" grows from message to message", not steps,
              f"messages {steps[:5]}: {[whens[i - 1:i + 1] for i in steps[:3]]}")
    if isinstance(whens[0], int) and isinstance(whens[-1], int):
        span_us = whens[-1] - whens[0]
        host_us = (driver.last_sent - driver.first_sent) * 1e6
        ctx.check("\"when\" spans the time the reports took", 0.5 * host_us <= span_us <= 1.5 * host_us + 100_000,
                  f"{span_us} us in the messages, {host_us:.0f} us on the host")
    ctx.qmp.execute("device_del", id="tablet2")


@scenario("probe", order=5, ci=False)
def probe(ctx):
    """Only shows QEMU's tablet as a USB device with a usbfs node, and its descriptors"""
    ctx.qmp.execute("device_add", driver=TABLET, id="probe1", bus="hc.0")
    found = None
    for _ in range(100):
        status, output = ctx.agent.run(
            "for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/idVendor 2>/dev/null)\" = 056a ] && "
            "printf '%s %s:%s /dev/bus/usb/%03d/%03d\\n' $d $(cat $d/idVendor) $(cat $d/idProduct) "
            "$(cat $d/busnum) $(cat $d/devnum); done; true")
        if output.strip():
            found = output.split()
            break
    if ctx.check("the tablet shows as a USB device with a usbfs node", found is not None and found[1] == "056a:0000",
                 " ".join(found) if found else "no tablet"):
        node = found[2]
        descriptors = ctx.sh(f"stat -c %a {node}; hexdump -v -e '/1 \"%02x \"' {node}").split()
        ctx.check("its usbfs node yields the descriptors", descriptors[1:3] == ["12", "01"], " ".join(descriptors))
        ctx.note(f"{node} mode {descriptors[0]}: descriptors {' '.join(descriptors[1:])}")
    ctx.qmp.execute("device_del", id="probe1")
