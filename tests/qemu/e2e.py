#!/usr/bin/env python3
"""Host side of tests/qemu/run: boots the guest and runs the scenarios of tests/qemu/scenarios/
in it (see docs/qemu-e2e.md).

  e2e.py --list                 the scenarios, what each needs, whether CI runs it
  e2e.py --modules              every kernel module a scenario may load (for the initramfs)
  e2e.py --kernel K --initrd I --work W --build B --modules-order F [--scenario NAME]...
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scenarios  # noqa: E402,F401  (registers every scenario)
from framework import registry  # noqa: E402
from framework.runner import Runner, select  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--modules", action="store_true")
    parser.add_argument("--scenario", action="append", default=[])
    parser.add_argument("--kernel")
    parser.add_argument("--initrd")
    parser.add_argument("--work")
    parser.add_argument("--build")
    parser.add_argument("--modules-order")
    args = parser.parse_args()

    if args.list:
        for s in registry.ordered(registry.SCENARIOS.values()):
            extra = []
            if s.modules:
                extra.append("modules: " + " ".join(s.modules))
            if s.needs:
                extra.append("needs: " + " ".join(s.needs))
            print(f"{s.name:28} {'ci' if s.ci else '  '}  {s.doc}" + (f"  ({'; '.join(extra)})" if extra else ""))
        return 0
    if args.modules:
        print(" ".join(registry.all_modules()))
        return 0
    for required in ("kernel", "initrd", "work", "build", "modules_order"):
        if getattr(args, required) is None:
            parser.error(f"--{required.replace('_', '-')} is required")
    return Runner(args).run(select(args.scenario))


if __name__ == "__main__":
    sys.exit(main())
