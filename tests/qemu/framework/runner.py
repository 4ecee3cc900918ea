"""Boots the guest once and runs the selected scenarios in it, one after the other."""

import fnmatch
import os
import re
import sys
import time
import traceback

from . import modules as kernel_modules
from .checks import Checks
from .context import Context
from .guest import BOOT_TIMEOUT, QMP, Agent, Guest
from .registry import BOOT_MODULES, SCENARIOS, ordered

RUN_TIMEOUT = 900.0  # a guard against a scenario that hangs; the CI set takes about a minute


def select(patterns):
    """The scenarios that the patterns name (every CI scenario without patterns), in run order."""
    if not patterns:
        return ordered([s for s in SCENARIOS.values() if s.ci])
    chosen = [s for s in SCENARIOS.values() if any(fnmatch.fnmatchcase(s.name, p) for p in patterns)]
    unknown = [p for p in patterns if not any(fnmatch.fnmatchcase(s.name, p) for s in SCENARIOS.values())]
    if unknown:
        raise SystemExit(f"no scenario named {', '.join(unknown)} (see --list)")
    return ordered(chosen)


def missing_needs(scenario, build):
    return [need for need in scenario.needs if not os.path.exists(os.path.join(build, "bin", need))]


class Runner:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
        self.work = os.path.abspath(args.work)
        self.deps = kernel_modules.read_order(args.modules_order)
        self.loaded = set()
        self.checks = Checks()
        self.args = args
        self.guest = self.agent = self.qmp = None
        self.started = time.monotonic()

    def run(self, scenarios):
        runnable = []
        for scenario in scenarios:
            missing = missing_needs(scenario, self.build)
            if missing:
                print(f"SKIP [{scenario.name}]: the build has no {', '.join(missing)}")
            else:
                runnable.append(scenario)
        if not runnable:
            print("qemu e2e: skipped: no selected scenario can run with this build")
            return 77
        boot = kernel_modules.closure(self.deps, BOOT_MODULES)
        self.guest = Guest(self.args.kernel, self.args.initrd, self.work, boot)
        try:
            self.qmp = QMP(self.guest.qmp_path)
            self.agent = Agent(self.guest.agent_path, self.guest.share, timeout=BOOT_TIMEOUT)
            _, booted = self.guest.wait_console(r"^E2E: booted", timeout=BOOT_TIMEOUT)
            _, error = self.guest.wait_console(r"^E2E: error: (.*)$", timeout=0)
            if not self.checks.check("the guest boots to its agent", booted is not None and error is None,
                                     error.group(1) if error else "no boot marker on the console"):
                return self.checks.close()
            self.loaded = set(boot)
            self.checks.note(f"booted in {time.monotonic() - self.started:.1f} s")
            for scenario in runnable:
                if time.monotonic() - self.started > RUN_TIMEOUT:
                    self.checks.check(f"[{scenario.name}] runs within the test's time", False,
                                      f"{RUN_TIMEOUT:.0f} s have passed")
                    continue
                self._run_one(scenario)
            mark = self.guest.console_mark()
            self.agent.poweroff()
            status = self.guest.wait_exit(30)
            self.checks.check("the guest powers off and QEMU exits 0", status == 0, f"exit status {status}")
            del mark
        except (OSError, RuntimeError) as error:
            self.checks.check("the guest runs to the end", False, str(error))
        finally:
            if self.guest is not None:
                self.guest.kill()
                console = self.guest.console_since(0)
                crashes = [line for line in console
                           if re.search(r"(ERROR|WARNING): \w*Sanitizer|runtime error:|Segmentation fault|"
                                        r"Kernel panic|BUG: |general protection", line)]
                self.checks.check("no sanitizer report, crash or kernel oops on the console", not crashes,
                                  "; ".join(crashes[:3]))
        self.checks.note(f"console: {os.path.join(self.work, 'console.log')}, files: {self.guest.share}")
        self.checks.note(f"took {time.monotonic() - self.started:.1f} s")
        return self.checks.close()

    def _run_one(self, scenario):
        print(f"=== {scenario.name}: {scenario.doc}")
        sys.stdout.flush()
        started = time.monotonic()
        added = [m for m in kernel_modules.closure(self.deps, scenario.modules) if m not in self.loaded]
        context = Context(self, scenario)
        try:
            for module in added:
                self.agent.sh(f"insmod /lib/modules/{module}.ko")
                self.loaded.add(module)
            scenario.function(context)
        except Exception as error:  # a scenario's fault must not hide the others' results
            context.check("runs to its end", False, f"{type(error).__name__}: {error}")
            traceback.print_exc(file=sys.stdout)
        finally:
            # What the scenario left running ends here; then its modules go.
            self.agent.run("for f in /tmp/pids/*; do [ -f \"$f\" ] && kill -KILL $(cat \"$f\") 2>/dev/null; "
                           "rm -f \"$f\"; done; true")
            for module in reversed(added):
                status, output = self.agent.run(f"rmmod {module}")
                if status == 0:
                    self.loaded.discard(module)
                else:
                    context.note(f"rmmod {module}: {output.strip()}")
        context.note(f"took {time.monotonic() - started:.1f} s")
