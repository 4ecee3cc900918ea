"""Sessions (virtual device files, docs/virtual-devices.md) for every model: the models of
each family, and a family's session made into one for another model of the family (its
product id, its coordinates scaled into that model's extent, its reports at that model's
native interval). Pure functions."""

import re
import statistics
from dataclasses import dataclass


@dataclass(frozen=True)
class Model:
    product: int
    name: str           # the add-on's model name
    family: int         # report family 1 to 4
    extent: tuple       # the add-on's extent (x, y)
    kernel_name: str    # the kernel driver's name for it (drivers/hid/wacom_wac.c)
    kernel_max: tuple   # the kernel driver's maxima (x, y)
    kernel_pressure: int


def _m(product, name, family, ex, ey, kname, kx, ky, kp):
    return Model(product, name, family, (ex, ey), kname, (kx, ky), kp)


# The add-on's model table, and beside it what the kernel's wacom driver says of the same ids
# (its features table: name, maximum x and y, maximum pressure).
MODELS = [
    _m(0x00, "Wacom USB", 1, 5040, 3780, "Wacom Penpartner", 5040, 3780, 255),
    _m(0x10, "Wacom Graphire USB", 2, 10206, 7422, "Wacom Graphire", 10206, 7422, 511),
    _m(0x11, 'Wacom Graphire2 4x5" USB', 2, 10206, 7422, "Wacom Graphire2 4x5", 10206, 7422, 511),
    _m(0x12, 'Wacom Graphire2 5x7" USB', 2, 10206, 7422, "Wacom Graphire2 5x7", 13918, 10206, 511),
    _m(0x20, 'Wacom Intuos 4x5" USB', 3, 12700, 10360, "Wacom Intuos 4x5", 12700, 10600, 1023),
    _m(0x21, 'Wacom Intuos 6x8" USB', 3, 20320, 15040, "Wacom Intuos 6x8", 20320, 16240, 1023),
    _m(0x22, 'Wacom Intuos 9x12" USB', 3, 30480, 23060, "Wacom Intuos 9x12", 30480, 24060, 1023),
    _m(0x23, 'Wacom Intuos 12x12" USB', 3, 30480, 30480, "Wacom Intuos 12x12", 30480, 31680, 1023),
    _m(0x24, 'Wacom Intuos 12x18" USB', 3, 47720, 30480, "Wacom Intuos 12x18", 45720, 31680, 1023),
    _m(0x30, "Wacom PL400 USB", 4, 5408, 4056, "Wacom PL400", 5408, 4056, 255),
    _m(0x31, "Wacom PL500 USB", 4, 6144, 4608, "Wacom PL500", 6144, 4608, 255),
    _m(0x32, "Wacom PL600 USB", 4, 6126, 4604, "Wacom PL600", 6126, 4604, 255),
    _m(0x33, "Wacom PL600SX USB", 4, 6260, 5016, "Wacom PL600SX", 6260, 5016, 255),
    _m(0x34, "Wacom PL550 USB", 4, 6144, 4608, "Wacom PL550", 6144, 4608, 511),
    _m(0x35, "Wacom PL800 USB", 4, 7220, 5780, "Wacom PL800", 7220, 5780, 511),
    _m(0x41, 'Wacom Intuos2 4x5" USB', 3, 12700, 10360, "Wacom Intuos2 4x5", 12700, 10600, 1023),
    _m(0x42, 'Wacom Intuos2 6x8" USB', 3, 20320, 15040, "Wacom Intuos2 6x8", 20320, 16240, 1023),
    _m(0x43, 'Wacom Intuos2 9x12" USB', 3, 30480, 23060, "Wacom Intuos2 9x12", 30480, 24060, 1023),
    _m(0x44, 'Wacom Intuos2 12x12" USB', 3, 30480, 30480, "Wacom Intuos2 12x12", 30480, 31680, 1023),
    _m(0x45, 'Wacom Intuos2 12x18" USB', 3, 47720, 30480, "Wacom Intuos2 12x18", 45720, 31680, 1023),
]
BY_PRODUCT = {m.product: m for m in MODELS}

