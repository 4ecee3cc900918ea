#!/usr/bin/env python3
"""Host side of tests/qemu/run --desktop: input-host on a desktop's kernel (the guest's
desktop.sh). Plays one session of QEMU's emulated tablet to the kernel's own driver and the
same session to input-host --uinput, compares the two evdev devices event by event after
scaling, and checks the handback, the lines for another user, a changed mode, a busy
interface and many attaches."""

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import BOOT_TIMEOUT, QMP, TABLET, Checks, Guest, abs_events, button_event  # noqa: E402

EV_SYN, EV_KEY, EV_ABS, EV_MSC = 0, 1, 3, 4
ABS_X, ABS_Y, ABS_PRESSURE, ABS_MISC = 0, 1, 24, 40
BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS = 0x140, 0x141, 0x14A, 0x14B
NAMES = {(EV_ABS, ABS_X): "X", (EV_ABS, ABS_Y): "Y", (EV_ABS, ABS_PRESSURE): "P", (EV_KEY, BTN_TOOL_PEN): "PEN",
         (EV_KEY, BTN_TOOL_RUBBER): "RUBBER", (EV_KEY, BTN_TOUCH): "TOUCH", (EV_KEY, BTN_STYLUS): "STYLUS"}
# The pressure axes' tops: the kernel's PenPartner 0..255 (its count + 127), the uinput device's
# 0..240 (the add-on's (count + 120) / 240).
PRESSURE_TOP = {"kernel": 255.0, "uinput": 240.0, "replay": 511.0}

# One session: moves, the tip, the side switch, the eraser button (QEMU's middle button).
SESSION = [
    abs_events(8192, 8192), abs_events(16384, 8192), [button_event("left", True)], abs_events(16384, 16384),
    abs_events(20000, 16384), [button_event("left", False)], [button_event("right", True)],
    [button_event("right", False)], abs_events(24576, 4096), [button_event("middle", True)],
    [button_event("middle", False)], abs_events(4096, 24576),
]
RECORDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "recordings", "graphire.vusb")
GAP = 0.1  # seconds between reports: well inside input-host's proximity timeout (0.2 s)


def frames(lines, label):
    """The events of one device, split at SYN_REPORT, as lists of (name, value) with the
    pressure scaled to 0..1; EV_MSC and ABS_MISC (the kernel's tool id) are left out."""
    out, frame = [], []
    for line in lines:
        parts = line.split()
        if len(parts) != 4 or parts[0] != label:
            continue
        kind, code, value = int(parts[1]), int(parts[2]), int(parts[3])
        if kind == EV_SYN:
            if frame:
                out.append(frame)
            frame = []
            continue
        if kind == EV_MSC or (kind == EV_ABS and code == ABS_MISC):
            continue
        name = NAMES.get((kind, code), f"{kind}:{code}")
        if name == "P":
            value = round(max(value, 0) / PRESSURE_TOP[label], 2)
        frame.append((name, value))
    return out


def states(frames_):
    """The state after each frame, for what both devices report: X, Y, pressure, touch, stylus."""
    state, out = {}, []
    for frame in frames_:
        for name, value in frame:
            state[name] = value
        out.append(tuple(state.get(k) for k in ("X", "Y", "P", "TOUCH", "STYLUS")))
    # A reader that opened after the device's first frames knows no position yet (a proximity
    # out of the tablet's state before the session): those states are left out. Consecutive equal
    # states say nothing new (a frame of tool keys only).
    out = [s for s in out if s[0] is not None and s[1] is not None]
    return [s for i, s in enumerate(out) if i == 0 or s != out[i - 1]]


def drive(qmp):
    for events in SESSION:
        qmp.send_events(*events)
        time.sleep(GAP)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--initrd", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--attaches", type=int, default=20)
    args = parser.parse_args()
    checks = Checks()
    guest = Guest(args.kernel, args.initrd, args.work, "desktop")
    try:
        run(guest, checks, args)
    finally:
        guest.send("go")
        guest.wait_exit(30)
        guest.kill()
    print(f"(console: {guest.work}/console.log, events: {guest.messages_path})")
    return checks.close()


