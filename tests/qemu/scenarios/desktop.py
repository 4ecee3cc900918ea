"""input-host on a Linux desktop, with the kernel's own tablet driver (hid, usbhid, wacom), evdev
and uinput loaded: --uinput against the kernel's driver event by event, a recording forwarded
through uinput at its own pace, the tablet given back however input-host ends, --device and
--list, another user and a node's mode, an interface another program holds, and many attaches
(see docs/qemu-e2e.md and docs/kernel-comparison.md)."""

import json
import os
import re
import time

from framework import KERNEL_TABLET_DRIVER, scenario
from framework import evdev
from scenarios.qemu_tablet import TABLET, abs_events, button_event

KERNEL_PEN = "Wacom Penpartner Pen"  # the kernel's name for QEMU's tablet, and input-host's
ASUSER = "/opt/wacom/bin/e2e-asuser 1000 1000"
HOST = "cd /opt/wacom/bin && LD_LIBRARY_PATH=/opt/wacom/bin ./input-host"
TAKING = re.compile(r"input-host: taking the USB device 056a:0000 at (\S+) from the kernel's driver usbhid; "
                    r"usbhid gets it back when input-host exits")
GAVE = re.compile(r"input-host: gave (\S+) back to the kernel's driver usbhid")

# One session of QEMU's tablet: moves, the tip, the side switch, the eraser (its middle button).
SESSION = [
    abs_events(8192, 8192), abs_events(16384, 8192), [button_event("left", True)], abs_events(16384, 16384),
    abs_events(20000, 16384), [button_event("left", False)], [button_event("right", True)],
    [button_event("right", False)], abs_events(24576, 4096), [button_event("middle", True)],
    [button_event("middle", False)], abs_events(4096, 24576),
]
GAP = 0.1  # seconds between reports: well inside input-host's proximity timeout (0.2 s)


def drive(ctx):
    # QEMU's tablet takes host input only once the guest has polled it (the kernel's driver
    # polls once its evdev device is open): the first report is tried until it is taken.
    deadline = time.monotonic() + 5.0
    while True:
        try:
            ctx.qmp.send_events(*SESSION[0])
            break
        except RuntimeError as error:
            if "Input handler not found" not in str(error) or time.monotonic() >= deadline:
                raise
            time.sleep(0.05)
    for events in SESSION[1:]:
        time.sleep(GAP)
        ctx.qmp.send_events(*events)
    time.sleep(GAP)


def plug(ctx, ident, exclude=(), bound=True):
    """Plugs a fresh QEMU tablet: the device once it shows (and usbhid has it, with bound)."""
    present = [d.name for d in ctx.usb_devices(product="0000")]
    ctx.qmp.execute("device_add", driver=TABLET, id=ident, bus="hc.0")
    device = ctx.wait_usb_device(product="0000", exclude=[*exclude, *present])
    if device is not None and bound:
        wait_driver(ctx, device, "usbhid")
    return device


def plug_held_by_usbhid(ctx, name):
    """The QEMU tablet plugged as name and checked to be held by usbhid; None (the check failed) when not."""
    tablet = plug(ctx, name)
    if not ctx.check("usbhid holds the tablet", tablet is not None and ctx.interface_driver(tablet) == "usbhid",
                     f"{tablet}"):
        return None
    return tablet


def unplug(ctx, ident, device):
    ctx.qmp.execute("device_del", id=ident)
    if device is not None:
        ctx.wait_until(f"test -e /sys/bus/usb/devices/{device.name} && echo present || echo gone",
                       lambda out: "gone" in out, timeout=10)


def wait_driver(ctx, device, driver, timeout=10.0):
    """Waits until the tablet's interface 0 has that driver ("" for none): seconds waited, or None."""
    started = time.monotonic()
    _, ok = ctx.wait_until(f"basename $(readlink /sys/bus/usb/devices/{device.name}:1.0/driver) 2>/dev/null; true",
                           lambda out: out.strip() == driver, timeout=timeout, interval=0.02)
    return time.monotonic() - started if ok else None


def pen_states(text, want):
    """The state after each frame of the devices named KERNEL_PEN that want(device) picks: X, Y,
    pressure over the axis' top (to 0.01), BTN_TOUCH, BTN_STYLUS. Frames before the first
    position and frames that change none of these (tool keys only) are left out."""
    devices, frames = evdev.parse(text)
    picked = {i for i, d in devices.items() if d.name == KERNEL_PEN and want(d)}
    state, out, tools = {}, [], []
    for frame in frames:
        if frame.device not in picked:
            continue
        top = devices[frame.device].axes.get("ABS_PRESSURE")
        for name, value in frame.values.items():
            if name == "ABS_PRESSURE" and top and top.maximum:
                value = round(max(value, 0) / top.maximum, 2)
            state[name] = value
            if name in ("BTN_TOOL_PEN", "BTN_TOOL_RUBBER"):
                tools.append((name[9:], value))
        out.append(tuple(state.get(k) for k in ("ABS_X", "ABS_Y", "ABS_PRESSURE", "BTN_TOUCH", "BTN_STYLUS")))
    out = [s for s in out if s[0] is not None and s[1] is not None]
    return [s for i, s in enumerate(out) if i == 0 or s != out[i - 1]], tools, [devices[i] for i in sorted(picked)]