# The interval at which each family's tablets make reports, in microseconds: product id 0 and
# the Graphires 8 ms (the real PenPartner recording, 125 reports/s); Intuos and Intuos2 5 ms
# (bInterval 5 of the real XD-0912's endpoint, 200 reports/s); the PL tablets 8 ms (no capture
# is known: as the other 8-byte families).
NATIVE_INTERVAL_US = {1: 8000, 2: 8000, 3: 5000, 4: 8000}


def common_extent(model):
    """The part of a model's area that both drivers cover: the smaller extent on each axis."""
    return tuple(min(a, k) for a, k in zip(model.extent, model.kernel_max))


# --- positions in each family's reports ---------------------------------------------------

def _le(data, i):
    return data[i] | data[i + 1] << 8


def _be(data, i):
    return data[i] << 8 | data[i + 1]


def intuos_pen_packet(data):
    """Whether a family 3 report is a pen packet that carries a position (not a tool, range or
    out-of-proximity packet, which the kernel's driver reads apart)."""
    if len(data) < 10 or data[0] != 2:
        return False
    b1 = data[1]
    return not ((b1 & 0xfc) == 0xc0 or (b1 & 0xfe) == 0x20 or (b1 & 0xfe) == 0x80)


def position(family, data):
    """(x, y) a report carries, or None for one that carries none."""
    if family == 1 and len(data) >= 5:
        return _le(data, 1), _le(data, 3)
    if family == 2 and len(data) >= 6:
        return _le(data, 2), _le(data, 4)
    if family == 3 and intuos_pen_packet(data):
        return _be(data, 2), _be(data, 4)
    if family == 4 and len(data) >= 7:
        return (data[3] | data[2] << 7 | (data[1] & 3) << 14), (data[6] | data[5] << 7 | (data[4] & 3) << 14)
    return None


def with_position(family, data, x, y):
    """The report with its position replaced."""
    out = bytearray(data)
    if family == 1:
        out[1:5] = bytes([x & 0xff, x >> 8, y & 0xff, y >> 8])
    elif family == 2:
        out[2:6] = bytes([x & 0xff, x >> 8, y & 0xff, y >> 8])
    elif family == 3:
        out[2:6] = bytes([x >> 8, x & 0xff, y >> 8, y & 0xff])
    elif family == 4:
        out[1] = (out[1] & ~3) | (x >> 14 & 3)
        out[2], out[3] = x >> 7 & 0x7f, x & 0x7f
        out[4] = (out[4] & ~3) | (y >> 14 & 3)
        out[5], out[6] = y >> 7 & 0x7f, y & 0x7f
    return bytes(out)


# --- virtual device files -----------------------------------------------------------------

def _time_text(us):
    return f"{us // 1_000_000}.{us % 1_000_000:06d}"


def _parse_time(text):
    seconds, _, micros = text.partition(".")
    return int(seconds) * 1_000_000 + int(micros)


def reports(text):
    """The E: lines of a file: [(time_us, bytes or None for an error line)], continuation lines joined."""
    out = []
    last = None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("E:"):
            words = stripped[2:].split()
            if words[1] == "error":
                out.append((_parse_time(words[0]), None))
                last = None
            else:
                out.append((_parse_time(words[0]), bytes.fromhex("".join(words[2:]))))
                last = len(out) - 1
        elif last is not None and stripped and re.fullmatch(r"[0-9a-fA-F]{2}( [0-9a-fA-F]{2})*", stripped):
            out[last] = (out[last][0], out[last][1] + bytes.fromhex(stripped.replace(" ", "")))
        elif stripped and not stripped.startswith("#"):
            last = None
    return out


def product_of(text):
    match = re.search(r"^I:\s*\S+\s+([0-9a-fA-F]{4})\s+([0-9a-fA-F]{4})", text, re.M)
    return int(match.group(2), 16) if match else None


HEX_LINE = re.compile(r"[0-9a-fA-F]{2}( [0-9a-fA-F]{2})*")


