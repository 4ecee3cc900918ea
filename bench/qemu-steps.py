#!/usr/bin/env python3
"""Reports lost on a real USB stack: QEMU's emulated tablet on the xHCI controller of the guest
of tests/qemu/run, moved by QMP in steps of a fixed interval, each step to a position of its
own, while input-host in the guest reads it through usbfs. The tablet sends only its latest
state, so a report that is not polled in time is replaced by the next: a position that never
shows in a message was lost.

    bench/qemu-steps.py [--build DIR] [--steps N] [--interval MS ...] [--work DIR]

The guest is the one tests/qemu/run builds (run it once first: its work directory holds the
kernel and the initramfs), with input-host, its add-on and libbe.so taken from --build (default:
the ones in that initramfs, with the build's other shared libraries), and its /init changed so that input-host runs without the USB
trace and writes its messages into a file of the guest (the serial lines cannot carry 125
reports a second: they drop bytes and slow the writer); the guest counts the positions itself.
Prints one line per interval and "metric: qemu_lost_<ms>ms N" lines. A benchmark, not a test.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
import e2e  # noqa: E402

# The guest's /init from the input-host part on: input-host without the trace, its messages in
# /tmp/m.jsonl; "count" prints how many distinct positions the messages since the last count
# held, "stop" ends it.
INIT_TAIL = r'''
cd /opt/wacom/bin
: >/tmp/m.jsonl
LD_LIBRARY_PATH=/opt/wacom/bin ./input-host --format json @TRACE@ --add-on /opt/wacom/bin/wacom_tablet.so \
	>/tmp/m.jsonl 2>/dev/console &
pid=$!
echo "E2E: ready pid=${pid}"
done_lines=0
while read -r line </dev/console; do
	case "${line}" in
	count)
		total=$(wc -l </tmp/m.jsonl)
		n=$(tail -n +$((done_lines + 1)) /tmp/m.jsonl | head -n $((total - done_lines)) |
			grep -o '"be:tablet_x","float",[^]]*' | sort -u | wc -l)
		done_lines=${total}
		echo "E2E: positions ${n} lines ${total}"
		;;
	stop)
		kill -TERM "${pid}"
		break
		;;
	esac
done
wait "${pid}"
echo "E2E: exited $?"
poweroff -f
'''


def make_initrd(work, build, out_dir, trace):
    tree = os.path.join(out_dir, "tree")
    os.makedirs(tree)
    with open(os.path.join(work, "initramfs.cpio"), "rb") as f:
        subprocess.run(["cpio", "-idm", "--quiet"], stdin=f, cwd=tree, check=True)
    if build:
        bin_dir = os.path.join(build, "bin")
        for name in ["input-host"] + [n for n in os.listdir(bin_dir) if n.endswith(".so")]:
            shutil.copy2(os.path.join(bin_dir, name), os.path.join(tree, "opt", "wacom", "bin", name))
    init = os.path.join(tree, "init")
    with open(init) as f:
        text = f.read()
    head = text[:text.index("cd /opt/wacom/bin")]
    with open(init, "w") as f:
        f.write(head + INIT_TAIL.replace("@TRACE@", "--trace-usb" if trace else ""))
    os.chmod(init, 0o755)
    initrd = os.path.join(out_dir, "initramfs.cpio")
    files = subprocess.run(["find", "."], cwd=tree, check=True, capture_output=True).stdout
    with open(initrd, "wb") as f:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input=files, cwd=tree, stdout=f, check=True)
    return initrd


def kernel_of(work):
    cache = os.path.join(work, "cache")
    for candidate in sorted(os.listdir(cache)):
        path = os.path.join(cache, candidate, "vmlinux")
        if os.path.exists(path):
            return path
    raise RuntimeError(f"no guest kernel in {cache}: run tests/qemu/run first")


def count(guest):
    mark = guest.console_mark()
    guest.send("count")
    _, match = guest.wait_console(r"^E2E: positions (\d+) lines (\d+)", mark, timeout=60)
    if match is None:
        raise RuntimeError("the guest did not count")
    return int(match.group(1))


def run(args):
    scratch = tempfile.mkdtemp(prefix="qemu-steps.")
    try:
        initrd = make_initrd(args.work, args.build, scratch, args.trace)
        guest = e2e.Guest(kernel_of(args.work), initrd, scratch, "host")
        results = []
        try:
            qmp = e2e.QMP(guest.qmp_path)
            _, ready = guest.wait_console(r"^E2E: ready", timeout=e2e.BOOT_TIMEOUT)
            if ready is None:
                raise RuntimeError("the guest did not start input-host")
            for n, interval in enumerate(args.interval):
                name = f"steps{n}"
                qmp.execute("device_add", driver=e2e.TABLET, id=name, bus="hc.0")
                # Until QEMU takes input for the new tablet, then attach, set-up, first report.
                deadline = time.monotonic() + 30
                while True:
                    try:
                        qmp.send_events(*e2e.abs_events(0, 0))
                        break
                    except RuntimeError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.2)
                time.sleep(3.0)
                count(guest)
                # Each step a distinct x: QMP's 0..32767 maps onto the tablet's 0..5040, so 40 QMP
                # units are 6 tablet units and more, which the add-on's messages tell apart.
                xs = [1000 + 40 * k for k in range(args.steps)]
                start = time.monotonic()
                for k, x in enumerate(xs):
                    deadline = start + k * interval / 1000.0
                    while True:
                        left = deadline - time.monotonic()
                        if left <= 0:
                            break
                        time.sleep(min(left, 0.0005))
                    qmp.send_events(*e2e.abs_events(x, 16384))
                took = time.monotonic() - start
                time.sleep(1.0)
                seen = count(guest)
                lost = max(0, len(xs) - seen)
                # The tablet's own limit: its endpoint is polled every 8 ms (bInterval 10 on a
                # full-speed device, rounded down to a power of two by the xHCI controller), so at
                # shorter steps a report every 8 ms is the most that any reader can get.
                deliverable = min(len(xs), int(took * 1000 / 8) + 1)
                results.append((interval, lost, len(xs), len(xs) - deliverable))
                print(f"QEMU tablet, {len(xs)} steps every {interval} ms (sent over {took:.2f} s): "
                      f"{lost} positions never reached a message", flush=True)
                qmp.execute("device_del", id=name)
                time.sleep(1.0)
            guest.send("stop")
            guest.wait_exit(30)
        except (OSError, RuntimeError):
            print("\n".join(guest.console_since(0)[-30:]), file=sys.stderr)
            raise
        finally:
            guest.kill()
        for interval, lost, total, floor in results:
            print(f"metric: qemu_lost_{interval}ms {lost}")
            print(f"metric: qemu_steps_{interval}ms {total}")
            print(f"metric: qemu_floor_lost_{interval}ms {floor}")
        return 0 if results else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "qemu-e2e"))
    parser.add_argument("--build", default="", help="build directory whose bin/ has input-host")
    parser.add_argument("--steps", type=int, default=600)
    parser.add_argument("--trace", action="store_true", help="run input-host with --trace-usb")
    parser.add_argument("--interval", type=int, nargs="+", default=[8, 5])
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