def uinput_node(host, timeout=10.0):
    """The event node of input-host's uinput device, from its line on standard error."""
    deadline = time.monotonic() + timeout
    while True:
        got = re.search(r'is the input device "[^"]*" at (/dev/input/event\d+)', host.stderr())
        if got or time.monotonic() >= deadline:
            return got.group(1) if got else None
        time.sleep(0.05)


@scenario("desktop-uinput", modules=KERNEL_TABLET_DRIVER, order=80)
def desktop_uinput(ctx):
    """One session to the kernel's wacom driver and to input-host --uinput: both evdev devices the same after scaling"""
    # The kernel's driver on a fresh tablet.
    tablet = plug(ctx, "dk1")
    if not ctx.check("the kernel's driver binds a fresh tablet", tablet is not None and
                     ctx.interface_driver(tablet) == "usbhid", f"{tablet}"):
        return
    reader = ctx.evdev_reader("kernel-events", ["--name", KERNEL_PEN])
    ctx.check("the kernel's driver makes its evdev device", reader.wait_ready(10), ctx.input_devices())
    time.sleep(0.3)
    drive(ctx)
    time.sleep(0.4)
    reader.stop()
    unplug(ctx, "dk1", tablet)
    kernel, kernel_tools, kernel_devices = pen_states(reader.text(), lambda d: d.phys.startswith("usb-"))

    # input-host --uinput on another fresh tablet, which usbhid holds first.
    tablet = plug(ctx, "du1")
    host = ctx.input_host("uinput", ["--uinput", "--device", "056a:0000"])
    node = uinput_node(host)
    ctx.check("input-host --uinput makes its input device", node is not None, host.stderr()[-400:])
    ctx.check("input-host holds the tablet", wait_driver(ctx, tablet, "usbfs") is not None,
              ctx.interface_driver(tablet))
    reader = ctx.evdev_reader("uinput-events", ["--name", KERNEL_PEN])
    reader.wait_ready(10)
    time.sleep(0.3)
    drive(ctx)
    time.sleep(0.4)
    reader.stop()
    ctx.check("before detaching usbhid, input-host says so once", len(TAKING.findall(host.stderr())) == 1,
              host.stderr()[-400:])
    uinput, uinput_tools, uinput_devices = pen_states(reader.text(), lambda d: not d.phys.startswith("usb-"))

    for label, devices in (("kernel", kernel_devices), ("uinput", uinput_devices)):
        for d in devices:
            axes = ", ".join(f"{n} {a.minimum}..{a.maximum} res {a.resolution}" for n, a in sorted(d.axes.items()))
            ctx.note(f"{label} device {d.node} \"{d.name}\" id {d.ident}: {axes}")
    ctx.note(f"kernel {len(kernel)} states, uinput {len(uinput)} states (X, Y, pressure, touch, stylus)")
    for i in range(max(len(kernel), len(uinput))):
        k = kernel[i] if i < len(kernel) else None
        u = uinput[i] if i < len(uinput) else None
        ctx.note(f"{i:3}  kernel {k}  uinput {u}{'' if k == u else '   <- differs'}")
    ctx.note(f"tool keys: kernel {kernel_tools}; uinput {uinput_tools}")
    ctx.check("the same session gives the same positions, pressure, touch and side switch on both devices",
              kernel == uinput and len(kernel) >= 10, f"{sum(1 for a, b in zip(kernel, uinput) if a != b)} of "
              f"{max(len(kernel), len(uinput))} states differ")
    ctx.check("the eraser comes and goes as BTN_TOOL_RUBBER on the uinput device",
              ("RUBBER", 1) in uinput_tools and ("RUBBER", 0) in uinput_tools, f"{uinput_tools}")
    if uinput_devices:
        d = uinput_devices[0]
        x, y = d.axes.get("ABS_X"), d.axes.get("ABS_Y")
        ctx.check("the uinput device is laid out as the kernel's: 0..5040 x 0..3780 at 40 units/mm, USB 056a:0000",
                  x and y and (x.maximum, y.maximum, x.resolution, y.resolution) == (5040, 3780, 40, 40)
                  and d.ident.startswith("0003:056a:0000"), f"{d}")

    # Killed: the watchdog gives the tablet back; the uinput device goes with input-host.
    host.signal("KILL")
    host.wait(10)
    waited = wait_driver(ctx, tablet, "usbhid")
    ctx.check("after SIGKILL of input-host --uinput the tablet is back with usbhid", waited is not None,
              ctx.interface_driver(tablet))
    # (Its event node's name may come back at once: usbhid's own device, made again.)
    ctx.check("the uinput device goes when input-host is killed", node is not None and ctx.wait_until(
        "cat /sys/devices/virtual/input/*/name 2>/dev/null; true", lambda out: KERNEL_PEN not in out)[1],
        ctx.input_devices())
    unplug(ctx, "du1", tablet)


