"""Speed on the real USB stack (a benchmark, not in CI: scripts/bench --realstack runs it through
bench/qemu-steps.py). QEMU's tablet is moved by QMP in steps of a fixed interval, each step to a
position of its own, once read by input-host through usbfs and once by the kernel's own driver
(read from evdev), and once by e2e-usbfs-floor, the least a program outside the kernel does to
hand the reports to a reader (the floor of input-host), and once by e2e-usbfs-floor --libusb,
the same through libusb's event handling as input-host's transfers go, in the same guest;
usbmon's text records every URB meanwhile. Every reader runs once unmeasured first (a fresh
guest is slower for a while, whoever runs), each round starts with another reader, and the first
report of each run is of a position that is not measured (the first a process handles is slow).

- Lost: a position that never reaches a message (input-host) or an event (the kernel's driver).
  The tablet sends only its latest state, so a report that is not polled in time is replaced by
  the next. Its endpoint is polled every 8 ms (bInterval 10 of a full-speed device, rounded down
  to a power of two by the xHCI controller): at shorter steps no reader can get every position,
  and "the tablet's own limit" counts what no reader can get.
- Latency: from the completion of the URB that carried a position (usbmon's "C" line) to the line
  of its message as e2e-stamp read it (input-host, and the floor's line), and to the event's time
  and to its read by e2e-evdev (the kernel's driver). All three use CLOCK_MONOTONIC; usbmon's is modulo 4096 s.

Writes realstack.json into the scenario's folder of the share (build/qemu-e2e/share/realstack/).
"""

import bisect
import json
import os
import time

from framework import KERNEL_TABLET_DRIVER, field, parse_message, scenario
from framework import evdev as evdev_format
from framework import usbmon
from framework.context import GUEST_BIN, InputHost

TABLET = "usb-wacom-tablet"
EXTENT_X = 5040
QMP_MAX = 32767
KERNEL_PEN = "Wacom Penpartner Pen"
STEPS = int(os.environ.get("REALSTACK_STEPS", "600"))
INTERVALS = [int(v) for v in os.environ.get("REALSTACK_INTERVALS", "8 5").split()]
# Rounds of every reader at every interval, one after the other, so that a slow spell of the
# machine falls on all of them alike; each reader's rounds at one interval make one run.
ROUNDS = max(1, int(os.environ.get("REALSTACK_ROUNDS", "1")))
# Before the rounds, every reader runs once with this many steps, unmeasured: the first runs
# in a fresh guest are slower whoever runs them (the guest and QEMU warming up), and the reader
# that went first took all of that. Each round then starts with another reader.
WARMUP_STEPS = int(os.environ.get("REALSTACK_WARMUP_STEPS", "150"))
POLL_MS = 8
MODULO_US = 4096 * 1_000_000


def abs_events(x, y):
    return [{"type": "abs", "data": {"axis": "x", "value": x}}, {"type": "abs", "data": {"axis": "y", "value": y}}]


def tablet_x(value):
    return value * EXTENT_X // QMP_MAX


