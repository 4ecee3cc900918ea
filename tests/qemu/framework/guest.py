"""The guest: QEMU with its console on a pipe, the agent on a second serial line, QMP, and a
folder of the host shared with the guest over 9p (/share in the guest).

Threads: one reader thread per Guest (the console) and per Agent (its serial line); each ends
when QEMU closes its end. Everything else runs on the caller's thread.
"""

import base64
import itertools
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time

BOOT_TIMEOUT = 90.0  # TCG on a busy machine: boot to /init takes about 3 to 5 s when idle
STEP_TIMEOUT = 10.0


# The emulated machine runs its one CPU in one host thread, in real time against the tablets'
# reports: on a host busy with other work (a CI machine's parallel builds) that thread must not
# wait for a core, or the guest stands still and every timed check sees it. It runs at this
# niceness when the test may raise it (root, or CAP_SYS_NICE), at the inherited one otherwise.
QEMU_NICENESS = -10


def _raise_priority():
    try:
        os.setpriority(os.PRIO_PROCESS, 0, QEMU_NICENESS)
    except OSError:
        pass


def connect_unix(path, timeout):
    """A stream socket connected to the unix socket at path, tried until QEMU has made it."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


class Guest:
    """QEMU running the test kernel and initramfs."""

    def __init__(self, kernel, initrd, work, boot_modules, extra_append=""):
        self.work = work
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.agent_path = os.path.join(work, "agent.sock")
        self.share = os.path.join(work, "share")
        for path in (self.qmp_path, self.agent_path):
            if os.path.exists(path):
                os.unlink(path)
        shutil.rmtree(self.share, ignore_errors=True)
        os.makedirs(os.path.join(self.share, "agent"))
        self.console_log = open(os.path.join(work, "console.log"), "w", encoding="utf-8")
        append = f"console=ttyS0 panic=-1 loglevel=4 e2e.modules={','.join(boot_modules)} {extra_append}".strip()
        command = [
            "qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1", "-nographic", "-monitor", "none",
            "-no-reboot", "-nic", "none", "-bios", "/usr/share/qemu/qboot.rom",
            "-kernel", kernel, "-initrd", initrd, "-append", append,
            "-device", "qemu-xhci,id=hc",
            "-fsdev", f"local,id=share,path={self.share},security_model=none",
            "-device", "virtio-9p-pci,fsdev=share,mount_tag=share",
            "-chardev", f"socket,id=agent,path={self.agent_path},server=on,wait=off",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-serial", "stdio", "-serial", "chardev:agent",
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, preexec_fn=_raise_priority)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, name="console", daemon=True)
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

    def host_path(self, guest_path):
        """Where a file under the guest's /share is on the host."""
        assert guest_path.startswith("/share/"), guest_path
        return os.path.join(self.share, guest_path[len("/share/"):])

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


class GuestCommandError(RuntimeError):
    def __init__(self, command, status, output):
        super().__init__(f"guest command {command!r} ended with {status}: {output.strip()[-500:]}")
        self.status = status
        self.output = output


class Job:
    """One command the agent runs in the guest's background."""

    def __init__(self, agent, ident, command):
        self.agent = agent
        self.id = ident
        self.command = command

    def wait(self, timeout=STEP_TIMEOUT):
        """The command's exit status, or None when it has not ended within timeout."""
        return self.agent._wait(self.id, timeout)

    @property
    def status(self):
        return self.agent._wait(self.id, 0)

    def output(self):
        try:
            with open(os.path.join(self.agent.share, "agent", f"{self.id}.out"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Agent:
    """The command channel to the guest's /init (see tests/qemu/init)."""

    def __init__(self, path, share, timeout=BOOT_TIMEOUT):
        self.share = share
        self.sock = connect_unix(path, 10.0)
        self.cond = threading.Condition()
        self.done = {}
        self.unexpected = []  # lines of the agent that are no answer (a command it could not read)
        self.ready = False
        self.closed = False
        self.counter = itertools.count(1)
        self.reader = threading.Thread(target=self._read, name="agent", daemon=True)
        self.reader.start()
        with self.cond:
            self.cond.wait_for(lambda: self.ready or self.closed, timeout)
            if not self.ready:
                raise RuntimeError("the guest's agent did not start")

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            *complete, buffer = buffer.split(b"\n")
            with self.cond:
                for raw in complete:
                    line = raw.decode("utf-8", "replace").strip("\r")
                    match = re.match(r"E2E-AGENT: done (\d+) (\d+)$", line)
                    if match:
                        self.done[int(match.group(1))] = int(match.group(2))
                    elif line == "E2E-AGENT: ready":
                        self.ready = True
                    elif line.startswith("E2E-AGENT: "):
                        self.unexpected.append(line)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _wait(self, ident, timeout):
        with self.cond:
            self.cond.wait_for(lambda: ident in self.done or self.closed, timeout)
            return self.done.get(ident)

    def start(self, command):
        """Runs command (a shell command line) in the guest's background: a Job."""
        ident = next(self.counter)
        encoded = base64.b64encode(command.encode()).decode()
        self.sock.sendall(f"{ident} {encoded}\n".encode())
        return Job(self, ident, command)

    def run(self, command, timeout=STEP_TIMEOUT):
        """Runs command and waits for it: (status, output); status None after the timeout."""
        job = self.start(command)
        status = job.wait(timeout)
        return status, job.output()

    def sh(self, command, timeout=STEP_TIMEOUT):
        """Runs command, which must succeed: its output."""
        status, output = self.run(command, timeout)
        if status != 0:
            raise GuestCommandError(command, status, output)
        return output

    def poweroff(self):
        try:
            self.sock.sendall(b"poweroff\n")
        except OSError:
            pass


class QMP:
    def __init__(self, path, timeout=10.0):
        self.sock = connect_unix(path, timeout)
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