@scenario("desktop-handback", modules=KERNEL_TABLET_DRIVER, order=81)
def desktop_handback(ctx):
    """The tablet goes back to usbhid however input-host ends: clean exit (SIGINT, SIGTERM), SIGKILL, abort()"""
    tablet = plug_held_by_usbhid(ctx, "dh1")
    if tablet is None:
        return
    for signal_name, watchdog in (("INT", False), ("TERM", False), ("KILL", True), ("ABRT", True)):
        host = ctx.input_host(f"host-{signal_name.lower()}", ["--device", "056a:0000"])
        taken = wait_driver(ctx, tablet, "usbfs")
        if not ctx.check(f"SIG{signal_name}: input-host takes the tablet", taken is not None,
                         f"{ctx.interface_driver(tablet)!r}; {host.stderr()[-300:]}"):
            host.stop(name="KILL")
            continue
        host.signal(signal_name)
        status = host.wait(10)
        waited = wait_driver(ctx, tablet, "usbhid")
        ctx.check(f"SIG{signal_name}: usbhid has the tablet again" +
                  (f" ({waited * 1000:.0f} ms after the signal was sent)" if waited is not None else ""),
                  waited is not None, f"driver {ctx.interface_driver(tablet)!r}, exit status {status}")
        if signal_name in ("INT", "TERM"):
            ctx.check(f"SIG{signal_name}: input-host ends with 0", status == 0, f"exit status {status}")
        gave = GAVE.search(host.stderr())
        ctx.check(f"SIG{signal_name}: " + ("the watchdog gave the tablet back" if watchdog
                                           else "input-host gave it back itself (no line of the watchdog)"),
                  (gave is not None) == watchdog, host.stderr()[-300:])

    # The control: without a watchdog, a process that took the interface from usbhid and is
    # killed leaves the tablet with no driver; USBDEVFS_CONNECT binds usbhid again.
    claim = ctx.agent.start(f"mkdir -p /tmp/pids; echo $$ >/tmp/pids/claim; exec /opt/wacom/bin/e2e-claim {tablet.node} 0 --detach")
    ctx.wait_until(f"basename $(readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver)",
                   lambda out: out.strip() == "usbfs")
    ctx.sh("kill -KILL $(cat /tmp/pids/claim)")
    claim.wait(10)
    time.sleep(0.5)
    ctx.check("control: a killed program that detached usbhid leaves the tablet with no driver",
              ctx.interface_driver(tablet) == "", ctx.interface_driver(tablet))
    claim = ctx.agent.start(f"mkdir -p /tmp/pids; echo $$ >/tmp/pids/claim; exec /opt/wacom/bin/e2e-claim {tablet.node} 0 --detach")
    ctx.wait_until(f"basename $(readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver)",
                   lambda out: out.strip() == "usbfs")
    ctx.sh("kill -TERM $(cat /tmp/pids/claim)")
    claim.wait(10)
    ctx.check("control: USBDEVFS_CONNECT binds usbhid again", wait_driver(ctx, tablet, "usbhid") is not None,
              ctx.interface_driver(tablet))
    unplug(ctx, "dh1", tablet)


@scenario("desktop-select", modules=KERNEL_TABLET_DRIVER, order=82)
def desktop_select(ctx):
    """--list as root and as another user; --device by bus:device, vendor:product and node path, and what it leaves alone"""
    tablet = plug_held_by_usbhid(ctx, "ds1")
    if tablet is None:
        return
    where = f"{tablet.bus:03d}:{tablet.device:03d}"
    status, listed = ctx.agent.run(f"{HOST} --list")
    ctx.note("--list:\n" + listed.rstrip())
    row = re.search(rf"^{where}\s+056a:0000\s+Wacom USB\s+usbhid\s+may open\s+{tablet.node}$", listed, re.M)
    ctx.check("--list: the tablet with its model, usbhid and 'may open'; exit 0", status == 0 and row is not None,
              f"status {status}")
    hubs = re.findall(r"^\d{3}:\d{3}\s+1d6b:\S+\s+\(not a supported tablet", listed, re.M)
    ctx.check("--list: the root hubs, not supported", len(hubs) >= 2, f"{len(hubs)} hubs")
    status, listed = ctx.agent.run(f"cd /opt/wacom/bin && LD_LIBRARY_PATH=/opt/wacom/bin {ASUSER} ./input-host --list")
    row = re.search(rf"^{where}\s+056a:0000\s+Wacom USB\s+usbhid\s+may not open \(Permission denied\)", listed, re.M)
    ctx.check("--list as another user: the tablet this user may not open, and why", status == 0 and row is not None,
              listed[-400:])

    for selector in (where, "056a:0000", tablet.node):
        host = ctx.input_host(f"select-{len(selector)}", ["--device", selector])
        taken = wait_driver(ctx, tablet, "usbfs")
        ctx.check(f"--device {selector} takes the tablet", taken is not None,
                  f"{ctx.interface_driver(tablet)!r}; {host.stderr()[-300:]}")
        status = host.stop()
        ctx.check(f"--device {selector}: ends with 0 and gives it back",
                  status == 0 and wait_driver(ctx, tablet, "usbhid") is not None,
                  f"status {status}, driver {ctx.interface_driver(tablet)!r}")
    host = ctx.input_host("select-other", ["--device", "056a:0010", "--device", "009:009", "--trace-usb"])
    # Long enough for input-host to have walked and opened every node it would take.
    _, walked = ctx.wait_until(f"grep -c 'usbraw: open' {host.stderr_path}", lambda out: out.strip().isdigit() and
                               int(out.strip()) >= 2, timeout=5)
    time.sleep(1.0)
    driver = ctx.interface_driver(tablet)
    status = host.stop()
    ctx.check("--device naming other tablets leaves this one to usbhid (input-host ran, walked the nodes and "
              "ends with 0)",
              walked and status == 0 and driver == "usbhid" and not TAKING.search(host.stderr()),
              f"walked {walked}, status {status}, {driver!r}; {host.stderr()[-300:]}")
    status, output = ctx.agent.run(f"{HOST} --device x")
    ctx.check("--device x: one line that names the three forms, exit 1",
              status == 1 and output.strip().splitlines() == [
                  "input-host: --device \"x\" names no device: give BUS:DEVICE (001:002), VENDOR:PRODUCT "
                  "(056a:0010) or the node's path (/dev/bus/usb/001/002)"], f"{status}: {output}")
    unplug(ctx, "ds1", tablet)


