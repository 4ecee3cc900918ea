"""Named checks with PASS/FAIL lines, counted for the run's result."""

import sys
import threading


class Checks:
    def __init__(self, out=sys.stdout):
        self.passed = 0
        self.failed = 0
        self.failures = []  # (name, detail) of every failed check, for the summary
        self.out = out
        self.lock = threading.Lock()

    def check(self, name, ok, detail=""):
        with self.lock:
            if ok:
                self.passed += 1
                self.out.write(f"PASS {name}\n")
            else:
                self.failed += 1
                self.failures.append((name, detail))
                self.out.write(f"FAIL {name}" + (f": {detail}" if detail else "") + "\n")
            self.out.flush()
        return ok

    def note(self, text):
        """A line of information that is no check (figures, what was skipped)."""
        with self.lock:
            self.out.write(f"  {text}\n")
            self.out.flush()

    def scoped(self, prefix):
        return ScopedChecks(self, prefix)

    def close(self):
        self.out.write(f"{self.passed} passed, {self.failed} failed\n")
        self.out.flush()
        return 0 if self.failed == 0 and self.passed > 0 else 1


class ScopedChecks:
    """The checks of one scenario: each name is prefixed with the scenario's."""

    def __init__(self, checks, prefix):
        self.checks = checks
        self.prefix = prefix

    def check(self, name, ok, detail=""):
        return self.checks.check(f"[{self.prefix}] {name}", ok, detail)

    def note(self, text):
        self.checks.note(f"[{self.prefix}] {text}")