def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    index = max(0, min(len(ordered) - 1, int(-(-q * len(ordered) // 1)) - 1))
    return ordered[index]


def summary(values):
    return {"count": len(values), "p50_us": percentile(values, 0.50), "p99_us": percentile(values, 0.99),
            "max_us": max(values) if values else None}


# Each list of samples of a run and the summary made of it.
SUMMARIES = {"samples_us": ("completion_to_line_read", "completion_to_event"),
             "read_samples_us": ("completion_to_event_read",),
             "when_samples_us": ("completion_to_when",)}


def merged(runs):
    """The runs of one reader at one interval, one a round, as one run: counts summed, samples
    pooled and summarised again."""
    out = dict(runs[0])
    for key in ("steps", "lost", "lost_at_the_tablet", "delivered_by_the_bus"):
        out[key] = sum(r[key] for r in runs)
    out["sent_over_s"] = round(sum(r["sent_over_s"] for r in runs), 3)
    for samples, summaries in SUMMARIES.items():
        if samples in out:
            out[samples] = [v for r in runs for v in r[samples]]
            for name in summaries:
                if name in out:
                    out[name] = summary(out[samples])
    out["rounds"] = len(runs)
    return out


def since(later, earlier):
    """later - earlier in microseconds, usbmon's clock being modulo 4096 s."""
    return (later % MODULO_US - earlier % MODULO_US) % MODULO_US


class Monitor:
    """usbmon's text of every bus, kept in the guest's memory until stopped."""

    def __init__(self, ctx, name):
        self.ctx, self.name = ctx, name
        self.job = ctx.agent.start(f"mkdir -p /tmp/pids && {{ cat /sys/kernel/debug/usb/usbmon/0u >/tmp/{name}.mon & "
                                   f"echo $! >/tmp/pids/{name}; wait; }}")
        time.sleep(0.2)

    def stop(self):
        self.ctx.agent.run(f"kill $(cat /tmp/pids/{self.name}) 2>/dev/null; true")
        self.job.wait(10)
        self.ctx.sh(f"cp /tmp/{self.name}.mon {self.ctx.folder}/{self.name}.mon && rm -f /tmp/{self.name}.mon")
        with open(self.ctx.host_path(f"{self.ctx.folder}/{self.name}.mon"), encoding="utf-8", errors="replace") as f:
            return usbmon.parse(f.read())


def first_completions(events, device):
    """The completion time of the first URB that carried each x of the tablet's reports."""
    out = {}
    for e in usbmon.interrupt_completions(events, device.bus, device.device):
        if len(e.data) >= 5 and e.data[0] == 2:
            out.setdefault(e.data[1] | e.data[2] << 8, e.time_us)
    return out


def plug(ctx, name):
    """Plugs a tablet: the guest's new USB device (the ports, and so the devices' names, are
    used again once a tablet has been unplugged)."""
    present = [d.name for d in ctx.usb_devices(product="0000")]
    ctx.qmp.execute("device_add", driver=TABLET, id=name, bus="hc.0")
    return ctx.wait_usb_device(product="0000", exclude=present, timeout=30)


def unplug(ctx, name, device):
    """Unplugs the tablet and waits until the guest has let it go."""
    ctx.qmp.execute("device_del", id=name)
    deadline = time.monotonic() + 30
    while any(d.name == device.name for d in ctx.usb_devices(product="0000")) and time.monotonic() < deadline:
        time.sleep(0.1)


def wake(ctx, seconds):
    """Until QEMU takes input for the tablet (it refuses while no device does), then a while for
    the reader to set it up; then a position of no step, so that the reader's first report (the
    first a process handles: its code and data not yet touched, which in this guest costs a
    millisecond or more once) is not one of the measured ones. Without it, every run's first
    step was its slowest, and with eight rounds those eight first steps made the p99 of the
    761 steps that QEMU's tablet delivers at 5 ms."""
    deadline = time.monotonic() + 30
    while True:
        try:
            ctx.qmp.send_events(*abs_events(0, 0))
            break
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    time.sleep(seconds)
    ctx.qmp.send_events(*abs_events(500, 16384))
    time.sleep(0.5)


def step(ctx, interval_ms, steps):
    """Moves the tablet to a new x every interval: the QMP values sent and how long it took (s)."""
    xs = [1000 + 40 * k for k in range(steps)]
    start = time.monotonic()
    for k, x in enumerate(xs):
        deadline = start + k * interval_ms / 1000.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(left, 0.0005))
        ctx.qmp.send_events(*abs_events(x, 16384))
    return xs, time.monotonic() - start


def own_limit(steps, took):
    return steps - min(steps, int(took * 1000 / POLL_MS) + 1)


def run_line_reader(ctx, interval, serial, reader, start, steps):
    """One run of a program whose stamped lines carry the tablet's x (input-host, the floor):
    start(device) gives the running program once the tablet is plugged."""
    monitor = Monitor(ctx, f"mon-{reader}-{interval}-{serial}")
    device = plug(ctx, f"speed-{reader}-{serial}")
    if device is None:
        ctx.check(f"{interval} ms, {reader}: the tablet shows", False, "no 056a:0000 device")
        return None
    program = start(device)
    wake(ctx, 3.0)
    xs, took = step(ctx, interval, steps)
    time.sleep(1.0)
    program.stop()
    events = monitor.stop()
    unplug(ctx, f"speed-{reader}-{serial}", device)
    completions = first_completions(events, device)
    wanted = {tablet_x(x) for x in xs}
    seen = set()
    latency = []
    # The line's "when" (input-host: taken by the polling thread once the report is decoded; the
    # floors: as each makes its line, in libusb's callback with --libusb): how much of the latency
    # is the wake-up and how much the program's own work after it.
    to_when = []
    for stamp, line in program.stamped():
        message = parse_message(line)
        x = field(message, "be:tablet_x") if message else None
        if x is None:
            continue
        tx = round(x * EXTENT_X)
        if tx in wanted and tx not in seen:
            seen.add(tx)
            if tx in completions:
                latency.append(since(stamp, completions[tx]))
                when = field(message, "when")
                if when is not None:
                    to_when.append(since(when, completions[tx]))
    return {"reader": reader, "interval_ms": interval, "steps": len(xs), "sent_over_s": round(took, 3),
            "lost": len(wanted - seen), "lost_at_the_tablet": own_limit(len(xs), took),
            "delivered_by_the_bus": len(wanted & set(completions)),
            "completion_to_line_read": summary(latency), "samples_us": latency,
            "completion_to_when": summary(to_when), "when_samples_us": to_when}


def run_input_host(ctx, interval, serial, steps=STEPS):
    # input-host follows the bus: it runs before the tablet is plugged.
    host = ctx.input_host(name=f"host-{interval}-{serial}", live=False)
    return run_line_reader(ctx, interval, serial, "input-host", lambda device: host, steps)


class UsbfsFloor(InputHost):
    """e2e-usbfs-floor on the tablet's node, its lines read by e2e-stamp into the guest's memory:
    the least a program outside the kernel does to hand the reports to a reader (16 transfers
    queued through usbfs, each sent again after the add-on's pause once its line is written);
    with libusb, the same through libusb's event handling."""

    def __init__(self, context, name, node, libusb=False):
        self.messages_path = f"{context.folder}/{name}.stamped"
        self.stderr_path = f"{context.folder}/{name}.err"
        out = f"/tmp/{name}.stamped"
        command = (
            f"cd {GUEST_BIN} && rm -f /tmp/{name}.fifo && mkfifo /tmp/{name}.fifo && "
            f"{{ e2e-stamp </tmp/{name}.fifo >{out} & stamp=$!; "
            f"./e2e-usbfs-floor {'--libusb ' if libusb else ''}{node} >/tmp/{name}.fifo 2>{self.stderr_path} & "
            f"floor=$!; echo $floor >/tmp/pids/{name}; wait $floor; status=$?; wait $stamp; "
            f"cp {out} {self.messages_path}; exit $status; }}"
        )
        super(InputHost, self).__init__(context, name, command)


def run_floor(ctx, interval, serial, steps=STEPS, libusb=False):
    reader = "libusb-floor" if libusb else "floor"

    def start(device):
        # The kernel's driver binds the tablet first; the floor takes it from there, as input-host does.
        ctx.wait_until("cat /proc/bus/input/devices", lambda out: KERNEL_PEN in out, timeout=30)
        return UsbfsFloor(ctx, f"{reader}-{interval}-{serial}", device.node, libusb)

    return run_line_reader(ctx, interval, serial, reader, start, steps)


def run_libusb_floor(ctx, interval, serial, steps=STEPS):
    return run_floor(ctx, interval, serial, steps, libusb=True)


def run_kernel(ctx, interval, serial, steps=STEPS):
    monitor = Monitor(ctx, f"mon-kernel-{interval}-{serial}")
    reader = ctx.evdev_reader(name=f"evdev-{interval}-{serial}", options=["--name", KERNEL_PEN])
    reader.wait_ready()
    device = plug(ctx, f"speed-kernel-{serial}")
    if device is None:
        ctx.check(f"{interval} ms, kernel: the tablet shows", False, "no 056a:0000 device")
        return None
    _, bound = ctx.wait_until("cat /proc/bus/input/devices", lambda out: KERNEL_PEN in out, timeout=30)
    if not ctx.check(f"{interval} ms: the kernel's driver makes its input device", bound):
        return None
    wake(ctx, 3.0)
    xs, took = step(ctx, interval, steps)
    time.sleep(1.0)
    reader.stop()
    events = monitor.stop()
    unplug(ctx, f"speed-kernel-{serial}", device)
    completions = first_completions(events, device)
    _, frames = evdev_format.parse(reader.text())
    wanted = {tablet_x(x) for x in xs}
    # The input core smooths a position that moved less than twice the axis's fuzz (4 for this
    # tablet; the steps are 6 or 7 units), so an event's ABS_X is not always the report's x: each
    # frame belongs to the last URB that completed before it (one reader, one CPU).
    order = sorted((when, x) for x, when in completions.items() if x in wanted)
    times = [when for when, _ in order]
    seen = set()
    to_event, to_read = [], []
    for frame in frames:
        if "ABS_X" not in frame.values:
            continue
        # (The guest runs for less than 4096 s: its clock and usbmon's agree.)
        at = bisect.bisect_right(times, frame.time_us % MODULO_US) - 1
        if at < 0:
            continue
        when, tx = order[at]
        if tx not in seen:
            seen.add(tx)
            to_event.append(since(frame.time_us, when))
            to_read.append(since(frame.read_us, when))
    return {"reader": "kernel", "interval_ms": interval, "steps": len(xs), "sent_over_s": round(took, 3),
            "lost": len(wanted - seen), "lost_at_the_tablet": own_limit(len(xs), took),
            "delivered_by_the_bus": len(wanted & set(completions)),
            "completion_to_event": summary(to_event), "completion_to_event_read": summary(to_read),
            "samples_us": to_event, "read_samples_us": to_read}


@scenario("realstack", modules=KERNEL_TABLET_DRIVER, ci=False, order=90)
def realstack(ctx):
    """Benchmark: QEMU's tablet stepped at 8 and 5 ms, read by input-host and by the kernel's driver"""
    readers = (run_input_host, run_kernel, run_floor, run_libusb_floor)
    rounds = {}
    serial = 0
    if WARMUP_STEPS > 0:
        for run in readers:
            run(ctx, INTERVALS[0], f"warmup{serial}", WARMUP_STEPS)
            serial += 1
            time.sleep(1.0)
    for round_ in range(ROUNDS):
        for interval in INTERVALS:
            for run in readers[round_ % len(readers):] + readers[:round_ % len(readers)]:
                result = run(ctx, interval, serial)
                serial += 1
                if result is not None:
                    rounds.setdefault((interval, result["reader"]), []).append(result)
                    ctx.note(f"{result['reader']}, {interval} ms steps (round {round_ + 1}): {result['lost']} of "
                             f"{result['steps']} lost (the tablet's own limit {result['lost_at_the_tablet']})")
                time.sleep(1.0)
    runs = [merged(each) for each in rounds.values()]
    with open(ctx.host_path(f"{ctx.folder}/realstack.json"), "w", encoding="utf-8") as f:
        json.dump({"what": "QEMU's tablet in the guest of tests/qemu/run (TCG, one CPU), moved by QMP",
                   "poll_interval_ms": POLL_MS, "rounds": ROUNDS, "warmup_steps": WARMUP_STEPS, "runs": runs},
                  f, indent=1)
    measured = sum(len(each) for each in rounds.values())
    ctx.check("every run was measured", measured == len(readers) * len(INTERVALS) * ROUNDS, f"{measured} runs")


# --- The virtual tablets of each family, attached over USB/IP by vusb-attach ----------------
# vusb-attach makes each report at its time and counts one lost when the next is made before an
# URB has taken it: a controller that has no URB queued does not poll (vhci-hcd passes each URB
# on at once, so the only polling is the URBs the reader keeps queued).

FAMILIES = (("PenPartner", "wacom-usb-session.vusb"), ("Graphire", "graphire-session.vusb"),
            ("Intuos", "intuos2-session.vusb"), ("PL", "pl500-session.vusb"))
DETACHED = r"^detached bus=(\d+) device=(\d+) node=(\S+) port=(\d+) sent=(\d+) lost=(\d+) file=(.*)$"


def retimed(ctx, family, name, interval_ms):
    """The session's file with its reports every interval: its path in the guest and its reports."""
    lines, reports = [], 0
    with open(os.path.join(ctx.root, "recordings", "sessions", name), encoding="utf-8") as f:
        for line in f:
            if line.startswith("E:"):
                rest = line.split(None, 2)[2]
                t = reports * interval_ms * 1000
                lines.append(f"E: {t // 1_000_000}.{t % 1_000_000:06d} {rest}")
                reports += 1
            elif not line.startswith("#"):
                lines.append(line)
    return ctx.write(f"{family.lower()}-{interval_ms}ms.vusb", "".join(lines)), reports


def attach_counted(ctx, file, name):
    device = ctx.vusb_attach([file], name=name, options=["--unplug-after-last"])
    status = device.wait(timeout=120)
    found = device.wait_output(DETACHED, timeout=2)
    if status != 0 or not found:
        ctx.check(f"{name}: vusb-attach serves the file and detaches it", False,
                  f"status {status}, output {device.output()[-400:]!r}")
        return None
    return int(found[0].group(5)), int(found[0].group(6))


def family_runs(ctx, reader):
    runs = []
    for interval in INTERVALS:
        for family, name in FAMILIES:
            file, reports = retimed(ctx, family, name, interval)
            if reader == "input-host":
                host = ctx.input_host(name=f"host-{family}-{interval}", live=False)
                time.sleep(1.0)
            else:
                # usbhid polls only while its input device is open: an evdev reader holds it.
                host = ctx.evdev_reader(name=f"evdev-{family}-{interval}", options=["--vendor", "056a"])
                host.wait_ready()
            counted = attach_counted(ctx, file, f"{reader}-{family}-{interval}")
            host.stop()
            messages = len(host.lines()) if reader == "input-host" else host.text().count(" 0 0 0\n")
            if counted is None:
                continue
            sent, lost = counted
            runs.append({"reader": reader, "family": family, "interval_ms": interval, "reports": reports,
                         "sent": sent, "lost": lost, "messages": messages})
            ctx.note(f"{reader}, {family}, {interval} ms: {sent} of {reports} sent, {lost} lost")
    return runs


def write_runs(ctx, name, runs):
    with open(ctx.host_path(f"{ctx.folder}/{name}"), "w", encoding="utf-8") as f:
        json.dump({"what": "virtual tablets of each family attached by vusb-attach in the guest of tests/qemu/run, "
                           "their sessions retimed to one report every interval", "runs": runs}, f, indent=1)


@scenario("realstack-families", needs=("vusb-attach",), ci=False, order=88)
def realstack_families(ctx):
    """Benchmark: a session of each family every 8 and 5 ms over USB/IP, read by input-host: reports lost"""
    runs = family_runs(ctx, "input-host")
    write_runs(ctx, "families.json", runs)
    ctx.check("every run was measured", len(runs) == len(FAMILIES) * len(INTERVALS), f"{len(runs)} runs")


@scenario("realstack-families-kernel", modules=KERNEL_TABLET_DRIVER, needs=("vusb-attach",), ci=False, order=92)
def realstack_families_kernel(ctx):
    """Benchmark: the same sessions read by the kernel's driver (usbhid keeps an URB queued): reports lost"""
    runs = family_runs(ctx, "kernel")
    write_runs(ctx, "families.json", runs)
    ctx.check("every run was measured", len(runs) == len(FAMILIES) * len(INTERVALS), f"{len(runs)} runs")
