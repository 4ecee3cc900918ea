"""vusb-attach itself on a real kernel: a virtual device file becomes a USB device the kernel
enumerates, whose usbfs node yields the file's descriptors; its reports reach a reader; its
detach line counts them; SIGTERM detaches cleanly; a missing controller is named with its fix."""

import os
import re

from framework import KERNEL_TABLET_DRIVER, scenario

ATTACHED = r"^attached bus=(\d+) device=(\d+) node=(\S+) port=(\d+) file=(.*)$"
DETACHED = r"^detached bus=(\d+) device=(\d+) node=(\S+) port=(\d+) sent=(\d+) lost=(\d+) file=(.*)$"


def recording(ctx, name):
    return os.path.join(ctx.root, "recordings", name)


def descriptor_bytes(path):
    """The U: lines of a virtual device file, joined: what its usbfs node must yield."""
    data = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("U:"):
                data += line[2:].split()
    return " ".join(data)


def report_count(path):
    with open(path, encoding="utf-8") as f:
        return sum(1 for line in f if line.startswith("E:"))


@scenario("vusb-attach", needs=("vusb-attach",), order=40)
def vusb_attach(ctx):
    """vusb-attach: enumeration, descriptors through usbfs, every report taken and counted, SIGTERM, no controller"""
    # A file with its own descriptors: the node yields exactly them.
    host_file = recording(ctx, "sessions/graphire-session.vusb")
    file = ctx.put(host_file)
    seen = len(ctx.sh("dmesg").splitlines())
    device = ctx.vusb_attach([file], name="plain")
    found = device.wait_output(ATTACHED, timeout=15)
    if not ctx.check("it prints the attach line with the kernel's bus and device number", found,
                     f"output {device.output()!r}"):
        device.stop()
        return
    bus, number, node = int(found[0].group(1)), int(found[0].group(2)), found[0].group(3)
    ctx.check("the node is the kernel's for those numbers", node == f"/dev/bus/usb/{bus:03d}/{number:03d}", node)
    _, enumerated = ctx.wait_until(f"cat /sys/bus/usb/devices/{bus}-*/devnum 2>/dev/null",
                                   lambda out: str(number) in out.split(), timeout=5)
    ctx.check("the kernel has the device at that number", enumerated)
    usbfs = ctx.sh(f"od -An -tx1 -v {node}").split()
    ctx.check("its usbfs node yields the file's descriptors", " ".join(usbfs) == descriptor_bytes(host_file),
              f"read {' '.join(usbfs)}")
    console = "\n".join(ctx.sh("dmesg").splitlines()[seen:])
    ctx.check("the kernel enumerates it as a full-speed device of vhci_hcd",
              re.search(rf"new full-speed USB device number {number} using vhci_hcd", console) is not None,
              console[-600:])
    ctx.check("the kernel reads its ids", "idVendor=056a, idProduct=0010" in console, console[-600:])
    status = device.stop()
    lines = device.wait_output(DETACHED, timeout=5)
    ctx.check("SIGTERM detaches it with a detach line and exit status 0", status == 0 and len(lines) == 1,
              f"status {status}, output {device.output()!r}")
    _, gone = ctx.wait_until(f"test -e {node} && echo there || echo gone", lambda out: "gone" in out, timeout=5)
    ctx.check("its node goes", gone)

    # Two tablets at once, every report taken by input-host and counted: --keep-all,
    # --unplug-after-last. The Intuos2 starts in mouse mode: input-host's mode request
    # switches it.
    host_files = [recording(ctx, "intuos2.vusb"), recording(ctx, "pl500.vusb")]
    files = [ctx.put(f) for f in host_files]
    host = ctx.input_host()
    device = ctx.vusb_attach(files, name="counted", options=["--keep-all", "--unplug-after-last"])
    status = device.wait(timeout=60)
    attached = device.wait_output(ATTACHED, count=2, timeout=1)
    lines = device.wait_output(DETACHED, count=2, timeout=1)
    ctx.check("each file gets its own attach line, at its own port and device number",
              len(attached) == 2 and len({m.group(4) for m in attached}) == 2
              and len({m.group(3) for m in attached}) == 2, device.output())
    ctx.check("with --unplug-after-last each detaches once its reports are used up, exit status 0",
              status == 0 and len(lines) == 2, f"status {status}, output {device.output()!r}")
    counts = {m.group(7): (int(m.group(5)), int(m.group(6))) for m in lines}
    expected = {f: (report_count(ctx.host_path(f)), 0) for f in files}
    ctx.check("the detach lines count every report sent and none lost", counts == expected,
              f"sent, lost {counts}, expected {expected}")
    messages = host.messages()
    pens = [m for m in messages if m and any(f[0] == "x" for f in m["fields"])]
    ctx.check("input-host makes messages of their reports", len(pens) > 0, f"{len(messages)} messages")
    status = host.stop()
    ctx.check("input-host ends at SIGTERM with 0", status == 0, f"exit status {status}")

    # As a real tablet: a report not taken before the next is made is replaced and counted;
    # every report is either sent or lost.
    host_file = recording(ctx, "sessions/wacom-usb-session.vusb")
    file = ctx.put(host_file)
    host = ctx.input_host(name="timed-host")  # its own pid file: not the name of the vusb-attach
    device = ctx.vusb_attach([file], name="timed", options=["--unplug-after-last"])
    status = device.wait(timeout=60)
    lines = device.wait_output(DETACHED, timeout=1)
    counts = (int(lines[0].group(5)), int(lines[0].group(6))) if lines else None
    ctx.check("at real-tablet timing every report is sent or counted lost",
              status == 0 and counts is not None and sum(counts) == report_count(host_file),
              f"status {status}, sent, lost {counts}, the file has {report_count(host_file)} reports")
    ctx.note(f"real-tablet timing, {report_count(host_file)} reports 8 ms apart: sent, lost {counts}")
    status = host.stop()
    ctx.check("input-host ends at SIGTERM with 0 once its tablets have left", status == 0, f"exit status {status}")

    # No controller: the reason and the command that fixes it, and nothing attached.
    file = ctx.put(recording(ctx, "pl500.vusb"))
    status, output = ctx.agent.run(f"/opt/wacom/bin/vusb-attach --vhci /sys/devices/platform/none {file} 2>&1")
    ctx.check("without the controller it exits 69 naming modprobe vhci-hcd",
              status == 69 and "modprobe vhci-hcd" in output, f"status {status}: {output!r}")


