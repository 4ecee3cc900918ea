"""Virtual tablets of each report family attached over USB/IP (vusb-attach) to a real kernel:
input-host's messages in the guest against the replay of the same file on the host, message
for message; attached while input-host runs, before it starts (cold plug), unplugged while
streaming and plugged again; and a tablet the kernel's own driver holds, which input-host
takes from it and gives back when it ends."""

import os
import re
import time

from framework import KERNEL_TABLET_DRIVER, compare_streams, describe, scenario
from framework import sessions
from framework.streams import lag_figures, parse_message, split_by_device

# One session per family, in the packets the family's real tablets send (recordings/sessions):
# product id 0; the Graphire with its eraser and its wheel mouse; the Intuos2 12x18's real
# stroke with tilt; the PL500 with its eraser. Paths are from the root of the tree.
SESSIONS = [
    ("wacom-usb", "recordings/sessions/wacom-usb-session.vusb", "0000"),
    ("graphire", "recordings/sessions/graphire-session.vusb", "0010"),
    ("intuos2", "recordings/sessions/intuos2-xd1218u-stream.vusb", "0045"),
    ("pl500", "recordings/sessions/pl500-session.vusb", "0031"),
]
GOLDEN = "tests/fixtures/golden/sessions/{}.jsonl"  # the replay each session must give

def prepare(ctx, name, path):
    """The session as the guest plays it (in mouse mode until switched) and its replay on the host:
    (path in the guest, parsed replay). The replay is checked first against the session's golden
    stream (independent of the build under test: a build whose replay is wrong too must not pass)."""
    with open(os.path.join(ctx.root, path), encoding="utf-8") as f:
        guest_file = ctx.write(f"{name}.vusb", sessions.with_mouse_mode(f.read()))
    replay = ctx.replay(ctx.host_path(guest_file))
    golden = os.path.join(ctx.root, GOLDEN.format(os.path.basename(path)[:-len(".vusb")]))
    with open(golden, encoding="utf-8") as f:
        reference = [parse_message(line) for line in f if line.strip()]
    problems = compare_streams(replay, reference, max_lag_us=0, max_median_lag_us=0)
    ctx.check(f"{name}: the replay on the host, in mouse mode until switched, gives the golden stream "
              f"({len(reference)} messages)", not problems, "; ".join(problems))
    ctx.check(f"{name}: the replay on the host has messages", len(replay) > 0, "none")
    return guest_file, replay


def slug(text):
    return re.sub(r"[^A-Za-z0-9_.-]+", "-", text).strip("-")


def input_host_fds(ctx, host):
    """The device nodes input-host has open."""
    status, output = ctx.agent.run(f"ls -l /proc/$(cat /tmp/pids/{host.name})/fd 2>/dev/null")
    return [word for word in output.split() if word.startswith("/dev/bus/usb/")] if status == 0 else []


def wait_withdrawn(ctx, host, node, timeout=15):
    """Waits until input-host no longer holds node; whether it let go."""
    deadline = time.monotonic() + timeout
    while node in input_host_fds(ctx, host):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def compare(ctx, label, live, replay):
    # A build that makes no messages of a session at all (its replay too) must not pass.
    ctx.check(f"{label}: input-host makes messages of it", len(live) > 0, "none")
    problems = compare_streams(live, replay)
    figures = lag_figures(live, replay)
    detail = "; ".join(problems)
    ctx.check(f"{label}: input-host's {len(live)} messages are the replay's {len(replay)}, \"when\" as intervals",
              not problems, detail)
    if figures:
        ctx.note(f"{label}: lag of \"when\" behind the recording: median {figures[0] / 1000:.2f} ms, "
                 f"worst {figures[1] / 1000:.2f} ms")
    return not problems


def attach_one(ctx, host, name, guest_file, product, options=("--keep-all", "--unplug-after-last")):
    """Attaches one session while input-host runs; (vusb program, device) once input-host has it open."""
    vusb = ctx.vusb_attach([guest_file], name=f"vusb-{slug(name)}", options=list(options))
    found = vusb.devices()
    device = found[0] if found else None
    if not ctx.check(f"{name}: vusb-attach makes it a USB device of the guest", device is not None
                     and device.product == product, f"devices {found}; vusb-attach: {vusb.output()[-300:]}"):
        return vusb, None
    _, opened = ctx.wait_until(f"ls -l /proc/$(cat /tmp/pids/{host.name})/fd", lambda out: device.node in out, timeout=15)
    ctx.check(f"{name}: input-host opens {device.node}", opened, f"input-host: {host.stderr()[-300:]}")
    return vusb, device