def policies_of(stats):
    """The scheduling policy (0 normal, 2 SCHED_RR) of each polling thread in the text of a
    process's /proc/PID/task/*/stat files: {thread name: policy}, threads named after a model."""
    policies = {}
    for line in stats.splitlines():
        if "(" not in line or ")" not in line:
            continue
        name = line[line.index("(") + 1:line.rindex(")")]
        fields = line[line.rindex(")") + 2:].split()
        if name.startswith("Wacom") and len(fields) > 38:
            policies[name] = int(fields[38])  # the stat file's 41st field
    return policies


@scenario("desktop-access", modules=KERNEL_TABLET_DRIVER, order=83)
def desktop_access(ctx):
    """Another user: one line with the fix for a node it may not open, tried again once its mode changes; the real-time priority line, and what it says to do"""
    tablet = plug_held_by_usbhid(ctx, "da1")
    if tablet is None:
        return
    # The user has a name (the line about priority names it); the guest has no passwd file of its own.
    ctx.sh(f"chmod 0600 {tablet.node}; mkdir -p /tmp/user /tmp/pids && chmod 0777 /tmp/user; test -e /etc/passwd || "
           f"{{ mkdir -p /etc && echo 'desk:x:1000:1000::/tmp/user:/bin/sh' >/etc/passwd && touch /tmp/user/passwd; }}")
    job = ctx.agent.start(f"cd /opt/wacom/bin && LD_LIBRARY_PATH=/opt/wacom/bin {ASUSER} ./input-host "
                          f">/dev/null 2>/tmp/user/err & echo $! >/tmp/pids/user; wait $!")
    output, said = ctx.wait_until("cat /tmp/user/err", lambda out: "cannot open" in out, timeout=10)
    time.sleep(0.5)
    output = ctx.agent.run("cat /tmp/user/err")[1]
    ctx.note("another user's input-host:\n" + output.rstrip())
    refused = re.findall(r"^input-host: cannot open Wacom USB \(056a:0000\) at (\S+): Permission denied\. Give your "
                         r"user access with the project's udev rule 70-wacom-usb-tablet\.rules.*sudo udevadm control "
                         r"--reload.*It is tried again as soon as its permissions change\.$", output, re.M)
    ctx.check("one line names the tablet and the fix (the udev rule, the reload), none for the hubs",
              said and refused == [tablet.node] and output.count("cannot open") == 1, output[-500:])
    ctx.check("the tablet stays with usbhid meanwhile", ctx.interface_driver(tablet) == "usbhid",
              ctx.interface_driver(tablet))
    ctx.sh(f"chmod 0666 {tablet.node}")
    taken = wait_driver(ctx, tablet, "usbfs")
    ctx.check("once the node's mode allows it, the tablet is taken (its attribute change seen)", taken is not None,
              ctx.agent.run("cat /tmp/user/err")[1][-300:])
    stats, started = ctx.wait_until("cat /proc/$(cat /tmp/pids/user)/task/*/stat 2>/dev/null; true",
                                    lambda out: "Wacom USB" in policies_of(out), timeout=5)
    output = ctx.agent.run("cat /tmp/user/err")[1]
    priority = re.findall(r"^input-host: the tablets' polling threads run at normal priority: .*latency.*"
                          r"To grant it, give the user an rtprio limit: a line 'desk - rtprio 20' in a file "
                          r"under /etc/security/limits\.d/, then log in again\.$", output, re.M)
    ctx.check("not root: the polling thread runs at normal priority, which is said once, with its cost and how "
              "to grant it (the user named)",
              started and policies_of(stats) == {"Wacom USB": 0} and len(priority) == 1,
              f"{policies_of(stats)}; {output[-500:]}")
    ctx.sh("kill -TERM $(cat /tmp/pids/user)")
    status = job.wait(10)
    ctx.check("the other user's input-host ends with 0 and usbhid has the tablet again",
              status == 0 and wait_driver(ctx, tablet, "usbhid") is not None,
              f"status {status}, driver {ctx.interface_driver(tablet)!r}")

    # What the line says to do: the same user with an rtprio limit of 20, as a line of
    # limits.d gives it at login.
    job = ctx.agent.start(f"cd /opt/wacom/bin && LD_LIBRARY_PATH=/opt/wacom/bin /opt/wacom/bin/e2e-asuser "
                          f"--rtprio 20 1000 1000 ./input-host >/dev/null 2>/tmp/user/err & "
                          f"echo $! >/tmp/pids/user; wait $!")
    taken = wait_driver(ctx, tablet, "usbfs")
    stats, started = ctx.wait_until("cat /proc/$(cat /tmp/pids/user)/task/*/stat 2>/dev/null; true",
                                    lambda out: "Wacom USB" in policies_of(out), timeout=5)
    output = ctx.agent.run("cat /tmp/user/err")[1]
    ctx.note("the user's input-host with an rtprio limit of 20:\n" + output.rstrip())
    ctx.check("with an rtprio limit of 20 the tablet is taken, its polling thread runs SCHED_RR and nothing is "
              "said about priority",
              taken is not None and started and policies_of(stats) == {"Wacom USB": 2} and
              "normal priority" not in output, f"{policies_of(stats)}; {output[-300:]}")
    ctx.sh("kill -TERM $(cat /tmp/pids/user)")
    status = job.wait(10)
    ctx.check("it ends with 0 and usbhid has the tablet again",
              status == 0 and wait_driver(ctx, tablet, "usbhid") is not None,
              f"status {status}, driver {ctx.interface_driver(tablet)!r}")
    ctx.sh("test -e /tmp/user/passwd && rm -f /etc/passwd /tmp/user/passwd && rmdir /etc 2>/dev/null; true")
    unplug(ctx, "da1", tablet)