def marker(guest, pattern, start=0, timeout=30.0):
    _, match = guest.wait_console(r"E2E: " + pattern, start, timeout)
    return match


def run(guest, checks, args):
    if not checks.check("the guest boots with the kernel's drivers", marker(guest, "ready", 0, BOOT_TIMEOUT),
                        "no ready marker"):
        return
    qmp = QMP(guest.qmp_path)

    # The kernel's driver.
    mark = guest.console_mark()
    qmp.execute("device_add", driver=TABLET, id="t1", bus="hc.0")
    marker(guest, "wait plugged-kernel", mark)
    guest.send("go")
    got = marker(guest, r"kernel device (\S+) driver (\S+)", mark)
    checks.check("the kernel's wacom driver makes its evdev device", got and got.group(1) != "none",
                 got.group(0) if got else "no marker")
    marker(guest, "wait drive-kernel", mark)
    time.sleep(0.3)
    drive(qmp)
    guest.send("go")
    marker(guest, "done kernel", mark)
    qmp.execute("device_del", id="t1")
    time.sleep(1.0)

    # input-host --uinput on a fresh tablet.
    mark = guest.console_mark()
    qmp.execute("device_add", driver=TABLET, id="t2", bus="hc.0")
    marker(guest, "wait plugged-uinput", mark)
    guest.send("go")
    got = marker(guest, r"uinput device (\S+) driver (\S+)", mark)
    checks.check("input-host --uinput makes its input device and holds the tablet",
                 got and got.group(1) != "none" and got.group(2) == "usbfs", got.group(0) if got else "no marker")
    marker(guest, "wait drive-uinput", mark)
    time.sleep(0.3)
    drive(qmp)
    guest.send("go")
    marker(guest, "done uinput", mark)
    taking = marker(guest, r"host: input-host: taking the USB device 056a:0000 at (\S+) from the kernel's driver "
                    r"usbhid; usbhid gets it back when input-host exits", mark, 1)
    checks.check("before detaching usbhid, input-host says so once", taking is not None,
                 "no taking line on the console")
    lines = guest.messages()
    kernel, uinput = frames(lines, "kernel"), frames(lines, "uinput")
    ks, us = states(kernel), states(uinput)
    print(f"kernel: {len(kernel)} frames, {len(ks)} states; uinput: {len(uinput)} frames, {len(us)} states")
    for i in range(max(len(ks), len(us))):
        k = ks[i] if i < len(ks) else None
        u = us[i] if i < len(us) else None
        print(f"  {i:2}  kernel {k}  uinput {u}{'' if k == u else '   <- differs'}")
    checks.check("the same session gives the same positions, pressure, touch and side switch on both devices",
                 ks == us and len(ks) > 3, f"{sum(1 for a, b in zip(ks, us) if a != b)} states differ")
    tools_k = [(n, v) for f in kernel for n, v in f if n in ("PEN", "RUBBER")]
    tools_u = [(n, v) for f in uinput for n, v in f if n in ("PEN", "RUBBER")]
    print(f"tool keys: kernel {tools_k}; uinput {tools_u}")

    # The handback.
    for signal_name in ("SIGKILL", "SIGABRT", "SIGTERM"):
        got = marker(guest, rf"handback {signal_name} .*tenths=(\d+) after=(\S+)", mark, 60)
        checks.check(f"after {signal_name} the tablet is back with usbhid", got and got.group(2) == "usbhid",
                     got.group(0) if got else "no marker")
        if got:
            print(f"  {signal_name}: back after {int(got.group(1)) * 100} ms at most")
        if signal_name == "SIGKILL":
            gave = marker(guest, r"killed: input-host: gave \S+ back to the kernel's driver usbhid", mark, 10)
            checks.check("after SIGKILL it is the watchdog that gave the tablet back", gave is not None,
                         "no line of the watchdog")
            got = marker(guest, r"control disconnect-claim SIGKILL tenths=\d+ after=(\S+)", mark, 30)
            checks.check("control: a killed process that used the disconnect-claim ioctl leaves no driver",
                         got and got.group(1) == "none", got.group(0) if got else "no marker")
            got = marker(guest, r"control reconnected tenths=\d+ after=(\S+)", mark, 30)
            checks.check("control: USBDEVFS_CONNECT binds usbhid again", got and got.group(1) == "usbhid",
                         got.group(0) if got else "no marker")

    got = marker(guest, r"user refused lines=(\d+) driver=(\S+)", mark, 60)
    checks.check("another user who may not open the node gets one line with the fix",
                 got and got.group(1) == "1" and got.group(2) == "usbhid", got.group(0) if got else "no marker")
    got = marker(guest, r"user after chmod driver=(\S+)", mark, 60)
    checks.check("the node is tried again once its mode changes", got and got.group(1) == "usbfs",
                 got.group(0) if got else "no marker")
    got = marker(guest, r"user status=(\d+) tenths=\d+ after=(\S+)", mark, 60)
    checks.check("the other user's input-host ends cleanly and gives the tablet back",
                 got and got.group(1) == "0" and got.group(2) == "usbhid", got.group(0) if got else "no marker")

    got = marker(guest, r"busy held lines=(\d+) claims=(\d+)", mark, 60)
    checks.check("an interface another program claimed is said once, and not polled in a busy loop",
                 got and got.group(1) == "1" and int(got.group(2)) <= 1, got.group(0) if got else "no marker")
    got = marker(guest, r"busy freed lines=(\d+) driver=(\S+)", mark, 60)
    checks.check("once the other program lets go, input-host takes the tablet",
                 got and got.group(1) == "1" and got.group(2) == "usbfs", got.group(0) if got else "no marker")

    # Many attaches with the kernel's drivers loaded.
    marker(guest, "wait attaches", mark, 60)
    qmp.execute("device_del", id="t2")
    time.sleep(1.0)
    for i in range(args.attaches):
        qmp.execute("device_add", driver=TABLET, id=f"a{i}", bus="hc.0")
        time.sleep(1.5)
        qmp.execute("device_del", id=f"a{i}")
        time.sleep(0.7)
    guest.send("go")
    got = marker(guest, r"attaches taking=(\d+) setconf=(\d+) warnings=(\d+)", mark, 60)
    checks.check(f"{args.attaches} attaches: each tablet taken, no interface used before its claim",
                 got and int(got.group(1)) == args.attaches and got.group(3) == "0",
                 got.group(0) if got else "no marker")

    # A recording forwarded to Linux input plays at its own pace.
    got = marker(guest, r"replay status=(\d+) device=(\S+) from=([\d.]+) to=([\d.]+)", mark, 60)
    times = [float(line.split()[1]) for line in open(RECORDING) if line.startswith("E: ")]
    span = times[-1] - times[0]
    if checks.check("input-host --uinput --replay makes the Graphire's input device and ends with 0",
                    got and got.group(1) == "0" and got.group(2) != "none", got.group(0) if got else "no marker"):
        took = float(got.group(4)) - float(got.group(3))
        checks.check(f"the recording plays at its own pace: {took:.2f} s for a {span:.2f} s recording",
                     took >= span * 0.95, f"{took:.2f} s")
    played = frames(guest.messages(), "replay")
    xs = [v for f in played for n, v in f if n == "X"]
    checks.check(f"the replayed pen moves over the Graphire's extent ({len(played)} frames)",
                 len(played) > 50 and xs and 0 <= min(xs) and max(xs) <= 10206, f"{len(played)} frames")
    marker(guest, "finished", mark, 60)


if __name__ == "__main__":
    sys.exit(main())