@scenario("families-hotplug", needs=("vusb-attach",), order=20)
def families_hotplug(ctx):
    """One session per family attached while input-host runs: its messages are the host replay's"""
    host = ctx.input_host()
    for name, path, product in SESSIONS:
        guest_file, replay = prepare(ctx, name, path)
        before = len(host.lines())
        vusb, device = attach_one(ctx, host, name, guest_file, product)
        if device is None:
            continue
        status = vusb.wait(timeout=60)
        ctx.check(f"{name}: vusb-attach unplugs it after its last report and exits 0", status == 0,
                  f"status {status}: {vusb.output()[-300:]}")
        ctx.check(f"{name}: input-host lets the unplugged tablet go", wait_withdrawn(ctx, host, device.node),
                  f"it still holds {device.node}")
        compare(ctx, name, host.messages()[before:], replay)
    status = host.stop()
    ctx.check("input-host ends at SIGTERM with 0", status == 0, f"exit status {status}: {host.stderr()[-300:]}")


@scenario("families-cold-plug", needs=("vusb-attach",), order=21)
def families_cold_plug(ctx):
    """The four sessions attached before input-host starts: it takes them all at its start"""
    prepared = {name: prepare(ctx, name, path) for name, path, _ in SESSIONS}
    replays = {name: replay for name, (_, replay) in prepared.items()}
    files = [guest_file for guest_file, _ in prepared.values()]
    vusb = ctx.vusb_attach(files, options=["--keep-all", "--unplug-after-last"])
    # Attached and configured by the kernel before input-host starts.
    devices = vusb.devices(len(SESSIONS), timeout=40)
    configured = " ".join(f"/sys/bus/usb/devices/{d.name}/bConfigurationValue" for d in devices)
    _, ready = ctx.wait_until(f"cat {configured} 2>/dev/null",
                              lambda out: out.split() == ["1"] * len(SESSIONS), timeout=20)
    if not ctx.check(f"the {len(SESSIONS)} tablets are configured USB devices before input-host starts",
                     len(devices) == len(SESSIONS) and ready,
                     f"devices {devices}; vusb-attach: {vusb.output()[-300:]}"):
        return
    host = ctx.input_host()
    status = vusb.wait(timeout=90)
    ctx.check("vusb-attach unplugs each after its last report and exits 0", status == 0,
              f"status {status}: {vusb.output()[-300:]}")
    _, gone = ctx.wait_until(f"ls -l /proc/$(cat /tmp/pids/{host.name})/fd", lambda out: "/dev/bus/usb/" not in out,
                             timeout=15)
    ctx.check("input-host lets each unplugged tablet go", gone, f"it holds {input_host_fds(ctx, host)}")
    stop = host.stop()
    ctx.check("input-host ends at SIGTERM with 0", stop == 0, f"exit status {stop}")
    split, unexpected = split_by_device(host.messages(), replays)
    ctx.check("every message belongs to one of the tablets", not unexpected,
              f"{len(unexpected)} others, first: {describe(unexpected[0]) if unexpected else ''}")
    for name, _, _ in SESSIONS:
        compare(ctx, f"{name} (cold plug)", split[name], replays[name])