TRACING = "/sys/kernel/debug/tracing"
TRACE_LINE = re.compile(r"^\s*(.+)-(\d+)\s+\[\d+\]\s.*?\s([\d.]+): (\w+) <-(\w+)", re.M)


def start_trace(ctx, functions):
    """Traces every call of the kernel functions (the function tracer): False without one."""
    names = " ".join(functions)
    return ctx.agent.run(f"echo 0 >{TRACING}/tracing_on && echo {names} >{TRACING}/set_ftrace_filter && "
                         f"echo function >{TRACING}/current_tracer && echo >{TRACING}/trace && "
                         f"echo 1 >{TRACING}/tracing_on")[0] == 0


def stop_trace(ctx):
    """The calls traced since start_trace: [(command, thread id, seconds, function, caller)]."""
    text = ctx.agent.run(f"echo 0 >{TRACING}/tracing_on; cat {TRACING}/trace; echo nop >{TRACING}/current_tracer")[1]
    return [(m.group(1).strip(), m.group(2), float(m.group(3)), m.group(4), m.group(5))
            for m in TRACE_LINE.finditer(text)]


@scenario("desktop-busy", modules=KERNEL_TABLET_DRIVER, order=84)
def desktop_busy(ctx):
    """An interface another program holds: one line, claims tried again after 0.25 s, doubling to 5 s, taken once free"""
    tablet = plug_held_by_usbhid(ctx, "db1")
    if tablet is None:
        return
    claim = ctx.agent.start(f"mkdir -p /tmp/pids; echo $$ >/tmp/pids/claim; exec /opt/wacom/bin/e2e-claim {tablet.node} 0 --detach")
    ctx.wait_until(f"basename $(readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver)",
                   lambda out: out.strip() == "usbfs")
    # Every usbfs ioctl, through the kernel's function tracer: while the interface is busy,
    # input-host's only ones are its claims (libusb's USBDEVFS_DISCONNECT_CLAIM, refused).
    traced = start_trace(ctx, ["usbdev_ioctl"])
    host = ctx.input_host("busy", ["--device", "056a:0000"])
    _, said = ctx.wait_until(f"cat {host.stderr_path}", lambda out: "held by another program" in out, timeout=10)
    held = 13.5  # seconds: tries at 0.25, 0.75, 1.75, 3.75, 7.75 and 12.75 s
    time.sleep(held)
    calls = stop_trace(ctx)
    ctx.sh("kill -TERM $(cat /tmp/pids/claim)")
    claim.wait(10)
    _, freed = ctx.wait_until(f"cat {host.stderr_path}", lambda out: "is free now: taken" in out, timeout=10)
    err = host.stderr()
    ctx.check("a busy interface is said once, naming the tablet", said and len(re.findall(
        r"^input-host: the USB device 056a:0000 at \S+ is held by another program \(a second input-host, or one "
        r"that claimed its interface\): trying again, every 5 s at the longest$", err, re.M)) == 1, err[-400:])
    if traced:
        pid = ctx.agent.run("cat /tmp/pids/busy")[1].strip()
        times = [t for _, tid, t, _, _ in calls if _same_process(ctx, tid, pid)]
        # One try is a burst of ioctls; the set-up's requests are the first burst.
        tries = [t for i, t in enumerate(times) if i == 0 or t - times[i - 1] > 0.1]
        gaps = [round(b - a, 2) for a, b in zip(tries, tries[1:])]
        ctx.note(f"input-host's usbfs ioctls while busy: {len(times)} in {len(tries)} bursts, {gaps} s apart")
        expected = [0.25, 0.5, 1.0, 2.0, 4.0, 5.0]
        ctx.check("the claims are tried again 0.25, 0.5, 1, 2, 4 and 5 s apart (no busy loop)",
                  # Never sooner than the pause (a busy loop would be); later only by what a guest that
                  # waits for the host's CPU adds (seen: 2.4 s for 2 on a machine with load 20).
                  len(gaps) == len(expected) and all(e - (0.05 + e * 0.05) <= g <= e * 1.5 + 0.25
                                                     for g, e in zip(gaps, expected)),
                  f"gaps {gaps}")
    else:
        ctx.note("no function tracer in this kernel: the claims' times are not seen")
    ctx.check("once the other program lets go, input-host says so and takes the tablet",
              freed and wait_driver(ctx, tablet, "usbfs") is not None, err[-300:])
    status = host.stop()
    ctx.check("it ends with 0 and usbhid has the tablet again", status == 0 and
              wait_driver(ctx, tablet, "usbhid") is not None, f"status {status}, {ctx.interface_driver(tablet)!r}")
    unplug(ctx, "db1", tablet)


