#!/usr/bin/env python3
"""Speed on a real USB stack, in the guest of tests/qemu/run: runs its benchmark scenarios
(tests/qemu/scenarios/speed.py, not in CI) and gathers what they wrote into one JSON file.

    bench/qemu-steps.py [--build DIR] [--out FILE] [--steps N] [--interval MS ...] [--rounds N]

- realstack: QEMU's tablet moved by QMP in steps of each interval, read by input-host and by the
  kernel's own driver: positions lost, and the latency from each URB's completion (usbmon) to the
  line read (input-host) and to the event and its read (the kernel's driver);
- realstack-families, realstack-families-kernel: a session of each family, retimed to one report
  every interval, attached by vusb-attach over USB/IP and read by input-host and by the kernel's
  driver: reports lost as vusb-attach counts them (skipped when the build has no vusb-attach).

Needs root (tests/qemu/run installs QEMU and fetches the guest's kernel the first time). Prints one
line per run; exits 1 when nothing was measured. A benchmark, not a test.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--work", default=os.environ.get("E2E_WORK", os.path.join(ROOT, "build", "qemu-e2e")))
    parser.add_argument("--out", default="realstack.json")
    parser.add_argument("--steps", type=int, default=600)
    parser.add_argument("--interval", type=int, nargs="+", default=[8, 5])
    parser.add_argument("--rounds", type=int, default=1,
                        help="QEMU's tablet: rounds of every reader at every interval, pooled per reader")
    args = parser.parse_args()

    share = os.path.join(args.work, "share")
    made = [os.path.join(share, "realstack", "realstack.json"),
            os.path.join(share, "realstack-families", "families.json"),
            os.path.join(share, "realstack-families-kernel", "families.json")]
    for path in made:
        if os.path.exists(path):
            os.remove(path)
    env = dict(os.environ, E2E_BUILD=os.path.abspath(args.build), E2E_WORK=os.path.abspath(args.work),
               REALSTACK_STEPS=str(args.steps), REALSTACK_INTERVALS=" ".join(str(i) for i in args.interval),
               REALSTACK_ROUNDS=str(args.rounds))
    run = subprocess.run([os.path.join(ROOT, "tests", "qemu", "run"), "--scenario", "realstack",
                          "--scenario", "realstack-families*"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, check=False)
    log = run.stdout.splitlines()
    for line in log:
        if line.startswith(("  [realstack", "FAIL", "SKIP")) or "passed," in line:
            print(line.strip(), flush=True)

    tablet = load(made[0])
    families = (load(made[1]) or {"runs": []})["runs"] + (load(made[2]) or {"runs": []})["runs"]
    result = {"what": "the real USB stack in the guest of tests/qemu/run (Debian's kernel under QEMU's TCG, "
                      "one CPU): QEMU's tablet and vusb-attach's virtual tablets",
              "qemu_status": run.returncode, "qemu_tablet": tablet, "families": families}
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    if tablet is None and not families:
        print("\n".join(log[-20:]), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