@scenario("families-unplug-replug", needs=("vusb-attach",), order=22)
def families_unplug_replug(ctx):
    """A tablet unplugged while it streams, then plugged again: a prefix of its stream, then all of it"""
    name, path, product = SESSIONS[1]  # the Graphire: the longest session, pen, eraser and mouse
    guest_file, replay = prepare(ctx, name, path)
    host = ctx.input_host()
    vusb, device = attach_one(ctx, host, f"{name} (first plug)", guest_file, product, options=["--keep-all"])
    if device is None:
        return
    third = len(replay) // 3
    lines = host.wait_messages(third, timeout=30)
    ctx.check(f"a third of the stream comes ({third} messages)", len(lines) >= third, f"{len(lines)} messages")
    vusb.stop()  # vusb-attach detaches its devices at SIGTERM: the tablet is unplugged mid-stream
    ctx.check("input-host lets the tablet go when it is unplugged mid-stream", wait_withdrawn(ctx, host, device.node),
              f"it still holds {device.node}")
    first = host.messages()
    ctx.check(f"what came before the unplug ({len(first)} messages) begins the replay",
              len(first) < len(replay) and not compare_streams(first, replay[:len(first)]),
              "; ".join(compare_streams(first, replay[:len(first)])) or f"{len(first)} messages")
    _, output = ctx.agent.run(f"kill -0 $(cat /tmp/pids/{host.name}) && echo running")
    ctx.check("input-host keeps running after the unplug", "running" in output, output)

    vusb2, device2 = attach_one(ctx, host, f"{name} (plugged again)", guest_file, product)
    if device2 is None:
        return
    done = vusb2.wait(timeout=60)
    ctx.check("the replugged tablet plays to its end and is unplugged", done == 0, f"status {done}")
    ctx.check("input-host lets it go", wait_withdrawn(ctx, host, device2.node), f"it still holds {device2.node}")
    compare(ctx, f"{name} (plugged again)", host.messages()[len(first):], replay)
    status = host.stop()
    ctx.check("input-host ends at SIGTERM with 0", status == 0, f"exit status {status}")


@scenario("families-kernel-driver", modules=KERNEL_TABLET_DRIVER, needs=("vusb-attach",), order=72)
def families_kernel_driver(ctx):
    """A Graphire over USB/IP held by the kernel's driver: input-host detaches it, streams it all, gives it back"""
    name, path, product = SESSIONS[1]
    guest_file, replay = prepare(ctx, name, path)
    vusb = ctx.vusb_attach([guest_file], name="vusb-kernel", options=["--keep-all"])
    found = vusb.devices()
    tablet = found[0] if found else None
    if not ctx.check("vusb-attach makes it a USB device of the guest", tablet is not None and tablet.product == product,
                     f"devices {found}; vusb-attach: {vusb.output()[-300:]}"):
        return

    def kernel_has_it(output):
        return "usbhid" in output and "Wacom Graphire" in output

    probe = (f"readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver; cat /proc/bus/input/devices")
    _, bound = ctx.wait_until(probe, kernel_has_it, timeout=15)
    if not ctx.check("the kernel's driver binds it and makes its input device", bound,
                     f"driver {ctx.interface_driver(tablet)!r}, input devices {ctx.input_devices()}"):
        return

    host = ctx.input_host()
    _, detached = ctx.wait_until(f"readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver",
                                 lambda out: out.strip().endswith("/usbfs"), timeout=15)
    ctx.check("input-host detaches the kernel's driver and holds the interface", detached,
              f"driver {ctx.interface_driver(tablet)!r}; input-host: {host.stderr()[-300:]}")
    ctx.check("the kernel's input device goes with its driver",
              not any(n.startswith("Wacom Graphire") for n in ctx.input_devices()),
              f"input devices {ctx.input_devices()}")
    host.wait_messages(len(replay), timeout=30)
    time.sleep(0.3)  # a message beyond the replay's would come within this
    compare(ctx, f"{name} (taken from the kernel's driver)", host.messages(), replay)

    status = host.stop()
    ctx.check("input-host ends at SIGTERM with 0", status == 0, f"exit status {status}: {host.stderr()[-300:]}")
    _, back = ctx.wait_until(probe, kernel_has_it, timeout=10)
    ctx.check("the kernel's driver has the tablet again once input-host has ended", back,
              f"driver {ctx.interface_driver(tablet)!r}, input devices {ctx.input_devices()}")
    status = vusb.stop()
    ctx.check("vusb-attach detaches it at SIGTERM and exits 0", status == 0, f"status {status}: {vusb.output()[-300:]}")
    with open(ctx.host_path(guest_file), encoding="utf-8") as f:
        count = len(sessions.reports(f.read()))
    detached = vusb.detached()
    ctx.check(f"its detach line counts the {count} reports sent, none lost",
              len(detached) == 1 and (detached[0]["sent"], detached[0]["lost"]) == (count, 0), vusb.output()[-300:])
