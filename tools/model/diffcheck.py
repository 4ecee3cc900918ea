#!/usr/bin/env python3
"""Replay random virtual tablets through input-host and compare with the model.

For every generated device file the messages that `input-host --replay FILE
--format json --click-speed N` prints are compared, message by message and
field by field, with those of tablet_model.py: names, types, int values
exactly and floats as float32 bit patterns. The first difference of each
failing file is printed; failing files are kept under the work directory
and, with --minimize, shrunk to a small reproducer.

Usage:
  tools/model/diffcheck.py [--files 3000] [--seed 1] [--jobs N]
                           [--host BUILD/bin/input-host]
                           [--work DIR] [--minimize] [--keep]
  tools/model/diffcheck.py --check FILE [--click-speed N]   # one file

The host defaults to build/default/bin/input-host of this tree.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tablet_model as tm  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.path.join(REPO, "build", "default", "bin", "input-host")


# --------------------------------------------------------------------------
# Generation of random but structured device files
# --------------------------------------------------------------------------

def fmt_time(us):
    return "%d.%06d" % (us // 1000000, us % 1000000)


def jitter_counts(product):
    _, mx, my, _, _ = tm.MODELS[product]
    return mx * mx / 8164800.0, my * my / 4444311.0


class Tool:
    """The state of the pen, eraser or mouse that the generator moves."""

    def __init__(self, rng, product):
        self.rng = rng
        _, self.mx, self.my, self.family, self.length = tm.MODELS[product]
        self.jx, self.jy = jitter_counts(product)
        self.x = rng.randrange(0, self.mx)
        self.y = rng.randrange(0, self.my)
        self.contact = rng.random() < 0.5
        self.buttons = 0  # bit 0 tip/primary, bit 1 side, bit 2 third
        self.eraser = False
        self.mouse = False
        self.wheel = 0
        self.measure = 40  # family 2 mouse contact measure
        self.tilt_x = rng.randrange(128)
        self.tilt_y = rng.randrange(128)
        self.pressure = 0  # family-specific raw pressure value
        self.set_pressure_random()
        self.noise = rng.random() < 0.5  # set bits that are not examined

    # pressure ------------------------------------------------------------
    def set_pressure_random(self):
        r, f = self.rng, self.family
        if f == 1:
            self.pressure = r.choice([-128, -81, -80, -79, -78, 0, 127,
                                      r.randrange(-128, 128)])
        elif f == 2:
            self.pressure = r.choice([0, 0, 1, 2, 255, 256, 510, 511, 512,
                                      65535, r.randrange(0, 600),
                                      r.randrange(0, 65536)])
        elif f == 3:
            self.pressure = r.choice([0, 179, 180, 181, 182, 1023,
                                      r.randrange(0, 1024)])
        else:
            self.pressure = r.choice([0, 1, 2, 254, 255, r.randrange(0, 256)])

    def nudge_pressure(self):
        lim = {1: (-128, 127), 2: (0, 65535), 3: (0, 1023), 4: (0, 255)}[self.family]
        self.pressure = max(lim[0], min(lim[1], self.pressure + self.rng.choice([-2, -1, 1, 2])))

    # movement ------------------------------------------------------------
    def move(self):
        r = self.rng
        kind = r.random()
        if kind < 0.35:  # around the jitter threshold on one or both axes
            for axis in r.choice([("x",), ("y",), ("x", "y")]):
                j = self.jx if axis == "x" else self.jy
                d = int(round(j)) + r.choice([-2, -1, 0, 1, 2])
                d = max(0, d) * r.choice([-1, 1])
                setattr(self, axis, getattr(self, axis) + d)
        elif kind < 0.6:  # small jitter
            self.x += r.randrange(-3, 4)
            self.y += r.randrange(-3, 4)
        elif kind < 0.85:  # a stroke
            self.x += r.randrange(-400, 401)
            self.y += r.randrange(-400, 401)
        elif kind < 0.98:  # jump anywhere on the tablet
            self.x = r.randrange(0, self.mx + 1)
            self.y = r.randrange(0, self.my + 1)
        else:  # beyond the extent, up to the largest count
            self.x = r.choice([self.mx, self.mx + 1, r.randrange(self.mx, 65536), 65535])
            self.y = r.choice([self.my, self.my + 1, r.randrange(self.my, 65536), 65535])
        self.x = max(0, min(65535, self.x))
        self.y = max(0, min(65535, self.y))

    # encoding ------------------------------------------------------------
    def noise_bits(self, mask):
        return self.rng.randrange(256) & mask if self.noise else 0

    def encode(self):
        r, f = self.rng, self.family
        x, y = self.x & 0xFFFF, self.y & 0xFFFF
        if f == 1:
            b5 = (0x20 if self.eraser else 0) | (0x40 if self.buttons & 2 else 0)
            b5 |= self.noise_bits(0x9F)
            p = self.pressure & 0xFF
            # report 1 with or without its proximity bit (byte 5 bit 7), report 2, or anything
            b0 = r.choice([1, 1, 2, r.randrange(256)])
            if b0 == 1 and r.random() < 0.7:
                b5 |= 0x80
            return bytes([b0, x & 0xFF, x >> 8, y & 0xFF, y >> 8, b5, p])
        if f == 2:
            b1 = (self.buttons & 7) | self.noise_bits(0x18)
            if self.mouse:
                b1 |= 0x40
                if r.random() < 0.3:
                    b1 |= 0x80  # the pen's contact bit does not count for the mouse
                if r.random() < 0.2:
                    b1 |= 0x20  # nor does the eraser bit
                return bytes([r.choice([2, r.randrange(256)]), b1, x & 0xFF, x >> 8,
                              y & 0xFF, y >> 8, self.wheel & 0xFF, self.measure])
            if self.contact:
                b1 |= 0x80
            if self.eraser:
                b1 |= 0x20
            p = self.pressure
            return bytes([r.choice([2, r.randrange(256)]), b1, x & 0xFF, x >> 8,
                          y & 0xFF, y >> 8, p & 0xFF, (p >> 8) & 0xFF])
        if f == 3:
            b0 = 2 if r.random() < 0.93 else r.choice([0, 1, 3, 0x82, r.randrange(256)])
            b1 = (self.buttons & 6) | self.noise_bits(0x81)
            if r.random() < 0.05:
                # a packet of another type: the mouse (type 8), the 4D mouse (4, 5), the airbrush (10)
                b1 |= r.choice([0x08, 0x10, 0x18, 0x0a, 0x14])
            if self.contact:
                b1 |= 0x60
            else:
                # out of contact: hovering (bit 5 alone), nothing, or the
                # filtered pair (bit 6 set, bit 5 clear)
                b1 |= r.choice([0x20, 0x00, 0x40])
            rp = self.pressure & 0x3FF
            b6 = rp >> 2
            b7 = ((rp & 3) << 6) | (self.tilt_x >> 1)
            b8 = ((self.tilt_x & 1) << 7) | self.tilt_y
            return bytes([b0, b1, x >> 8, x & 0xFF, y >> 8, y & 0xFF, b6, b7, b8,
                          r.randrange(256)])
        # family 4: seven-bit fields; contact is byte 1 bit 6; bit 5 of byte 4 is the upper
        # side switch, or the eraser when set as the tool comes into proximity
        b1 = (0x40 if self.contact else 0) | ((x >> 14) & 3) | self.noise_bits(0xBC)
        v = (self.pressure & 0xFF) ^ 0x80  # the tablet sends the pressure signed
        side = self.buttons | (4 if self.eraser else 0)
        b4 = ((side & 7) << 3) | ((v & 1) << 2) | ((y >> 14) & 3) | self.noise_bits(0xC0)
        b7 = (v >> 1) | self.noise_bits(0x80)
        return bytes([r.randrange(256), b1, (x >> 7) & 0x7F, x & 0x7F, b4, (y >> 7) & 0x7F, y & 0x7F, b7])

    def step(self):
        r, f = self.rng, self.family
        a = r.random()
        if a < 0.45:
            self.move()
        elif a < 0.55:
            self.contact = not self.contact
            self.measure = r.choice([28, 29, 30, 31, 0, 255, r.randrange(256)])
        elif a < 0.65:
            self.buttons ^= 1 << r.randrange(3)
        elif a < 0.75:
            if r.random() < 0.5:
                self.nudge_pressure()
            else:
                self.set_pressure_random()
        elif a < 0.80:
            if f in (1, 2, 4):
                self.eraser = not self.eraser
        elif a < 0.85:
            if f == 2:
                self.mouse = not self.mouse
            elif f == 3:
                self.tilt_x = r.randrange(128)
                self.tilt_y = r.randrange(128)
        elif a < 0.93:
            if f == 2:
                self.wheel = r.choice([0, 0, 1, -1, 2, -2, 127, -128, r.randrange(-128, 128)])
                self.measure = r.choice([29, 30, self.measure])
            elif f == 3:
                self.tilt_x = (self.tilt_x + r.choice([-1, 1, 63, 64])) & 0x7F
        # else: the same report again


def generate(rng, product, n_reports=None, unsupported=False):
    """Returns (text, click_speed)."""
    click_speed = rng.choice([250000, 500000, 100000, rng.randrange(1, 1000000),
                              rng.randrange(1, 1000000), 0, 1, 10 ** 12])
    if unsupported:
        lines = ["# unsupported device", "I: 3 %04x %04x" % (
            rng.choice([0x056A, 0x046D]), product)]
        t = rng.randrange(0, 2000000)
        for _ in range(rng.randrange(1, 20)):
            t += rng.randrange(1, 20000)
            n = rng.choice([7, 8, 10])
            lines.append("E: %s %d %s" % (fmt_time(t), n, " ".join(
                "%02x" % rng.randrange(256) for _ in range(n))))
        return "\n".join(lines) + "\n", click_speed

    name, mx, my, family, length = tm.MODELS[product]
    tool = Tool(rng, product)
    if n_reports is None:
        n_reports = rng.randrange(5, 300) if rng.random() < 0.9 else rng.randrange(300, 2000)
    lines = ["# random virtual tablet, product 0x%02x, family %d" % (product, family),
             "N: %s" % name.replace('"', "in"),
             "I: 3 056a %04x" % product]
    if rng.random() < 0.2:
        lines.append("M: 0.000000 %x" % rng.randrange(1 << 32))
    model = tm.Tablet(click_speed)
    model.set_device(float(mx), float(my), family, length)
    model.fPolling = True
    # start times include ones beyond 2^32 microseconds
    t = rng.choice([0, rng.randrange(0, 1000000), rng.randrange(0, 50000000),
                    rng.randrange(4294000000, 4296000000), rng.randrange(0, 10 ** 11)])
    mods = 0
    last_mt = 0
    last_down = None
    pending_mods = []
    for _ in range(n_reports):
        # the time of this transfer
        g = rng.random()
        if g < 0.7:
            t += rng.randrange(1, 12000)
        elif g < 0.85 and last_down is not None and last_down + click_speed - 2 > t:
            t = last_down + click_speed + rng.choice([-2, -1, 0, 1, 2])
        elif g < 0.93:
            t += rng.randrange(1, 2 * min(click_speed, 10 ** 7) + 2)
        elif g < 0.97:
            t += 1
        # else: the same time as the transfer before
        # keyboard modifiers from this time (or a little before)
        if rng.random() < 0.06:
            mods = rng.choice([0, 0x1, 0x2, 0x4, 0x101, 0x200, 0x80000000, 0xFFFFFFFF,
                               rng.randrange(1 << 32)])
            # M: times may not go back (the file parser refuses that)
            # usually now or a little before, sometimes ahead of reports
            # that come later in the file
            ahead = rng.random() < 0.25
            mt = max(last_mt, t + rng.randrange(0, 20000) if ahead else
                     t - rng.choice([0, 0, 1, rng.randrange(0, 5000)]))
            last_mt = mt
            lines.append("M: %s %x" % (fmt_time(mt), mods))
        # the transfer
        k = rng.random()
        if k < 0.03:
            lines.append("E: %s error" % fmt_time(t))
            continue
        if k < 0.07:
            n = rng.choice([x for x in range(0, 13) if x != length])
            data = bytes(rng.randrange(256) for _ in range(n))
        elif k < 0.10:
            data = bytes(rng.randrange(256) for _ in range(length))
        else:
            tool.step()
            data = tool.encode()
        lines.append(("E: %s %d %s" % (fmt_time(t), len(data), " ".join("%02x" % b for b in data))).rstrip())
        if len(data) == length:
            s = tm.read_data(family, data, model)
            out = []
            if s.contact:
                model.set_status(s, 0, t, out)
            model.fHasContact = s.contact
            if any(w == "B_MOUSE_DOWN" for w, _ in out):
                last_down = t
    return "\n".join(lines) + "\n", click_speed


# --------------------------------------------------------------------------
# Running and comparing
# --------------------------------------------------------------------------

def shortest_f32(x):
    for p in range(1, 10):
        s = "%.*g" % (p, x)
        if tm.f32_bits(float(s)) == tm.f32_bits(x):
            return s
    return repr(x)


def sig_digits(s):
    m = s.lower().split("e")[0].lstrip("-").replace(".", "").lstrip("0").rstrip("0")
    return max(1, len(m))


class RawInt(int):
    """An int that remembers its text (a float field written as "1" or "-0")."""

    @staticmethod
    def parse(s):
        v = RawInt(int(s))
        v.raw = s
        return v


def run_host(host, path, click_speed, timeout=60):
    p = subprocess.run([host, "--replay", path, "--format", "json",
                        "--click-speed", str(click_speed)],
                       capture_output=True, text=True, timeout=timeout)
    msgs = []
    for line in p.stdout.splitlines():
        if line.strip():
            msgs.append(json.loads(line, parse_float=lambda s: ("F", s), parse_int=RawInt.parse))
    return p.returncode, msgs, p.stderr


def compare(expected, got):
    """First difference as a string, or None. Also checks float text is shortest."""
    for i in range(max(len(expected), len(got))):
        if i >= len(expected):
            return "message %d: extra host message %s" % (i, json.dumps(got[i]))
        if i >= len(got):
            return "message %d: host message missing, model has %s %s" % (
                i, expected[i][0], expected[i][1])
        ew, ef = expected[i]
        gw, gf = got[i]["what"], got[i]["fields"]
        if ew != gw:
            return "message %d: what %s, model %s (host fields %s)" % (i, gw, ew, gf)
        for j in range(max(len(ef), len(gf))):
            if j >= len(ef):
                return "message %d %s field %d: extra host field %s" % (i, ew, j, gf[j])
            if j >= len(gf):
                return "message %d %s field %d: missing host field, model %s" % (i, ew, j, ef[j])
            en, et, ev = ef[j]
            gn, gt, gv = gf[j]
            if en != gn or et != gt:
                return "message %d %s field %d: host %s/%s, model %s/%s" % (i, ew, j, gn, gt, en, et)
            if et == "float":
                if not (isinstance(gv, tuple) or isinstance(gv, list)) and not isinstance(gv, int):
                    return "message %d %s field %s: host value %r not a number" % (i, ew, en, gv)
                gs = gv[1] if isinstance(gv, (tuple, list)) else getattr(gv, "raw", str(gv))
                if tm.f32_bits(float(gs)) != tm.f32_bits(ev):
                    return ("message %d %s field %s: host %s (bits %08x), model %s (bits %08x)" %
                            (i, ew, en, gs, tm.f32_bits(float(gs)), shortest_f32(ev), tm.f32_bits(ev)))
                if sig_digits(gs) > sig_digits(shortest_f32(ev)):
                    return "message %d %s field %s: host text %s is not the shortest (%s)" % (
                        i, ew, en, gs, shortest_f32(ev))
            else:
                if not isinstance(gv, int) or gv != ev:
                    return "message %d %s field %s: host %r, model %r" % (i, ew, en, gv, ev)
    return None


# input-host's exit status for a replay whose device the add-on refused.
EXIT_REFUSED = 3


def check_file(host, path, click_speed, unsupported=False):
    with open(path) as fh:
        text = fh.read()
    tm.COVER.clear()
    expected = tm.run(text, click_speed)
    cover = dict(tm.COVER)
    rc, got, err = run_host(host, path, click_speed)
    if unsupported and rc == EXIT_REFUSED and "not a supported tablet" in err:
        rc = 0
    if rc != 0 or "not a usable recording" in err:
        return "host refused the file (exit %d): %s" % (rc, err.strip()[:300]), len(expected), len(got)
    diff = compare(expected, got)
    if diff is None and rc != 0:
        diff = "host exit status %d: %s" % (rc, err.strip()[:300])
    return diff, len(expected), len(got), cover


def job(args):
    host, workdir, seed, index = args
    rng = random.Random("%d-%d" % (seed, index))
    products = sorted(tm.MODELS)
    if index % 50 == 49:
        prod = rng.choice([0x13, 0x25, 0x36, 0x40, 0x46, 0x50, 0xFF])
        text, cs = generate(rng, prod, unsupported=True)
        unsupported = True
    else:
        unsupported = False
        prod = products[index % len(products)]
        text, cs = generate(rng, prod)
    path = os.path.join(workdir, "f%05d-p%02x-cs%d.vusb" % (index, prod, cs))
    with open(path, "w") as fh:
        fh.write(text)
    try:
        diff, ne, ng, cover = check_file(host, path, cs, unsupported)
    except subprocess.TimeoutExpired:
        diff, ne, ng, cover = "host timed out", 0, 0, {}
    if diff is None:
        os.unlink(path)
    return index, path, cs, diff, ne, ng, cover


# --------------------------------------------------------------------------
# Shrinking a failing file
# --------------------------------------------------------------------------

def minimize(host, path, click_speed, out_path):
    with open(path) as fh:
        lines = fh.read().splitlines()
    head = [l for l in lines if not l.startswith(("E:", "M:"))]
    body = [l for l in lines if l.startswith(("E:", "M:"))]

    def fails(b):
        tmp = out_path + ".tmp"
        with open(tmp, "w") as fh:
            fh.write("\n".join(head + b) + "\n")
        try:
            d = check_file(host, tmp, click_speed)[0]
        except subprocess.TimeoutExpired:
            d = "timeout"
        os.unlink(tmp)
        return d is not None and d != "timeout" and not d.startswith("host exit")

    if not fails(body):
        shutil.copy(path, out_path)
        return
    # drop the tail after the first difference cheaply, then ddmin on chunks
    n = 2
    while len(body) >= 2:
        chunk = max(1, len(body) // n)
        removed = False
        for i in range(0, len(body), chunk):
            cand = body[:i] + body[i + chunk:]
            if cand and any(l.startswith("E:") for l in cand) and fails(cand):
                body = cand
                n = max(n - 1, 2)
                removed = True
                break
        if not removed:
            if chunk == 1:
                break
            n = min(len(body), n * 2)
    with open(out_path, "w") as fh:
        fh.write("\n".join(head + body) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--host", default=HOST)
    ap.add_argument("--work", default=None, help="where failing files are kept")
    ap.add_argument("--minimize", action="store_true", help="shrink each failing file into repro/")
    ap.add_argument("--max-minimize", type=int, default=5)
    ap.add_argument("--stats", action="store_true", help="print how often each model path ran")
    ap.add_argument("--check", help="compare one existing file")
    ap.add_argument("--click-speed", type=int, default=500000)
    a = ap.parse_args()
    host = os.path.abspath(a.host)

    if a.check:
        diff, ne, ng, _ = check_file(host, a.check, a.click_speed)
        print("%s: model %d messages, host %d: %s" % (a.check, ne, ng, diff or "identical"))
        return 1 if diff else 0

    workdir = a.work or tempfile.mkdtemp(prefix="diffcheck-")
    os.makedirs(workdir, exist_ok=True)
    tasks = [(host, workdir, a.seed, i) for i in range(a.files)]
    total_msgs = 0
    failures = []
    cover = {}
    with ProcessPoolExecutor(max_workers=a.jobs) as ex:
        for index, path, cs, diff, ne, ng, cv in ex.map(job, tasks, chunksize=4):
            total_msgs += ne
            for k, v in cv.items():
                cover[k] = cover.get(k, 0) + v
            if diff:
                failures.append((index, path, cs, diff))
                print("DIFF %s (click speed %d): %s" % (path, cs, diff), flush=True)
    if a.stats:
        for k in sorted(cover):
            print("  %-45s %d" % (k, cover[k]))
    print("%d files, %d model messages compared, %d files differ" % (a.files, total_msgs, len(failures)))
    if failures and a.minimize:
        repro = os.path.join(os.path.dirname(os.path.abspath(__file__)), "repro")
        os.makedirs(repro, exist_ok=True)
        for index, path, cs, diff in failures[:a.max_minimize]:
            out = os.path.join(repro, "min-%s" % os.path.basename(path))
            minimize(host, path, cs, out)
            d = check_file(host, out, cs)[0]
            print("minimized %s -> %s: %s" % (path, out, d))
    if not failures and not a.work:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