def retarget(text, source, target, interval_us=None):
    """A session of the source model made into one of the target model (same family): the
    product id in I: and in U:'s device descriptor, N: its name, every position scaled from the
    source's common extent to the target's, the reports' times scaled so that the session's
    usual step becomes interval_us (the target family's native interval by default).
    Continuation lines of E: lines are folded into them; other lines stay as they are."""
    assert source.family == target.family
    interval_us = interval_us or NATIVE_INTERVAL_US[target.family]
    (sx, sy), (tx, ty) = common_extent(source), common_extent(target)
    times = [t for t, _ in reports(text)]
    steps = [b - a for a, b in zip(times, times[1:]) if b > a]
    scale_time = interval_us / statistics.median(steps) if steps else 1.0

    entries = []  # text lines, or [time, bytes] for the E: lines with data
    for line in text.splitlines():
        stripped = line.strip()
        if entries and isinstance(entries[-1], list) and HEX_LINE.fullmatch(stripped):
            entries[-1][1] += bytes.fromhex(stripped.replace(" ", ""))
        elif stripped.startswith("I:"):
            words = stripped[2:].split()
            entries.append(f"I: {words[0]} {words[1]} {target.product:04x}")
        elif stripped.startswith("N:"):
            entries.append(f"N: {target.name}")
        elif stripped.startswith("U:") and not any(isinstance(e, str) and e.startswith("U:") for e in entries):
            data = bytearray.fromhex("".join(stripped[2:].split()))
            data[10], data[11] = target.product & 0xff, target.product >> 8
            entries.append("U: " + " ".join(f"{b:02x}" for b in data))
        elif stripped.startswith("E:"):
            words = stripped[2:].split()
            when = round(_parse_time(words[0]) * scale_time)
            if words[1] == "error":
                entries.append(f"E: {_time_text(when)} error")
            else:
                entries.append([when, bytes.fromhex("".join(words[2:]))])
        else:
            entries.append(line)

    lines = []
    for entry in entries:
        if isinstance(entry, list):
            when, data = entry
            pos = position(target.family, data)
            if pos is not None:
                x = min(0xffff, round(pos[0] * tx / sx))
                y = min(0xffff, round(pos[1] * ty / sy))
                data = with_position(target.family, data, x, y)
            entry = f"E: {_time_text(when)} {len(data)} " + " ".join(f"{b:02x}" for b in data)
        lines.append(entry)
    return "\n".join(lines) + "\n"


MOUSE_MODE = re.compile(r"^\s*X:\s*mouse-mode\b", re.M)


def with_mouse_mode(text):
    """The session of a tablet that starts in mouse mode, as real tablets of these families do
    until the host's SET_REPORT switches them (the kernel's driver switches each of them): an
    "X: mouse-mode" line before the first report, unless the file has one."""
    if MOUSE_MODE.search(text):
        return text
    lines = text.splitlines(keepends=True)
    first = next((i for i, line in enumerate(lines) if line.lstrip().startswith("E:")), len(lines))
    lines.insert(first, "X: mouse-mode\n")
    return "".join(lines)


# A report of each family with no tool in proximity: the add-on and the kernel's driver make
# nothing of it (product id 0's report 1 without its proximity bit, the Graphire's and the PL's
# report 2 without the in-range or contact bit, the Intuos out-of-proximity packet).
QUIET_REPORT = {1: "01 00 00 00 00 00 00", 2: "02 00 00 00 00 00 00 00", 3: "02 80 00 00 00 00 00 00 00 00",
                4: "02 00 00 00 00 00 00 00"}


def with_lead_in(text, family, lead_us):
    """The session preceded by one quiet report, lead_us before the rest: the first report goes
    out at the host's first poll and the others at their times after it, so both drivers have
    finished binding (the kernel's wacom driver reads feature reports for seconds after it has
    started polling some tablets) before the session proper begins. Times of E: lines shift by
    lead_us; a continuation line of hex bytes goes with its line."""
    out = []
    placed = False
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("E:"):
            words = stripped[2:].split()
            if not placed:
                out.append(f"E: {_time_text(0)} {len(QUIET_REPORT[family].split())} {QUIET_REPORT[family]}")
                placed = True
            words[0] = _time_text(_parse_time(words[0]) + lead_us)
            line = "E: " + " ".join(words)
        out.append(line)
    return "\n".join(out) + "\n"
