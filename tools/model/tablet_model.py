#!/usr/bin/env python3
"""Reference model of the tablet driver's message stream.

An independent, deliberately plain model of what one tablet sends to the
input server for a virtual device file replayed on the replay clock:

  * the model table (product id -> extent, report family, report length),
  * report decoding into a sample (four report families),
  * the polling loop (only transfers of exactly the report length are
    decoded; the contact flag is recorded after every whole report; only
    samples with contact reach event synthesis),
  * pointer event synthesis (jitter filter, relative mouse, click counting,
    wheel messages).

All tablet values are 32-bit floats: arithmetic is done on Python floats
(doubles) and rounded to the nearest float32 wherever a value is stored.

Messages are returned as (what, [(name, type, value), ...]) where value is
an int for int32/int64 fields and a Python float holding an exact float32
value for float fields.
"""

import collections
import struct

# Which paths of the model a run went through (for judging the generator).
COVER = collections.Counter()

B_PRIMARY = 1
B_SECONDARY = 2
B_TERTIARY = 4

MODELS = {
    # product id: (name, extent x, extent y, family, report length)
    0x00: ("Wacom USB", 5040, 3780, 1, 7),
    0x10: ("Wacom Graphire USB", 10206, 7422, 2, 8),
    0x11: ('Wacom Graphire2 4x5" USB', 10206, 7422, 2, 8),
    0x12: ('Wacom Graphire2 5x7" USB', 10206, 7422, 2, 8),
    0x20: ('Wacom Intuos 4x5" USB', 12700, 10360, 3, 10),
    0x21: ('Wacom Intuos 6x8" USB', 20320, 15040, 3, 10),
    0x22: ('Wacom Intuos 9x12" USB', 30480, 23060, 3, 10),
    0x23: ('Wacom Intuos 12x12" USB', 30480, 30480, 3, 10),
    0x24: ('Wacom Intuos 12x18" USB', 47720, 30480, 3, 10),
    0x30: ("Wacom PL400 USB", 5408, 4056, 4, 8),
    0x31: ("Wacom PL500 USB", 6144, 4608, 4, 8),
    0x32: ("Wacom PL600 USB", 6126, 4604, 4, 8),
    0x33: ("Wacom PL600SX USB", 6260, 5016, 4, 8),
    0x34: ("Wacom PL550 USB", 6144, 4608, 4, 8),
    0x35: ("Wacom PL800 USB", 7220, 5780, 4, 8),
    0x41: ('Wacom Intuos2 4x5" USB', 12700, 10360, 3, 10),
    0x42: ('Wacom Intuos2 6x8" USB', 20320, 15040, 3, 10),
    0x43: ('Wacom Intuos2 9x12" USB', 30480, 23060, 3, 10),
    0x44: ('Wacom Intuos2 12x12" USB', 30480, 30480, 3, 10),
    0x45: ('Wacom Intuos2 12x18" USB', 47720, 30480, 3, 10),
}

WACOM_VENDOR = 0x056A


