"""What a scenario gets: the guest, its agent and QMP, its checks, and helpers that start the
programs a scenario needs in the guest (input-host, vusb-attach, the evdev reader) and replay a
recording on the host.

Every program a helper starts in the guest writes its process id to /tmp/pids/<name>; after
each scenario the runner ends what is still running there (SIGKILL), so one scenario's
leftovers never meet the next.
"""

import os
import re
import shlex
import subprocess
import time

from .guest import STEP_TIMEOUT
from .streams import parse_message

GUEST_BIN = "/opt/wacom/bin"


class Context:
    def __init__(self, runner, scenario):
        self.runner = runner
        self.scenario = scenario
        self.guest = runner.guest
        self.agent = runner.agent
        self.qmp = runner.qmp
        self.checks = runner.checks.scoped(scenario.name)
        self.build = runner.build
        self.root = runner.root
        self.folder = f"/share/{scenario.name}"  # the scenario's files, seen from the guest
        os.makedirs(self.host_path(self.folder), exist_ok=True)

    def check(self, name, ok, detail=""):
        return self.checks.check(name, ok, detail)

    def note(self, text):
        self.checks.note(text)

    def host_path(self, guest_path):
        return self.guest.host_path(guest_path)

    def put(self, host_file, name=None):
        """Copies a host file into the scenario's folder: its path in the guest."""
        name = name or os.path.basename(host_file)
        with open(host_file, "rb") as source, open(self.host_path(f"{self.folder}/{name}"), "wb") as target:
            target.write(source.read())
        return f"{self.folder}/{name}"

    def write(self, name, text):
        with open(self.host_path(f"{self.folder}/{name}"), "w", encoding="utf-8") as f:
            f.write(text)
        return f"{self.folder}/{name}"

    def sh(self, command, timeout=STEP_TIMEOUT):
        return self.agent.sh(command, timeout)

    def input_host(self, name="input-host", args=(), stderr="file", live=True):
        """Starts input-host in the guest: see InputHost."""
        return InputHost(self, name, args, stderr, live)

    def vusb_attach(self, files, name="vusb", options=()):
        return VusbAttach(self, name, files, options)

    def evdev_reader(self, name="evdev", options=()):
        return EvdevReader(self, name, options)

    def replay(self, recording, args=()):
        """input-host --replay of a host file on the host: its parsed messages."""
        return host_replay(self.build, recording, args)

    def wait_until(self, command, predicate, timeout=STEP_TIMEOUT, interval=0.05):
        """Runs command in the guest until predicate(output) holds: the last output, and whether it held."""
        deadline = time.monotonic() + timeout
        while True:
            _, output = self.agent.run(command)
            if predicate(output):
                return output, True
            if time.monotonic() >= deadline:
                return output, False
            time.sleep(interval)

    def usb_devices(self, vendor="056a", product=None):
        """The guest's USB devices of that vendor (and product): [UsbDevice]."""
        output = self.agent.run(
            "for d in /sys/bus/usb/devices/*; do [ -f $d/idVendor ] && echo $(basename $d) $(cat $d/idVendor) "
            "$(cat $d/idProduct) $(cat $d/busnum) $(cat $d/devnum); done; true")[1]
        found = []
        for line in output.splitlines():
            words = line.split()
            if len(words) == 5 and words[1] == vendor and (product is None or words[2] == product):
                found.append(UsbDevice(words[0], words[1], words[2], int(words[3]), int(words[4])))
        return found

    def wait_usb_device(self, vendor="056a", product=None, timeout=STEP_TIMEOUT, exclude=()):
        """The first such device that is not among exclude (names), once it shows; None at the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            for device in self.usb_devices(vendor, product):
                if device.name not in exclude:
                    return device
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def interface_driver(self, device, interface=0):
        """The driver bound to one interface of a device ("usbhid", "usbfs"), "" for none."""
        status, output = self.agent.run(f"basename $(readlink /sys/bus/usb/devices/{device.name}:1.{interface}/driver)")
        return output.strip() if status == 0 else ""

    def input_devices(self):
        """The names of the guest's input devices (/proc/bus/input/devices)."""
        output = self.agent.run("cat /proc/bus/input/devices")[1]
        return [line.split("=", 1)[1].strip('"') for line in output.splitlines() if line.startswith("N: Name=")]

    def wait_file(self, guest_path, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.host_path(guest_path)):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True