def _same_process(ctx, tid, pid):
    """Whether thread tid belongs to process pid (input-host's threads claim, not only its main one)."""
    if tid == pid:
        return True
    cache = ctx.__dict__.setdefault("_threads", {})
    if pid not in cache:
        cache[pid] = set(ctx.agent.run(f"ls /proc/{pid}/task 2>/dev/null; true")[1].split())
    return tid in cache[pid]


ATTACHES = int(os.environ.get("E2E_ATTACHES", "15"))


@scenario("desktop-attaches", modules=KERNEL_TABLET_DRIVER, order=85)
def desktop_attaches(ctx):
    """Many attaches with the kernel's drivers loaded: each tablet taken once configured, never configured again"""
    ctx.sh("dmesg -c >/dev/null")
    # Who configures each device: the kernel's enumeration (a kernel worker) calls
    # usb_set_configuration once per device; usbfs' SET_CONFIGURATION calls it from the process.
    traced = start_trace(ctx, ["usb_set_configuration"])
    host = ctx.input_host("attaches", ["--trace-usb"])
    time.sleep(0.5)
    taken = 0
    for i in range(ATTACHES):
        tablet = plug(ctx, f"dm{i}", bound=False)
        if tablet is None:
            ctx.note(f"attach {i}: no device showed; the kernel said: "
                     f"{ctx.agent.run('dmesg | tail -n 5')[1].strip()}")
            ctx.qmp.execute("device_del", id=f"dm{i}")
            continue
        if wait_driver(ctx, tablet, "usbfs", timeout=10) is not None:
            taken += 1
        else:
            ctx.note(f"attach {i}: {tablet} not taken: {ctx.interface_driver(tablet)!r}")
        time.sleep(0.3)
        unplug(ctx, f"dm{i}", tablet)
    status = host.stop()
    calls = stop_trace(ctx) if traced else []
    by_kernel = [c for c in calls if c[0].startswith("kworker")]
    by_others = [c for c in calls if not c[0].startswith("kworker")]
    kernel_log = ctx.agent.run("dmesg")[1]
    warnings = [line for line in kernel_log.splitlines() if "did not claim interface" in line
                or "claimed by usbhid while" in line or "rejected a configuration change" in line]
    ctx.note(f"{ATTACHES} attaches: {taken} taken; usb_set_configuration by the kernel's enumeration "
             f"{len(by_kernel)}, by a process {by_others[:3]}; kernel warnings: {warnings[:3]}")
    ctx.check(f"{ATTACHES} attaches with usbhid and wacom loaded: input-host takes each tablet", taken == ATTACHES,
              f"{taken} taken")
    if traced:
        ctx.check("each device is configured once, by the kernel (input-host never configures it again)",
                  len(by_kernel) == ATTACHES and not by_others, f"kernel {len(by_kernel)}, others {by_others[:3]}")
    else:
        ctx.note("no function tracer in this kernel: who configured the devices is not seen")
    ctx.check("no interface used before its claim, no configuration change refused", not warnings, warnings[:3])
    ctx.check("input-host ends with 0", status == 0, f"status {status}")


DEBUG_EVENTS = "/usr/libexec/libinput/libinput-debug-events"


@scenario("desktop-replay", modules=KERNEL_TABLET_DRIVER, order=86)
def desktop_replay(ctx):
    """input-host --uinput --replay: a recording drives Linux input at its own pace, with no tablet plugged"""
    recording = ctx.put(f"{ctx.root}/recordings/graphire.vusb")
    times = [float(line.split()[1]) for line in open(f"{ctx.root}/recordings/graphire.vusb") if line.startswith("E: ")]
    span = times[-1] - times[0]
    reader = ctx.evdev_reader("replay-events", ["--name", "Wacom Graphire Pen"])
    host = ctx.input_host("replay", ["--uinput", "--replay", recording], live=False)
    # libinput, where the guest has it, on the same device. The guest has no udev: the device's
    # entry in udev's database (what udev's input_id builtin would write) is made by hand.
    libinput = None
    has_libinput = ctx.agent.run(f"test -x {DEBUG_EVENTS}")[0] == 0
    node = uinput_node(host) if has_libinput else None
    if node is not None:
        ctx.sh(f"mkdir -p /run/udev/data && d=$(cat /sys/class/input/{node.split('/')[-1]}/dev) && "
               f"printf 'I:1\\nE:ID_INPUT=1\\nE:ID_INPUT_TABLET=1\\nG:seat\\n' >/run/udev/data/c$d")
        libinput = ctx.agent.start(f"{DEBUG_EVENTS} --device {node} >/tmp/libinput.txt 2>&1 & echo $! "
                                   f">/tmp/pids/libinput; wait $!")
    status = host.wait(60)
    time.sleep(0.3)
    reader.stop()
    if libinput is not None:
        ctx.agent.run("kill $(cat /tmp/pids/libinput)")
        libinput.wait(10)
        seen = ctx.agent.run("cat /tmp/libinput.txt")[1]
        ctx.write("libinput.txt", seen)
        axes = [line for line in seen.splitlines() if "TABLET_TOOL_AXIS" in line or "TABLET_TOOL_TIP" in line]
        pressures = [float(m) for m in re.findall(r"pressure: ([\d.]+)", seen)]
        ctx.note(f"libinput debug-events: {len(axes)} tablet tool events; e.g. {axes[len(axes) // 2] if axes else seen[-300:]}")
        ctx.check("libinput sees a tablet tool with pressure on the uinput device",
                  "TABLET_TOOL_PROXIMITY" in seen and axes and pressures and max(pressures) > 0,
                  seen[-400:])
    elif has_libinput:
        ctx.check("libinput: the uinput device's node is named", False, host.stderr()[-300:])
    else:
        ctx.note("no libinput-debug-events in the guest (the host has no libinput-tools): not checked")
    devices, frames = evdev.parse(reader.text())
    ctx.check("input-host --uinput --replay makes the Graphire's input device and ends with 0",
              status == 0 and len(devices) == 1, f"status {status}, devices {list(devices.values())}; "
              f"{host.stderr()[-300:]}")
    if not frames:
        ctx.check("the replayed pen's events are read", False, "no events")
        return
    took = (frames[-1].time_us - frames[0].time_us) / 1e6
    ctx.check(f"the recording plays at its own pace: its events span {took:.2f} s of a {span:.2f} s recording",
              span * 0.9 <= took <= span * 1.1 + 0.3, f"{took:.2f} s")
    xs = [f.values["ABS_X"] for f in frames if "ABS_X" in f.values]
    pressures = [f.values["ABS_PRESSURE"] for f in frames if "ABS_PRESSURE" in f.values]
    ctx.check(f"the replayed pen moves over the Graphire's extent with pressure ({len(frames)} frames)",
              len(frames) > 50 and xs and 0 <= min(xs) and max(xs) <= 10206 and pressures and max(pressures) > 0,
              f"{len(frames)} frames, x {min(xs) if xs else None}..{max(xs) if xs else None}")