def f32(x):
    """Round a double to the nearest float32 (returned as a double)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def int32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def s8(b):
    return b - 256 if b & 0x80 else b


class Sample:
    __slots__ = ("contact", "mode", "buttons", "x", "y", "pressure", "eraser",
                 "wheelX", "wheelY", "tiltX", "tiltY")

    def __init__(self):
        self.contact = False
        self.mode = 0
        self.buttons = 0
        self.x = 0.0
        self.y = 0.0
        self.pressure = 0.0
        self.eraser = 0
        self.wheelX = 0.0
        self.wheelY = 0.0
        self.tiltX = 0.0
        self.tiltY = 0.0


def read_data(family, r, tab=None):
    """Decode one report (bytes of at least the family's length).

    Family 4 reads and updates the tablet's tool state: fHasContact (the
    previous report's contact) and fEraserTool (the tool in proximity is the
    eraser); tab is the Tablet, or None for a fresh one."""
    if tab is None:
        tab = Tablet(0)
    s = Sample()
    primary = secondary = tertiary = False
    rawx = rawy = 0
    if family == 1:
        rawx = r[1] | (r[2] << 8)
        rawy = r[3] | (r[4] << 8)
        s.eraser = r[5] & 0x20
        secondary = bool(r[5] & 0x40)
        p = s8(r[6])
        s.pressure = f32((p + 120) / 240.0)
        primary = p > -80 and not (r[5] & 0x20)
        # report 1 without the proximity bit: the tool has left
        s.contact = not (r[0] == 1 and not (r[5] & 0x80))
    elif family == 2:
        rawx = r[2] | (r[3] << 8)
        rawy = r[4] | (r[5] << 8)
        s.contact = bool(r[1] & 0x80)
        s.pressure = f32((r[6] | (r[7] << 8)) / 511.0)
        s.eraser = r[1] & 0x20
        if r[1] & 0x40:
            s.wheelY = float(s8(r[6]))
            s.mode = 1
            s.contact = r[7] > 29
            s.pressure = 0.0
            s.eraser = 0
        primary = bool(r[1] & 0x01)  # the tip switch, whatever the pressure
        secondary = bool(r[1] & 0x02)
        tertiary = bool(r[1] & 0x04)
    elif family == 3:
        # pen packets only: not a tool packet (bit 6 without bit 5), nor a packet of type 4
        # and above (bits 3 and 4: the mouse, the lens cursor, the airbrush's second packet)
        if r[0] == 2 and not ((r[1] & 0x40) and not (r[1] & 0x20)) and not (r[1] & 0x18):
            s.contact = bool(r[1] & 0x40)
            secondary = bool(r[1] & 0x02)
            tertiary = bool(r[1] & 0x04)
            rawx = (r[2] << 8) | r[3]
            rawy = (r[4] << 8) | r[5]
            rp = r[6] * 4 + (r[7] >> 6)
            s.pressure = f32(rp / 1023.0)
            primary = rp > 180
            tx = ((r[7] & 0x3F) << 1) | (r[8] >> 7)
            ty = r[8] & 0x7F
            s.tiltX = f32((tx - 64) / 64.0)  # offset binary: 64 is upright
            s.tiltY = f32((ty - 64) / 64.0)
    elif family == 4:
        s.contact = bool(r[1] & 0x40)
        rawx = r[3] | (r[2] << 7) | ((r[1] & 3) << 14)
        rawy = r[6] | (r[5] << 7) | ((r[4] & 3) << 14)
        primary = bool(r[4] & 0x08)
        secondary = bool(r[4] & 0x10)
        upper = bool(r[4] & 0x20)
        if s.contact and not tab.fHasContact:
            tab.fEraserTool = upper
            COVER["PL tool comes in as the %s" % ("eraser" if upper else "pen")] += 1
        elif not upper:
            tab.fEraserTool = False
        if tab.fEraserTool:
            s.eraser = 32
        else:
            tertiary = upper
        rp = ((r[7] & 0x7F) * 2 + ((r[4] >> 2) & 1)) ^ 0x80
        s.pressure = f32(rp / 255.0)
    if s.pressure > 1.0:
        s.pressure = 1.0
    elif s.pressure < 0.0:
        s.pressure = 0.0
    s.buttons = (1 if primary else 0) + (2 if secondary else 0) + (4 if tertiary else 0)
    s.x = float(rawx & 0xFFFF)
    s.y = float(rawy & 0xFFFF)
    return s


class Tablet:
    def __init__(self, click_speed):
        self.click_speed = click_speed
        self.fPolling = False
        self.fDataMode = 0
        self.fMaxX = 1.0
        self.fMaxY = 1.0
        self.fDataBytes = 10
        self.fPosX = 0.5
        self.fPosY = 0.5
        self.fFakeMouseX = 0.5
        self.fFakeMouseY = 0.5
        self.fButtons = 0
        self.fPressure = 0.0
        self.fModifiers = 0
        self.fEraser = False
        self.fTiltX = 0.0
        self.fTiltY = 0.0
        self.fWheelX = 0.0
        self.fWheelY = 0.0
        self.fLastClickTime = 0
        self.fClicks = 0
        self.fHasContact = False
        self.fEraserTool = False
        self.fJitterX = 0.0
        self.fJitterY = 0.0

    def set_device(self, maxx, maxy, family, length):
        self.fMaxX = f32(maxx)
        self.fMaxY = f32(maxy)
        self.fDataMode = family
        self.fDataBytes = length
        self.fJitterX = f32(maxx / 8164800.0)
        self.fJitterY = f32(maxy / 4444311.0)

    def set_status(self, s, modifiers, when, out):
        if not self.fPolling:
            return
        if s.buttons > self.fButtons:
            what = "B_MOUSE_DOWN"
        elif s.buttons < self.fButtons:
            what = "B_MOUSE_UP"
        else:
            what = "B_MOUSE_MOVED"
        nx = f32(s.x / self.fMaxX)
        ny = f32(s.y / self.fMaxY)
        px, py = nx, ny
        dx = dy = 0.0
        if self.fHasContact:
            dx = f32(nx - self.fPosX)
            dy = f32(ny - self.fPosY)
            if abs(dx) < self.fJitterX:
                px = self.fPosX
                if px != nx:
                    COVER["jitter hold x"] += 1
            elif abs(dx) < 2 * self.fJitterX:
                COVER["jitter pass x near threshold"] += 1
            if abs(dy) < self.fJitterY:
                py = self.fPosY
                if py != ny:
                    COVER["jitter hold y"] += 1
            elif abs(dy) < 2 * self.fJitterY:
                COVER["jitter pass y near threshold"] += 1
        unchanged = (px == self.fPosX and py == self.fPosY
                     and s.buttons == self.fButtons
                     and s.pressure == self.fPressure
                     and (s.eraser != 0) == self.fEraser
                     and s.tiltX == self.fTiltX and s.tiltY == self.fTiltY)
        COVER["suppressed" if unchanged else "pointer mode %d family %d" % (s.mode, self.fDataMode)] += 1
        if not unchanged:
            if nx > 1.0 or ny > 1.0:
                COVER["position beyond extent"] += 1
            if modifiers:
                COVER["modifiers set"] += 1
            if s.eraser:
                COVER["eraser"] += 1
            f = [("when", "int64", when), ("buttons", "int32", int32(s.buttons))]
            if s.mode == 0:
                f += [("x", "float", nx), ("y", "float", ny),
                      ("be:tablet_x", "float", nx), ("be:tablet_y", "float", ny),
                      ("be:tablet_pressure", "float", s.pressure),
                      ("be:tablet_eraser", "int32", int32(s.eraser))]
                if self.fDataMode == 3:
                    f += [("be:tablet_tilt_x", "float", s.tiltX),
                          ("be:tablet_tilt_y", "float", s.tiltY)]
                self.fFakeMouseX = nx
                self.fFakeMouseY = ny
            else:
                scale_x = f32(2.3 * self.fJitterX)
                step_x = (abs(dx) / scale_x) * dx
                sx = self.fFakeMouseX + step_x
                if sx < 0.0:
                    sx = 0.0
                    COVER["cursor x clamped to 0"] += 1
                elif sx >= 1.0:
                    sx = 1.0
                    COVER["cursor x clamped to 1"] += 1
                if step_x != 0.0 and abs(dx) < self.fJitterX:
                    COVER["relative step below threshold"] += 1
                self.fFakeMouseX = f32(sx)
                scale_y = f32(2.3 * self.fJitterY)
                step_y = f32((abs(dy) / scale_y) * dy)
                sy = self.fFakeMouseY + step_y
                if sy < 0.0:
                    sy = 0.0
                    COVER["cursor y clamped to 0"] += 1
                elif sy >= 1.0:
                    sy = 1.0
                    COVER["cursor y clamped to 1"] += 1
                self.fFakeMouseY = f32(sy)
                f += [("x", "float", self.fFakeMouseX), ("y", "float", self.fFakeMouseY),
                      ("be:tablet_x", "float", self.fFakeMouseX),
                      ("be:tablet_y", "float", self.fFakeMouseY)]
            f.append(("modifiers", "int32", int32(modifiers)))
            if what == "B_MOUSE_DOWN":
                gap = when - self.fLastClickTime
                if abs(gap - self.click_speed) <= 2:
                    COVER["click gap within 2us of the click speed"] += 1
                if gap < self.click_speed:
                    self.fClicks = int32(self.fClicks + 1)
                    if self.fClicks > 1:
                        COVER["multiple click"] += 1
                else:
                    self.fClicks = 1
                self.fLastClickTime = when
                f.append(("clicks", "int32", self.fClicks))
            elif what == "B_MOUSE_UP":
                f.append(("clicks", "int32", 0))
            out.append((what, f))
            self.fPosX = px
            self.fPosY = py
            self.fButtons = s.buttons
            self.fPressure = s.pressure
            self.fModifiers = modifiers
            self.fEraser = s.eraser != 0
            self.fTiltX = s.tiltX
            self.fTiltY = s.tiltY
        if (s.wheelX != self.fWheelX or s.wheelY != self.fWheelY
                or s.wheelX != 0.0 or s.wheelY != 0.0):
            COVER["wheel" + (" without pointer message" if unchanged else "")] += 1
            out.append(("B_MOUSE_WHEEL_CHANGED",
                        [("when", "int64", when),
                         ("be:wheel_delta_x", "float", s.wheelX),
                         ("be:wheel_delta_y", "float", s.wheelY)]))
            self.fWheelX = s.wheelX
            self.fWheelY = s.wheelY


def parse_time(t):
    sec, _, usec = t.partition(".")
    if len(usec) != 6:
        raise ValueError("bad time " + t)
    return int(sec) * 1000000 + int(usec)


def parse_file(text):
    """Parse the subset of the virtual device format the model needs.

    The ids come from the I: line or from the device descriptor that opens the U: lines.
    Returns (vendor, product, events, modifier_changes) where events are
    (time, bytes) or (time, None) for an error line, in file order, and
    modifier_changes a list of (time, mask) in file order.
    """
    vendor = product = None
    events = []
    mods = []
    for line in text.splitlines():
        s = line.strip()
        if not s or s.startswith("#"):
            continue
        tag, _, rest = s.partition(":")
        parts = rest.split()
        if tag == "I":
            vendor = int(parts[1], 16)
            product = int(parts[2], 16)
        elif tag == "U" and vendor is None:
            # the device descriptor comes first: idVendor and idProduct at bytes 8 to 11
            d = [int(b, 16) for b in parts]
            if len(d) >= 12 and d[0] == 0x12 and d[1] == 0x01:
                vendor = d[8] | (d[9] << 8)
                product = d[10] | (d[11] << 8)
        elif tag == "E":
            t = parse_time(parts[0])
            if parts[1] == "error":
                events.append((t, None))
            else:
                n = int(parts[1])
                data = bytes(int(b, 16) for b in parts[2:])
                if len(data) != n:
                    raise ValueError("length mismatch in " + s)
                events.append((t, data))
        elif tag == "M":
            mods.append((parse_time(parts[0]), int(parts[1], 16)))
        elif len(tag) > 2 and all(c in "0123456789abcdefABCDEF " for c in s):
            raise ValueError("continuation lines are not modelled")
    return vendor, product, events, mods


def modifiers_at(mods, t):
    m = 0
    best = None
    for i, (mt, mask) in enumerate(mods):
        if mt <= t and (best is None or mt >= best):
            best = mt
            m = mask
    return m


def run(text, click_speed):
    """All messages the tablet sends for one device file, in order."""
    vendor, product, events, mods = parse_file(text)
    out = []
    if vendor != WACOM_VENDOR or product not in MODELS:
        return out
    _, mx, my, family, length = MODELS[product]
    tab = Tablet(click_speed)
    tab.set_device(float(mx), float(my), family, length)
    tab.fPolling = True
    for t, data in events:
        if data is None or len(data) != tab.fDataBytes:
            COVER["dropped transfer"] += 1
            continue
        s = read_data(tab.fDataMode, data, tab)
        if s.contact:
            tab.set_status(s, modifiers_at(mods, t), t, out)
        else:
            COVER["no contact family %d" % family] += 1
        tab.fHasContact = s.contact
    return out


# Worked examples of the decoder: family, report, then contact, mode,
# buttons, x, y, pressure and the other values that are not 0.
DECODE_EXAMPLES = [
    (1, "00 C4 09 62 07 40 00", True, 0, 3, 2500, 1890, 0.5, {}),
    (1, "00 C4 09 62 07 20 00", True, 0, 0, 2500, 1890, 0.5, {"eraser": 32}),
    (1, "00 C4 09 62 07 00 B0", True, 0, 0, 2500, 1890, 40 / 240, {}),
    (1, "00 C4 09 62 07 00 B1", True, 0, 1, 2500, 1890, 41 / 240, {}),
    (1, "01 C4 09 62 07 80 00", True, 0, 1, 2500, 1890, 0.5, {}),
    (1, "01 C4 09 62 07 A0 7F", True, 0, 0, 2500, 1890, 1.0, {"eraser": 32}),
    (1, "01 00 00 00 00 00 00", False, 0, 1, 0, 0, 0.5, {}),
    (1, "02 C4 09 62 07 00 00", True, 0, 1, 2500, 1890, 0.5, {}),
    (2, "02 81 10 27 E8 03 FF 01", True, 0, 1, 10000, 1000, 1.0, {}),
    (2, "02 A0 10 27 E8 03 00 01", True, 0, 0, 10000, 1000, 256 / 511, {"eraser": 32}),
    (2, "02 C2 10 27 E8 03 FF 28", True, 1, 2, 10000, 1000, 0.0, {"wheelY": -1.0}),
    (2, "02 C1 10 27 E8 03 01 1D", False, 1, 1, 10000, 1000, 0.0, {"wheelY": 1.0}),
    (3, "02 E0 27 10 03 E8 80 4A 85 00", True, 0, 1, 10000, 1000, 513 / 1023,
     {"tiltX": -0.671875, "tiltY": -0.921875}),
    (3, "02 E6 27 10 03 E8 2D 3F FF 00", True, 0, 6, 10000, 1000, 180 / 1023,
     {"tiltX": 0.984375, "tiltY": 0.984375}),
    (3, "02 C0 27 10 03 E8 80 4A 85 00", False, 0, 0, 0, 0, 0.0, {}),
    (3, "03 E0 27 10 03 E8 80 4A 85 00", False, 0, 0, 0, 0, 0.0, {}),
    (3, "02 F0 27 10 03 E8 00 00 04 20", False, 0, 0, 0, 0, 0.0, {}),
    (3, "02 E8 27 10 03 E8 80 4A 85 00", False, 0, 0, 0, 0, 0.0, {}),
    (3, "02 EA 27 10 03 E8 80 4A 85 00", False, 0, 0, 0, 0, 0.0, {}),
    (3, "02 F4 27 10 03 E8 80 4A 85 00", False, 0, 0, 0, 0, 0.0, {}),
    (4, "02 20 30 28 08 24 28 7F", False, 0, 1, 6184, 4648, 126 / 255, {}),
    (4, "02 20 30 28 3C 24 28 7F", False, 0, 7, 6184, 4648, 127 / 255, {}),
    (4, "02 40 30 28 08 24 28 7F", True, 0, 1, 6184, 4648, 126 / 255, {}),
    (4, "02 40 30 28 04 24 28 3F", True, 0, 0, 6184, 4648, 1.0, {}),
    (4, "02 40 30 28 00 24 28 40", True, 0, 0, 6184, 4648, 0.0, {}),
    (4, "02 40 30 28 28 24 28 7F", True, 0, 1, 6184, 4648, 126 / 255, {"eraser": 32}),
]


def _report2(b1, x, y, b6, b7):
    return "02 %02x %02x %02x %02x %02x %02x %02x" % (b1, x & 255, x >> 8, y & 255, y >> 8, b6, b7)


def selftest():
    """Checks the model against the worked examples of the decoding and message tables."""
    for fam, rep, contact, mode, buttons, x, y, pressure, other in DECODE_EXAMPLES:
        s = read_data(fam, bytes(int(b, 16) for b in rep.split()))
        want = dict(contact=contact, mode=mode, buttons=buttons, x=float(x), y=float(y),
                    pressure=f32(pressure), eraser=0, wheelX=0.0, wheelY=0.0, tiltX=0.0, tiltY=0.0)
        want.update(other)
        got = {k: getattr(s, k) for k in Sample.__slots__}
        assert got == want, (rep, got, want)

    def stream(reports):
        return "I: 3 056a 0010\n" + "".join(
            "E: %d.%06d 8 %s\n" % (t // 1000000, t % 1000000, r) for t, r in reports)

    def short(msgs):
        return [(w, {n: (("%.8g" % v) if ty == "float" else v) for n, ty, v in f}) for w, f in msgs]

    # The pen of the worked example: in range (0x80) with the tip switch (0x01) while pressed.
    pen = short(run(stream([
        (1000000, _report2(0x81, 5103, 3711, 0, 1)), (1010000, _report2(0x81, 5104, 3711, 0, 1)),
        (1020000, _report2(0x81, 5120, 3711, 0, 1)), (1030000, _report2(0x80, 5120, 3711, 0, 0)),
        (1100000, _report2(0x81, 5120, 3711, 0, 1))]), 250000))
    assert [w for w, _ in pen] == ["B_MOUSE_DOWN", "B_MOUSE_MOVED", "B_MOUSE_UP", "B_MOUSE_DOWN"], pen
    assert pen[0][1]["x"] == "0.5" and pen[0][1]["be:tablet_pressure"] == "0.50097847"
    assert pen[0][1]["clicks"] == 1 and pen[1][1]["x"] == "0.50166571" and "clicks" not in pen[1][1]
    assert pen[2][1]["clicks"] == 0 and pen[2][1]["be:tablet_pressure"] == "0" and pen[3][1]["clicks"] == 2

    mouse = short(run(stream([
        (1000000, _report2(0x40, 5103, 3711, 0, 40)), (1010000, _report2(0x40, 5205, 3711, 0, 40)),
        (1020000, _report2(0x40, 5205, 3600, 0xFF, 40)), (1030000, _report2(0x40, 5205, 3600, 0xFF, 40)),
        (1040000, _report2(0x40, 5205, 3600, 0, 40))]), 250000))
    # The second report with -1 is a wheel message of its own.
    assert [w for w, _ in mouse] == ["B_MOUSE_MOVED", "B_MOUSE_MOVED", "B_MOUSE_WHEEL_CHANGED",
                                     "B_MOUSE_WHEEL_CHANGED", "B_MOUSE_WHEEL_CHANGED"], mouse
    assert mouse[0][1]["x"] == "0.53474194" and mouse[0][1]["y"] == "0.5"
    assert mouse[1][1]["x"] == "0.53474194" and mouse[1][1]["y"] == "0.44176817"
    assert [m[1]["be:wheel_delta_y"] for m in mouse[2:]] == ["-1", "-1", "0"], mouse
    # The PL eraser: byte 4 bit 5 when the tool comes into proximity makes it the eraser, with no
    # tertiary button, until the bit clears; then it is the pen.
    def pl(b1, b4):
        return "02 %02x 30 28 %02x 24 28 7F" % (b1, b4)
    tab = Tablet(0)
    got = []
    for rep in [pl(0x40, 0x20), pl(0x40, 0x28), pl(0x40, 0x08), pl(0x40, 0x28), pl(0x00, 0x00),
                pl(0x40, 0x20)]:
        smp = read_data(4, bytes(int(b, 16) for b in rep.split()), tab)
        tab.fHasContact = smp.contact
        got.append((smp.contact, smp.buttons, smp.eraser))
    assert got == [(True, 0, 32), (True, 1, 32), (True, 1, 0), (True, 5, 0), (False, 0, 0),
                   (True, 0, 32)], got
    print("model self-test: worked examples agree")


if __name__ == "__main__":
    import json
    import sys
    if sys.argv[1:] == ["--selftest"]:
        selftest()
        sys.exit(0)
    if sys.argv[1:] == ["--models"]:
        # The model table, one JSON object a line, with the jitter thresholds as the model
        # computes them (float32 values).
        for pid in sorted(MODELS):
            name, mx, my, fam, length = MODELS[pid]
            tab = Tablet(0)
            tab.set_device(float(mx), float(my), fam, length)
            print(json.dumps({"product": pid, "name": name, "maxX": tab.fMaxX, "maxY": tab.fMaxY,
                              "family": fam, "length": length,
                              "jitterX": tab.fJitterX, "jitterY": tab.fJitterY}))
        sys.exit(0)
    if len(sys.argv) < 2:
        sys.exit("usage: tablet_model.py FILE [CLICK_SPEED] | --selftest | --models")
    cs = int(sys.argv[2]) if len(sys.argv) > 2 else 500000
    with open(sys.argv[1]) as fh:
        for what, fields in run(fh.read(), cs):
            print(json.dumps({"what": what, "fields": [list(x) for x in fields]}))