KERNEL_GRAPHIRE_PEN = "Wacom Graphire Pen"


@scenario("vusb-attach-kernel-driver", modules=KERNEL_TABLET_DRIVER, needs=("vusb-attach",), order=75)
def vusb_attach_kernel_driver(ctx):
    """vusb-attach to the kernel's tablet driver: a Graphire in mouse mode, built descriptors, switched and read"""
    # graphire.vusb has an I: line only (the HID class and report descriptors are made for
    # it) and starts in mouse mode: the kernel's driver gets pen events only when its
    # SET_REPORT switched the device and GET_REPORT read the mode back.
    file = ctx.put(recording(ctx, "graphire.vusb"))
    reader = ctx.evdev_reader(options=["--vendor", "056a", "--until-gone"])
    device = ctx.vusb_attach([file], name="kernel", options=["--keep-all", "--unplug-after-last"])
    found = device.wait_output(ATTACHED, timeout=15)
    ctx.check("it is attached", found, f"output {device.output()!r}")
    _, bound = ctx.wait_until("cat /proc/bus/input/devices", lambda out: KERNEL_GRAPHIRE_PEN in out, timeout=10)
    ctx.check("the kernel's driver binds it and makes its pen", bound, f"input devices {ctx.input_devices()}")
    ctx.check("the evdev reader opens it", reader.wait_ready(timeout=5))
    status = device.wait(timeout=60)
    lines = device.wait_output(DETACHED, timeout=1)
    ctx.check("it detaches after its last report, exit status 0", status == 0 and lines,
              f"status {status}, output {device.output()!r}")
    ctx.check("the detach line counts every report and none lost",
              lines and (int(lines[0].group(5)), int(lines[0].group(6))) == (report_count(ctx.host_path(file)), 0),
              device.output())
    reader.wait(timeout=15)
    events = [line.split() for line in reader.text().splitlines() if line.startswith("E ")]
    tools = {(int(e[5]), int(e[6])) for e in events if int(e[4]) == 1 and int(e[5]) in (0x140, 0x141, 0x146)}
    moves = sum(1 for e in events if int(e[4]) == 3 and int(e[5]) == 0)
    ctx.check("the kernel's driver reports the pen, the eraser and the mouse coming and going",
              tools >= {(0x140, 1), (0x140, 0), (0x141, 1), (0x146, 1)}, f"tool keys {sorted(tools)}")
    ctx.check("and moves in x", moves > 100, f"{moves} ABS_X events of {len(events)}")