# --- Every family through uinput, against the kernel's driver over USB/IP ---------------------

FAMILY_MODELS = (0x00, 0x10, 0x45, 0x31)  # one model of each family: its session as real tablets send it
UINPUT_AXES = ("position", "counts", "pressure", "touch", "side switches", "tool", "tilt")


def play_to_uinput(ctx, model, guest_file, tag):
    """The session to input-host --uinput over USB/IP: the device, usbmon's events, the uinput
    device's frames (and devices), input-host's standard error."""
    from scenarios.kernel_comparison import start_usbmon, stop_usbmon

    monitor = start_usbmon(ctx, f"{tag}-u")
    reader = ctx.evdev_reader(name=f"{tag}-uevdev", options=["--name", model.kernel_name, "--vendor", "056a"])
    existing = [d.name for d in ctx.usb_devices()]
    vusb = ctx.vusb_attach([guest_file], name=f"{tag}-vusb-u", options=["--unplug-after-last"])
    device = ctx.wait_usb_device(product=f"{model.product:04x}", exclude=existing, timeout=15)
    host = ctx.input_host(name=f"{tag}-uinput-host", args=["--uinput"], live=False)
    vusb.wait(timeout=120)
    host.stop()
    reader.stop()
    events = stop_usbmon(ctx, monitor, f"{tag}-u")
    devices, frames = evdev.parse(reader.text())
    return device, events, devices, frames, host.stderr()


def compare_evdev(kernel_states, uinput_states, kernel_axes, uinput_axes):
    """{axis: [compared, agreed, examples]} over the reports both devices saw with a tool in
    proximity: positions and pressure over each device's own axis maxima (to within one count
    of the coarser, or the kernel's fuzz), BTN_TOUCH, the side switches, the tool key and tilt
    (to within the kernel's fuzz) exactly."""
    from framework.comparison import KERNEL_TOOLS

    out = {name: [0, 0, []] for name in UINPUT_AXES}

    def add(name, index, theirs, ours, same):
        entry = out[name]
        entry[0] += 1
        entry[1] += 1 if same else 0
        if not same and len(entry[2]) < 3:
            entry[2].append((index, theirs, ours))

    def top(axes, name):
        axis = axes.get(name)
        return axis.maximum if axis and axis.maximum else None

    for index in sorted(set(kernel_states) & set(uinput_states)):
        k, u = kernel_states[index], uinput_states[index]
        tool_k = next((t for t in KERNEL_TOOLS if k.get(t)), None)
        tool_u = next((t for t in KERNEL_TOOLS if u.get(t)), None)
        if tool_k is None and tool_u is None:
            continue
        add("tool", index, tool_k, tool_u, tool_k == tool_u)
        if tool_k is None or tool_u is None or "MOUSE" in tool_k:
            continue
        xy_ok = True
        theirs_xy, ours_xy = [], []
        for name in ("ABS_X", "ABS_Y"):
            kt, ut = top(kernel_axes, name), top(uinput_axes, name)
            if not kt or not ut:
                continue
            a, b = k.get(name, 0) / kt, u.get(name, 0) / ut
            fuzz = kernel_axes[name].fuzz / kt if kernel_axes.get(name) else 0
            xy_ok = xy_ok and abs(a - b) <= max(1.0 / min(kt, ut), fuzz) + 1e-6
            theirs_xy.append(k.get(name, 0))
            ours_xy.append(u.get(name, 0))
        add("position", index, tuple(theirs_xy), tuple(ours_xy), xy_ok)
        fuzz = max((kernel_axes[n].fuzz for n in ("ABS_X", "ABS_Y") if n in kernel_axes), default=0)
        add("counts", index, tuple(theirs_xy), tuple(ours_xy),
            all(abs(a - b) <= max(1, fuzz) for a, b in zip(theirs_xy, ours_xy)))
        kp, up = top(kernel_axes, "ABS_PRESSURE"), top(uinput_axes, "ABS_PRESSURE")
        if kp and up:
            a, b = max(0, k.get("ABS_PRESSURE", 0)) / kp, max(0, u.get("ABS_PRESSURE", 0)) / up
            add("pressure", index, k.get("ABS_PRESSURE", 0), u.get("ABS_PRESSURE", 0),
                abs(a - b) <= 1.0 / min(255, kp, up) + 1e-6)
        add("touch", index, k.get("BTN_TOUCH", 0), u.get("BTN_TOUCH", 0), k.get("BTN_TOUCH", 0) == u.get("BTN_TOUCH", 0))
        side_k = (k.get("BTN_STYLUS", 0), k.get("BTN_STYLUS2", 0))
        side_u = (u.get("BTN_STYLUS", 0), u.get("BTN_STYLUS2", 0))
        add("side switches", index, side_k, side_u, side_k == side_u)
        if "ABS_TILT_X" in kernel_axes or "ABS_TILT_X" in uinput_axes:
            tk = (k.get("ABS_TILT_X", 0), k.get("ABS_TILT_Y", 0))
            tu = (u.get("ABS_TILT_X", 0), u.get("ABS_TILT_Y", 0))
            fuzz = [kernel_axes[n].fuzz if n in kernel_axes else 0 for n in ("ABS_TILT_X", "ABS_TILT_Y")]
            add("tilt", index, tk, tu, all(abs(a - b) <= f for a, b, f in zip(tk, tu, fuzz)))
    return out


