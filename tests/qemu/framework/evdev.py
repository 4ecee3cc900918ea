"""The output of the guest's e2e-evdev (tests/qemu/guest/evdev.cpp): devices, their axes and
their events, grouped into frames by SYN_REPORT. Pure functions."""

import re
from dataclasses import dataclass, field

EV_SYN, EV_KEY, EV_REL, EV_ABS, EV_MSC = 0, 1, 2, 3, 4
SYN_REPORT = 0

# The codes the tablets use (linux/input-event-codes.h).
ABS_NAMES = {0x00: "ABS_X", 0x01: "ABS_Y", 0x08: "ABS_WHEEL", 0x18: "ABS_PRESSURE", 0x19: "ABS_DISTANCE",
             0x1a: "ABS_TILT_X", 0x1b: "ABS_TILT_Y", 0x28: "ABS_MISC", 0x06: "ABS_THROTTLE", 0x05: "ABS_RZ",
             0x02: "ABS_Z"}
KEY_NAMES = {0x110: "BTN_LEFT", 0x111: "BTN_RIGHT", 0x112: "BTN_MIDDLE", 0x113: "BTN_SIDE", 0x114: "BTN_EXTRA",
             0x140: "BTN_TOOL_PEN", 0x141: "BTN_TOOL_RUBBER", 0x142: "BTN_TOOL_BRUSH", 0x143: "BTN_TOOL_PENCIL",
             0x144: "BTN_TOOL_AIRBRUSH", 0x146: "BTN_TOOL_MOUSE", 0x147: "BTN_TOOL_LENS", 0x14a: "BTN_TOUCH",
             0x14b: "BTN_STYLUS", 0x14c: "BTN_STYLUS2"}
REL_NAMES = {0x08: "REL_WHEEL", 0x06: "REL_HWHEEL"}
MSC_NAMES = {0x00: "MSC_SERIAL"}


def code_name(type_, code):
    table = {EV_KEY: KEY_NAMES, EV_ABS: ABS_NAMES, EV_REL: REL_NAMES, EV_MSC: MSC_NAMES}.get(type_, {})
    return table.get(code, f"{type_}:{code}")


@dataclass
class Axis:
    code: int
    value: int
    minimum: int
    maximum: int
    resolution: int
    fuzz: int = 0       # the input core holds or averages changes smaller than twice this


@dataclass
class Device:
    index: int
    node: str
    name: str
    phys: str
    ident: str
    axes: dict = field(default_factory=dict)   # name -> Axis
    keys: list = field(default_factory=list)   # names
    rels: list = field(default_factory=list)
    down: list = field(default_factory=list)   # the keys held when the reader opened it
    gone: bool = False


@dataclass
class Frame:
    """The events of one device between two SYN_REPORTs: {name: value} and when they came."""
    device: int
    time_us: int        # the event time (CLOCK_MONOTONIC)
    read_us: int        # when the reader's read() returned them
    values: dict


DEVICE_LINE = re.compile(r'^D (\d+) (\S+) name="((?:[^"\\]|\\.)*)" phys="((?:[^"\\]|\\.)*)" id=(\S+)')


def parse(text):
    """(devices by index, frames in order) of e2e-evdev's output."""
    devices = {}
    frames = []
    pending = {}
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "D":
            match = DEVICE_LINE.match(line)
            if match:
                index = int(match.group(1))
                devices[index] = Device(index, match.group(2), match.group(3), match.group(4), match.group(5))
        elif words[0] == "A" and len(words) == 9:
            index, code, value, minimum, maximum, fuzz, _, resolution = (int(w) for w in words[1:])
            devices[index].axes[ABS_NAMES.get(code, f"ABS_{code}")] = Axis(code, value, minimum, maximum, resolution,
                                                                          fuzz)
        elif words[0] in ("K", "R"):
            index = int(words[1])
            names = [code_name(EV_KEY if words[0] == "K" else EV_REL, int(c)) for c in words[2:]]
            (devices[index].keys if words[0] == "K" else devices[index].rels).extend(names)
        elif words[0] == "S":
            devices[int(words[1])].down.extend(code_name(EV_KEY, int(c)) for c in words[2:])
        elif words[0] == "G":
            devices[int(words[1])].gone = True
        elif words[0] == "E" and len(words) == 7:
            index = int(words[1])
            seconds, _, micros = words[2].partition(".")
            time_us = int(seconds) * 1_000_000 + int(micros)
            read_us, type_, code, value = int(words[3]), int(words[4]), int(words[5]), int(words[6])
            if type_ == EV_SYN and code == SYN_REPORT:
                values = pending.pop(index, {})
                frames.append(Frame(index, time_us, read_us, values))
            elif type_ != EV_SYN:
                pending.setdefault(index, {})[code_name(type_, code)] = value
    return devices, frames