class UsbDevice:
    """A USB device of the guest: its sysfs name ("1-1"), ids and usbfs node."""

    def __init__(self, name, vendor, product, bus, device):
        self.name, self.vendor, self.product, self.bus, self.device = name, vendor, product, bus, device

    @property
    def node(self):
        return f"/dev/bus/usb/{self.bus:03d}/{self.device:03d}"

    def __repr__(self):
        return f"{self.name} {self.vendor}:{self.product} at {self.node}"


def host_replay(build, recording, args=()):
    command = [os.path.join(build, "bin", "input-host"), "--replay", recording, "--format", "json", *args]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120,
                            check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} exited {result.returncode}: {result.stderr.strip()[-500:]}")
    return [parse_message(line) for line in result.stdout.splitlines() if line.strip()]


class GuestProgram:
    """A program the agent runs in the guest's background, its pid in /tmp/pids/<name>."""

    def __init__(self, context, name, command):
        self.context = context
        self.name = name
        self.job = context.agent.start(f"mkdir -p /tmp/pids && {command}")

    def pid(self):
        status, output = self.context.agent.run(f"cat /tmp/pids/{self.name}")
        return output.strip() if status == 0 else None

    def signal(self, name="TERM"):
        self.context.agent.run(f"kill -{name} $(cat /tmp/pids/{self.name}) 2>/dev/null")

    def stop(self, timeout=STEP_TIMEOUT, name="TERM"):
        """Sends the signal and waits for the end: the program's exit status (None: still running)."""
        self.signal(name)
        return self.wait(timeout)

    def wait(self, timeout=STEP_TIMEOUT):
        status = self.job.wait(timeout)
        return status