@scenario("desktop-uinput-families", modules=KERNEL_TABLET_DRIVER, needs=("vusb-attach",), ci=False, order=87)
def desktop_uinput_families(ctx):
    """One model of each family over USB/IP: the kernel's evdev device and input-host --uinput's, report by report"""
    from framework import comparison, sessions, usbmon
    from scenarios.kernel_comparison import LEAD_IN_US, family_source, play_to_kernel

    for product in FAMILY_MODELS:
        model = sessions.BY_PRODUCT[product]
        source_path, source = family_source(ctx.root, model.family)
        with open(os.path.join(ctx.root, source_path), encoding="utf-8") as f:
            text = sessions.with_lead_in(sessions.retarget(f.read(), source, model), model.family, LEAD_IN_US)
        tag = f"u{model.product:02x}"
        guest_file = ctx.write(f"{tag}.vusb", text)
        session = [data for _, data in sessions.reports(text) if data is not None]
        device_k, events_k, devices_k, frames_k, _ = play_to_kernel(ctx, model, guest_file, tag)
        device_u, events_u, devices_u, frames_u, stderr_u = play_to_uinput(ctx, model, guest_file, tag)
        if not ctx.check(f"{model.name}: attached twice", device_k is not None and device_u is not None,
                         f"{device_k}, {device_u}"):
            continue
        ours = {i for i, d in devices_u.items() if not d.phys.startswith("usb-")}
        uinput_frames = [f for f in frames_u if f.device in ours]
        kernel_axes, uinput_axes = {}, {}
        for d in devices_k.values():
            for name, axis in d.axes.items():
                kernel_axes.setdefault(name, axis)
        for i in ours:
            for name, axis in devices_u[i].axes.items():
                uinput_axes.setdefault(name, axis)
        kernel = comparison.kernel_path(session, usbmon.interrupt_completions(events_k, device_k.bus, device_k.device),
                                        frames_k)
        uinput = comparison.kernel_path(session, usbmon.interrupt_completions(events_u, device_u.bus, device_u.device),
                                        uinput_frames)
        # The reader opens the uinput device once it exists, after its first frame: the keys that
        # frame pressed (the tool's) are down at open; reports before the first frame read are
        # left out (their positions were not seen).
        initial = {name: 1 for i in ours for name in devices_u[i].down}
        first = min(uinput.outputs) if uinput.outputs else None
        uinput_states = {index: {**initial, **state} for index, state in comparison.kernel_states(uinput).items()
                         if first is not None and index >= first}
        result = compare_evdev(comparison.kernel_states(kernel), uinput_states, kernel_axes, uinput_axes)
        ctx.note(f"{model.name}: {len(session)} reports; kernel {[d.name for d in devices_k.values()]} "
                 f"{sum(len(v) for v in kernel.outputs.values())} frames, uinput "
                 f"{[devices_u[i].name for i in sorted(ours)]} {len(uinput_frames)} frames")
        ctx.note("  axes: kernel " + ", ".join(f"{n} {a.minimum}..{a.maximum}/{a.resolution}"
                                               for n, a in sorted(kernel_axes.items())))
        ctx.note("  axes: uinput " + ", ".join(f"{n} {a.minimum}..{a.maximum}/{a.resolution}"
                                               for n, a in sorted(uinput_axes.items())))
        ctx.note("  " + "; ".join(f"{n} {c[1]}/{c[0]}" + (f" e.g. {c[2]}" if c[2] else "")
                                  for n, c in result.items() if c[0]))
        with open(ctx.host_path(f"{ctx.folder}/{tag}.json"), "w", encoding="utf-8") as f:
            json.dump({"model": model.name, "axes": result}, f)
        ctx.check(f"{model.name}: input-host --uinput made its device and frames", len(uinput_frames) > 0,
                  stderr_u[-300:])
