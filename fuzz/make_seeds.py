#!/usr/bin/env python3
"""Writes the seed corpora of the binary fuzz targets (reports, usb_device, roster_notices) into
fuzz/corpus/<target>/. The input formats are described at the top of each *Fuzzer.cpp; the seeds
are the worked examples of the report families, real tablets' descriptors, and hand-made bad
answers and notices. The virtual_device seeds are text files kept as they are.

Run from anywhere: fuzz/make_seeds.py [path to the penpartner recording]. The recording is one
of the real recordings under shared/recordings (ODbL 1.0, see the notice beside the seed)."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(bytes(data))


def hexbytes(text):
    return bytes(int(b, 16) for b in text.split())


# --- reports ---------------------------------------------------------------------------------
# product id, then steps: op, time (2 bytes), [modifiers], report.

def report_step(report, dt=8000, op=0, modifiers=None):
    out = bytes([op]) + struct.pack("<H", dt)
    if modifiers is not None:
        out = bytes([op | 0x10]) + struct.pack("<H", dt) + struct.pack("<I", modifiers)
    return out + report


def click_speed(interval, fail=False):
    return bytes([0x80 | (0x40 if fail else 0)]) + struct.pack("<i", interval)


def reports():
    family1 = ["00 C4 09 62 07 40 00", "00 C4 09 62 07 20 00", "00 C4 09 62 07 00 B0", "00 C4 09 62 07 00 B1",
               "00 C4 09 62 07 00 7F", "00 C4 09 62 07 00 80"]
    write("reports", "family1-worked-examples",
          bytes([0x00]) + b"".join(report_step(hexbytes(r)) for r in family1))

    family2 = ["02 81 10 27 E8 03 FF 01", "02 A0 10 27 E8 03 00 01", "02 C2 10 27 E8 03 FF 28",
               "02 C1 10 27 E8 03 01 1D"]
    write("reports", "family2-worked-examples",
          bytes([0x10]) + b"".join(report_step(hexbytes(r)) for r in family2))

    # The pen walk-through of the event synthesis: press, hold, drift, lift, press again soon.
    pen = [(10000, "02 81 EF 13 7F 0E 00 01", 0x1), (10000, "02 81 F0 13 7F 0E 00 01", 0x100),
           (10000, "02 81 00 14 7F 0E 00 01", 0x4), (10000, "02 80 00 14 7F 0E 00 00", 0x2),
           (10000, "02 81 00 14 7F 0E 00 01", 0x8)]
    write("reports", "family2-pen-double-click",
          bytes([0x11]) + click_speed(250000)
          + b"".join(report_step(hexbytes(r), dt, modifiers=m) for dt, r, m in pen))

    # The mouse with its wheel: moves, a wheel turn held, then stopped; a lift in between.
    mouse = ["02 C0 EF 13 7F 0E 00 28", "02 C0 55 14 7F 0E 00 28", "02 C0 55 14 10 0E FF 28",
             "02 C0 55 14 10 0E FF 28", "02 C0 55 14 10 0E 00 28", "02 C0 55 14 10 0E 00 10",
             "02 C0 00 00 00 00 00 28", "02 C0 FF FF FF FF 01 28"]
    write("reports", "family2-mouse-wheel", bytes([0x12]) + b"".join(report_step(hexbytes(r)) for r in mouse))

    family3 = ["02 E0 27 10 03 E8 80 4A 85 00", "02 E6 27 10 03 E8 2D 3F FF 00", "02 C0 27 10 03 E8 80 4A 85 00",
               "03 E0 27 10 03 E8 80 4A 85 00", "02 E0 FF FF FF FF FF FF FF FF", "02 A0 00 00 00 00 00 00 00 00"]
    write("reports", "family3-worked-examples",
          bytes([0x42]) + b"".join(report_step(hexbytes(r)) for r in family3))

    # PL: contact in byte 1 bit 6; the eraser comes in with byte 4 bit 5 and leaves it when it clears.
    family4 = ["02 20 30 28 08 24 28 7F", "02 20 30 28 3C 24 28 7F", "02 40 30 28 08 24 28 7F",
               "02 40 30 28 04 24 28 3F", "02 40 30 28 00 24 28 40", "02 00 30 28 3C 24 28 7F",
               "02 40 30 28 20 24 28 7F", "02 40 30 28 28 24 28 7F", "02 40 30 28 08 24 28 7F",
               "02 43 7F 7F 23 7F 7F 40", "02 20 00 00 00 00 00 00"]
    write("reports", "family4-worked-examples",
          bytes([0x31]) + b"".join(report_step(hexbytes(r)) for r in family4))

    # An unsupported product: byte 1 is the family (7: none), 10-byte reports decode to nothing.
    write("reports", "unknown-family",
          bytes([0x13, 0x07]) + report_step(hexbytes("02 E0 27 10 03 E8 80 4A 85 00"))
          + click_speed(-5, fail=True) + report_step(hexbytes("02 E0 27 10 03 E8 80 4A 85 00"), 0xffff, op=0x60))

    # Time jumps: far forward, backwards past 0, a click speed the host fails to give.
    write("reports", "family2-time-jumps",
          bytes([0x10]) + click_speed(1000, fail=True)
          + report_step(hexbytes("02 81 10 27 E8 03 FF 01"), 0xffff, op=0x40)
          + report_step(hexbytes("02 80 10 27 E8 03 00 00"), 0xffff, op=0x60)
          + report_step(hexbytes("02 81 10 27 E8 03 FF 01"), 1))

    recording = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "shared", "recordings",
                                                                    "penpartner-ft0203.hid")
    if os.path.exists(recording):
        steps = b""
        last = None
        count = 0
        for line in open(recording):
            if not line.startswith("E:"):
                continue
            fields = line.split()
            time = int(round(float(fields[1]) * 1e6))
            data = hexbytes(" ".join(fields[3:]))
            if data[0] != 0x02 or count >= 300:
                continue
            dt = 0 if last is None else min(time - last, 0xffff)
            last = time
            steps += report_step(data, dt)
            count += 1
        write("reports", "penpartner-as-graphire", bytes([0x10]) + steps)


# --- usb_device ------------------------------------------------------------------------------
# path index, then one answer per request: answer byte, then what the command carries.

OK = b"\x00"


def string_answer(text, lie=None):
    units = text.encode("utf-16-le")
    descriptor = bytes([2 + len(units), 3]) + units
    if lie is None:
        return OK + bytes([len(descriptor)]) + descriptor
    return b"\x10" + bytes([len(descriptor)]) + descriptor + struct.pack("<I", lie)


def device_tree(device, config, interface, endpoint):
    return (OK + OK + hexbytes(device) + OK + hexbytes(config) + OK + hexbytes(interface) + OK + hexbytes(endpoint))


GRAPHIRE = ("12 01 00 01 00 00 00 08 6a 05 10 00 11 01 01 02 00 01", "09 02 22 00 01 01 00 80 14",
            "09 04 00 00 01 03 01 02 00", "07 05 81 03 08 00 0a")
INTUOS2 = ("12 01 10 01 00 00 00 08 6a 05 43 00 15 01 01 02 00 01", "09 02 22 00 01 01 00 80 46",
           "09 04 00 00 01 03 01 02 00", "07 05 81 03 0a 00 05")


def usb_device():
    # The Graphire: strings, the tablet's set-up and two reports.
    ops = (b"\x00" + string_answer("WACOM")
           + b"\x01" + string_answer("ET-0405-UV1.1-1")
           + b"\x02"  # serial number index 0: no request
           + b"\x06\x00" + OK  # SetConfiguration(ConfigurationAt(0))
           + b"\x07" + hexbytes("21 0b 01 00 00 00 00 00") + OK
           + b"\x07" + hexbytes("21 09 02 03 01 00 02 00") + OK
           + b"\x08\x00\x08\x00" + OK + b"\x08\x00" + hexbytes("02 81 10 27 e8 03 ff 01")
           + b"\x0a\x00\x08\x00" + OK + b"\x05\x00" + hexbytes("02 80 10 27 e8"))
    write("usb_device", "graphire", b"\x00" + device_tree(*GRAPHIRE) + ops)

    # The Intuos2 on a hub's path, with descriptors asked through GetDescriptor and other ones.
    ops = (b"\x05\x02\x00\x00\x00\x22\x00" + OK + b"\x09" + hexbytes("09 02 22 00 01 01 00 80 46")
           + b"\x0b\x00\x00\x00\x09" + OK + b"\x09" + hexbytes("09 21 00 01 00 01 22 29 00")
           + b"\x0c" + device_tree(*INTUOS2)
           + b"\x0d")
    write("usb_device", "intuos2-hub-set-to-again", b"\x01" + device_tree(*INTUOS2) + ops)

    # A device claiming 255 configurations: the first answers, the rest fail.
    claims = hexbytes("12 01 00 02 00 00 00 40 6a 05 10 00 00 01 00 00 00 ff")
    write("usb_device", "255-configurations",
          b"\x00" + OK + OK + claims + OK + hexbytes("09 02 22 00 ff 01 00 80 14")
          + OK + hexbytes("09 04 00 00 ff 03 01 02 00") + b"\x02" + hexbytes("07 05 81 03 08 00 0a")
          + OK + hexbytes("07 05 02 02 40 00 00") + b"\x03" * 8)

    # String descriptors that lie: a delivered length above bLength, below it, and an odd one.
    ops = (b"\x03\x02" + string_answer("ABCD", lie=255)
           + b"\x03\x02" + string_answer("ABCD", lie=3)
           + b"\x03\x05" + OK + b"\x03" + hexbytes("03 03 41")
           + b"\x00" + OK + b"\xff" + bytes([0xff, 0x03]) + bytes(range(253))
           + b"\x04\x01\x10" + b"\x10\x40" + bytes(16) + struct.pack("<I", 0xffffffff))
    write("usb_device", "lying-strings", b"\x00" + device_tree(*GRAPHIRE) + ops)

    # Refused drivers: version 0x0014, then a failing version call, then no device descriptor.
    write("usb_device", "version-0014", b"\x00\x10\x14\x00")
    write("usb_device", "version-call-fails", b"\x00\x01")
    write("usb_device", "device-descriptor-fails", b"\x00" + OK + b"\x01" + bytes(18))

    # Failing descriptors in the enumeration: configuration 0 fails, 1 answers; transfers that
    # lie about the length they moved.
    two = hexbytes("12 01 00 02 00 00 00 40 6a 05 10 00 00 01 00 00 00 02")
    ops = (b"\x08\x00\x08\x00" + b"\x10\x08\x00" + bytes(8) + struct.pack("<I", 1 << 20)
           + b"\x85" + hexbytes("c0 01 00 00 00 00 00 00") + b"\x10" + b"\x00\x00" + b"\xff\xff"
           + b"\x08\x09\x08\x00")
    write("usb_device", "skipped-configuration",
          b"\x02" + OK + OK + two + b"\x02" + bytes(9) + OK + hexbytes("09 02 22 00 01 02 00 80 14")
          + OK + hexbytes("09 04 00 00 01 03 01 02 00") + OK + hexbytes("07 05 81 03 08 00 0a") + ops)


# --- roster_notices --------------------------------------------------------------------------
# Entry indexes (fuzz/RosterNoticesFuzzer.cpp): 0 root, 1 "0", 2 "1", 3 "1/2", 4 "1/2/3",
# 5 "empty", 6 "0/1", 7 "0/10", 8 "0/2", 9 "1/1", 10 "1/2/1", 11 "1/2/3/hub", 12 "unloaded",
# 13 "0/bad", 14 "0/unload", 15 "1/2/unload". Directories (pick_directory): 0 root, 1 "0",
# 2 "1", 3 "1/2", 4 "1/2/3", 5 "empty". Names: 0 "1", 1 "2", 2 "10", 3 "3", 4 "hub", 5 "bad",
# 6 "unload", 7 "unloaded", 8 "0", 9 "empty", 10 "", 11 ".", 12 "..", 13 "nope", 14 "1/2",
# 15 "unload2", 16 "HUB".

def created(directory, name):
    return bytes([0, directory, name])


def removed(directory, node):
    return bytes([1, directory, node])


def soup(fields, what=None):
    out = bytes([2]) + (b"\x01" if what is None else b"\x00" + struct.pack("<I", what)) + bytes([len(fields)])
    for field in fields:
        out += field
    return out


def field(name, kind, value, extra=b""):
    # name 0 opcode, 1 device, 2 directory, 3 node, 4 name; kind 0 int32, 1 int64, 2 string, 3 float
    return bytes([kind * 6 + name, value]) + extra


def roster_notices():
    write("roster_notices", "unplug-and-replug-device", removed(1, 6) + created(1, 0))
    write("roster_notices", "remove-nested-directory", removed(2, 3) + removed(0, 2) + created(0, 0))
    write("roster_notices", "remove-root-and-unknown", removed(0, 0) + removed(0, 150))
    write("roster_notices", "create-unload-vanished-bad",
          created(1, 6) + created(1, 13) + created(1, 5) + created(1, 15) + created(4, 4) + created(4, 16))
    write("roster_notices", "create-odd-names", created(0, 14) + created(0, 11) + created(0, 12) + created(0, 10))
    write("roster_notices", "refused-then-removed", created(1, 1) + removed(1, 8) + created(1, 1))
    write("roster_notices", "notices-without-fields",
          soup([]) + soup([field(0, 0, 1)]) + soup([field(0, 0, 2)])
          + soup([field(0, 0, 1), field(1, 0, 16), field(2, 1, 33)])
          + soup([field(0, 0, 2), field(1, 0, 16), field(2, 1, 33)]))
    write("roster_notices", "fields-of-wrong-types",
          soup([field(0, 1, 1), field(1, 0, 16), field(2, 1, 33), field(4, 2, 16, b"\x00")])
          + soup([field(0, 0, 1), field(1, 1, 16), field(2, 1, 33), field(4, 2, 16, b"\x00")])
          + soup([field(0, 0, 1), field(1, 0, 16), field(2, 0, 33), field(4, 2, 16, b"\x00")])
          + soup([field(0, 0, 1), field(1, 0, 16), field(2, 1, 33), field(4, 0, 16)])
          + soup([field(0, 0, 2), field(1, 0, 16), field(2, 1, 33), field(3, 2, 38, b"\x00")])
          + soup([field(0, 3, 2), field(1, 0, 16), field(2, 1, 33), field(3, 1, 38)]))
    write("roster_notices", "moved-and-other-opcodes",
          soup([field(0, 0, 3), field(1, 0, 16), field(2, 1, 33), field(3, 1, 38), field(4, 2, 16, b"\x00")])
          + soup([field(0, 0, 0)]) + soup([field(0, 0, 200, struct.pack("<Q", 0x7fffffff))], what=0x5f4e444d))
    write("roster_notices", "repeated-fields",
          soup([field(0, 0, 2), field(0, 0, 1), field(1, 0, 16), field(2, 1, 33), field(3, 1, 38),
                field(3, 1, 39)]))


reports()
usb_device()
roster_notices()