class InputHost(GuestProgram):
    """input-host --format json in the guest, its messages read by e2e-stamp (which notes when it
    read each line). live: the stamped lines go to the shared folder as they come (to follow the
    stream); otherwise to the guest's memory, copied to the share when input-host ends (so that
    no write to the host weighs on a measurement). stderr: "file" (the share), "console" (the
    guest's console, to follow the --trace-usb lines as they come)."""

    def __init__(self, context, name, args, stderr, live):
        folder = context.folder
        self.messages_path = f"{folder}/{name}.stamped"
        self.stderr_path = f"{folder}/{name}.err"
        out = self.messages_path if live else f"/tmp/{name}.stamped"
        err = "/dev/console" if stderr == "console" else self.stderr_path
        arguments = " ".join(shlex.quote(a) for a in args)
        command = (
            f"cd {GUEST_BIN} && rm -f /tmp/{name}.fifo && mkfifo /tmp/{name}.fifo && "
            f"{{ e2e-stamp </tmp/{name}.fifo >{out} & stamp=$!; "
            f"LD_LIBRARY_PATH={GUEST_BIN} ./input-host --format json {arguments} >/tmp/{name}.fifo 2>{err} & "
            f"host=$!; echo $host >/tmp/pids/{name}; wait $host; status=$?; wait $stamp; "
            + ("" if live else f"cp {out} {self.messages_path}; ")
            + "exit $status; }"
        )
        super().__init__(context, name, command)

    def stamped(self):
        """[(read time in us, line)] of the complete lines read so far."""
        try:
            with open(self.context.host_path(self.messages_path), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        out = []
        for raw in data.split(b"\n")[:-1]:
            stamp, _, line = raw.decode("utf-8", "replace").partition(" ")
            out.append((int(stamp), line))
        return out

    def lines(self):
        return [line for _, line in self.stamped()]

    def messages(self):
        """The parsed messages, each with the time its line was read ("read_us"); None for a line
        that is not a message."""
        out = []
        for stamp, line in self.stamped():
            message = parse_message(line)
            if message is not None:
                message["read_us"] = stamp
            out.append(message)
        return out

    def wait_messages(self, count, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if len(lines) >= count or time.monotonic() >= deadline or self.job.status is not None:
                return lines
            time.sleep(0.01)

    def stderr(self):
        try:
            with open(self.context.host_path(self.stderr_path), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class VusbAttach(GuestProgram):
    """vusb-attach in the guest: its lines (one per device attached and detached) in the share."""

    # "attached bus=B device=D node=/dev/bus/usb/BBB/DDD port=P file=FILE" (B, D "?" when the
    # kernel did not enumerate it); "detached ... sent=N lost=M file=FILE".
    ATTACH = re.compile(r"^attached bus=(?P<bus>\d+|\?) device=(?P<device>\d+|\?) node=(?P<node>\S+) "
                        r"port=(?P<port>\d+) file=(?P<file>.*)$", re.M)
    DETACH = re.compile(r"^detached bus=(?P<bus>\d+|\?) device=(?P<device>\d+|\?) node=(?P<node>\S+) "
                        r"port=(?P<port>\d+) sent=(?P<sent>\d+) lost=(?P<lost>\d+) file=(?P<file>.*)$", re.M)

    def __init__(self, context, name, files, options):
        self.output_path = f"{context.folder}/{name}.out"
        arguments = " ".join(shlex.quote(a) for a in [*options, *files])
        command = (f"{{ {GUEST_BIN}/vusb-attach {arguments} >{self.output_path} 2>&1 & pid=$!; "
                   f"echo $pid >/tmp/pids/{name}; wait $pid; }}")
        super().__init__(context, name, command)

    def output(self):
        try:
            with open(self.context.host_path(self.output_path), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def attached(self):
        """[{"bus", "device", "node", "port", "file"}] of the attach lines so far."""
        return [m.groupdict() for m in self.ATTACH.finditer(self.output())]

    def wait_attached(self, count=1, timeout=30):
        """The first count attach lines, once there are that many (fewer at the timeout or when
        vusb-attach has ended)."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.attached()
            if len(lines) >= count or time.monotonic() >= deadline or self.job.status is not None:
                return lines[:count]
            time.sleep(0.02)

    def devices(self, count=1, timeout=30):
        """The USB devices of the first count attach lines ([UsbDevice]; the kernel's sysfs name
        looked up by bus and device number), once vusb-attach has printed them."""
        out = []
        for line in self.wait_attached(count, timeout):
            if line["bus"] == "?":
                continue
            bus, number = int(line["bus"]), int(line["device"])
            found = [d for d in self.context.usb_devices(product=None) if (d.bus, d.device) == (bus, number)]
            if found:
                out.append(found[0])
        return out

    def detached(self):
        """[{... "sent": int, "lost": int}] of the detach lines so far."""
        out = []
        for m in self.DETACH.finditer(self.output()):
            line = m.groupdict()
            line["sent"], line["lost"] = int(line["sent"]), int(line["lost"])
            out.append(line)
        return out

    def wait_output(self, pattern, count=1, timeout=STEP_TIMEOUT):
        """The first count matches of pattern in the output, once there are that many (or fewer at the timeout)."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            matches = list(regex.finditer(self.output()))
            if len(matches) >= count or time.monotonic() >= deadline or self.job.status is not None:
                return matches[:count]
            time.sleep(0.02)


class EvdevReader(GuestProgram):
    """e2e-evdev in the guest (see tests/qemu/guest/evdev.cpp), its output kept in the guest's
    memory and copied to the share when it ends."""

    def __init__(self, context, name, options):
        self.output_path = f"{context.folder}/{name}.events"
        self.ready_path = f"{context.folder}/{name}.ready"
        arguments = " ".join(shlex.quote(a) for a in options)
        command = (f"{{ {GUEST_BIN}/e2e-evdev --ready {self.ready_path} {arguments} >/tmp/{name}.events & pid=$!; "
                   f"echo $pid >/tmp/pids/{name}; wait $pid; status=$?; cp /tmp/{name}.events {self.output_path}; "
                   f"exit $status; }}")
        super().__init__(context, name, command)

    def wait_ready(self, timeout=STEP_TIMEOUT):
        return self.context.wait_file(self.ready_path, timeout)

    def text(self):
        try:
            with open(self.context.host_path(self.output_path), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
