#!/usr/bin/env python3
"""Unit tests of the pure parts of the QEMU test's framework (run by ctest as qemu.framework):
the comparison of a live message stream with a replay, and the module load order."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework import evdev, modules, usbmon  # noqa: E402
from framework.streams import compare_streams  # noqa: E402


def message(what, when, x, buttons=0, pressure=0.0):
    return {"what": what, "fields": [("when", "int64", when), ("buttons", "int32", buttons), ("x", "float", x),
                                      ("be:tablet_pressure", "float", pressure)]}


# A replay of a recording: reports 8 ms apart from 1.0 s on, as the replay clock gives "when".
REPLAY = [
    message("B_MOUSE_MOVED", 1_000_000, 0.25),
    message("B_MOUSE_DOWN", 1_008_000, 0.26, 1, 0.50097847),
    message("B_MOUSE_MOVED", 1_016_000, 0.27, 1, 0.6),
    message("B_MOUSE_MOVED", 1_024_000, 0.28, 1, 0.7),
    message("B_MOUSE_UP", 1_032_000, 0.28, 0, 0.0),
    message("B_MOUSE_MOVED", 1_040_000, 0.30),
]


def live(lags_us, base=7_345_678, stream=REPLAY):
    """The stream as the guest would print it: the guest's clock, each message late by its lag."""
    out = []
    for m, lag in zip(stream, lags_us):
        fields = [("when", "int64", m["fields"][0][2] - 1_000_000 + base + lag)] + m["fields"][1:]
        out.append({"what": m["what"], "fields": fields})
    return out


class CompareStreamsTest(unittest.TestCase):
    def test_same_stream_on_another_clock_with_small_latencies_agrees(self):
        self.assertEqual(compare_streams(live([400, 900, 2600, 350, 3100, 700]), REPLAY), [])

    def test_one_late_burst_within_bounds_agrees(self):
        self.assertEqual(compare_streams(live([500, 600, 90_000, 82_000, 700, 800]), REPLAY), [])

    def test_a_changed_value_names_the_message(self):
        stream = live([500] * 6)
        stream[2]["fields"][3] = ("be:tablet_pressure", "float", 0.61)
        problems = compare_streams(stream, REPLAY)
        self.assertEqual(len(problems), 1)
        self.assertTrue(problems[0].startswith("message 2: be:tablet_pressure = 0.61 (replay 0.6)"), problems[0])

    def test_floats_compare_as_32_bit_floats(self):
        stream = live([500] * 6)
        stream[1]["fields"][3] = ("be:tablet_pressure", "float", 0.500978469848632)  # the same float32
        self.assertEqual(compare_streams(stream, REPLAY), [])

    def test_every_message_twice_is_caught(self):
        doubled = [m for m in live([500] * 6) for _ in range(2)]
        problems = compare_streams(doubled, REPLAY)
        self.assertEqual(problems[0], "12 messages live, 6 in the replay")
        self.assertTrue(problems[1].startswith("message 1: kind B_MOUSE_MOVED (replay B_MOUSE_DOWN)"), problems[1])

    def test_a_missing_message_is_caught(self):
        stream = live([500] * 6)
        del stream[3]
        problems = compare_streams(stream, REPLAY)
        self.assertEqual(problems[0], "5 messages live, 6 in the replay")
        self.assertTrue(problems[1].startswith("message 3: kind B_MOUSE_UP (replay B_MOUSE_MOVED)"), problems[1])

    def test_a_when_that_never_moves_is_caught(self):
        stream = live([0] * 6)
        for m in stream:
            m["fields"][0] = ("when", "int64", 5_000_000)
        problems = compare_streams(stream, REPLAY, max_lag_us=30_000, max_median_lag_us=15_000)
        self.assertEqual(problems, ['message 0: "when" lags its place in the recording by 40000 us (at most 30000); '
                                    'live interval from message 0 0 us, in the recording 0 us',
                                    'the median lag of "when" is 20000 us (at most 15000)'])

    def test_a_clock_at_half_the_rate_is_caught_on_a_long_stream(self):
        long_replay = [message("B_MOUSE_MOVED", 1_000_000 + 8_000 * i, i / 1000) for i in range(500)]
        stream = live([-4_000 * i for i in range(500)], stream=long_replay)  # when advances 4 ms a report
        problems = compare_streams(stream, long_replay)
        self.assertTrue(problems and problems[0].startswith('message 0: "when" lags its place'), problems)

    def test_one_message_far_behind_is_named(self):
        problems = compare_streams(live([500, 600, 700, 400_000, 800, 900]), REPLAY)
        self.assertEqual(len(problems), 1)
        self.assertTrue(problems[0].startswith('message 3: "when" lags its place in the recording by 399500 us'),
                        problems[0])


class ModuleOrderTest(unittest.TestCase):
    DEPS = {"usb-common": [], "usbcore": ["usb-common"], "hid": [], "usbhid": ["hid", "usbcore"],
            "wacom": ["hid", "usbcore", "usbhid"], "usbip-core": ["usb-common"],
            "vhci-hcd": ["usbip-core", "usbcore", "usb-common"]}

    def test_dependencies_come_first_and_once(self):
        self.assertEqual(modules.closure(self.DEPS, ["wacom", "vhci-hcd"]),
                         ["hid", "usb-common", "usbcore", "usbhid", "wacom", "usbip-core", "vhci-hcd"])

    def test_reads_the_order_file(self):
        import tempfile
        with tempfile.NamedTemporaryFile("w", suffix=".order", delete=False) as f:
            f.write("usb-common: \nusbcore: usb-common\nusbhid: hid usbcore\n")
        try:
            self.assertEqual(modules.read_order(f.name),
                             {"usb-common": [], "usbcore": ["usb-common"], "usbhid": ["hid", "usbcore"]})
        finally:
            os.unlink(f.name)


class UsbmonTest(unittest.TestCase):
    # Lines as usbmon's text interface writes them: the control examples of the kernel's
    # Documentation/usb/usbmon.rst, and interrupt transfers of a Graphire on bus 3, device 2.
    TEXT = """\
d5ea89a0 3575914555 S Ci:1:001:0 s a3 00 0000 0003 0004 4 <
d5ea89a0 3575914560 C Ci:1:001:0 0 4 = 01050000
ffff8880043a6f00 2613502 S Ii:3:002:1 -115:8 8 <
ffff8880043a6f00 2621377 C Ii:3:002:1 0:8 8 = 02803303 b2080000
ffff8880043a6f00 2621400 S Ii:3:002:1 -115:8 8 <
ffff8880043a6f00 2629391 C Ii:3:002:1 -71:8 0
ffff8880043a6e40 2629500 C Ii:3:003:1 0:8 8 = 02800000 00000000
dd65f0e8 4128379808 C Bo:1:005:2 0 31 >
not an event line
"""

    def test_reads_every_kind_of_line(self):
        events = usbmon.parse(self.TEXT)
        self.assertEqual(len(events), 8)
        setup, control, submit = events[0], events[1], events[2]
        self.assertEqual((setup.kind, setup.transfer, setup.direction, setup.status, setup.length, setup.data),
                         ("S", "C", "i", "s", 4, b""))
        self.assertEqual((control.time_us, control.status, control.data), (3575914560, 0, bytes.fromhex("01050000")))
        self.assertEqual((submit.bus, submit.device, submit.endpoint, submit.status, submit.length), (3, 2, 1, -115, 8))
        self.assertEqual(events[7].status, 0)

    def test_interrupt_completions_of_one_device_with_data(self):
        completions = usbmon.interrupt_completions(usbmon.parse(self.TEXT), bus=3, device=2)
        self.assertEqual([(c.time_us, c.data.hex()) for c in completions], [(2621377, "02803303b2080000")])


class EvdevTest(unittest.TestCase):
    # e2e-evdev's output for a Graphire's pen: the device, two axes, keys, two frames, gone.
    TEXT = """\
D 0 /dev/input/event2 name="Wacom Graphire Pen" phys="usb-vhci_hcd.0-1/input0" id=0003:056a:0010:0100 props=0x1
A 0 0 0 0 10206 4 0 80
A 0 24 0 0 511 0 0 0
K 0 272 273 320 330
R 0 8
E 0 12.000100 12000350 3 0 5103
E 0 12.000100 12000350 1 320 1
E 0 12.000100 12000350 0 0 0
E 0 12.008200 12008900 3 24 300
E 0 12.008200 12008900 1 330 1
E 0 12.008200 12008900 0 0 0
G 0
"""

    def test_devices_axes_and_frames(self):
        devices, frames = evdev.parse(self.TEXT)
        pen = devices[0]
        self.assertEqual((pen.name, pen.phys, pen.ident), ("Wacom Graphire Pen", "usb-vhci_hcd.0-1/input0",
                                                             "0003:056a:0010:0100"))
        self.assertEqual((pen.axes["ABS_X"].maximum, pen.axes["ABS_X"].resolution), (10206, 80))
        self.assertEqual(pen.axes["ABS_PRESSURE"].maximum, 511)
        self.assertEqual(pen.keys, ["BTN_LEFT", "BTN_RIGHT", "BTN_TOOL_PEN", "BTN_TOUCH"])
        self.assertEqual(pen.rels, ["REL_WHEEL"])
        self.assertTrue(pen.gone)
        self.assertEqual([(f.time_us, f.read_us, f.values) for f in frames],
                         [(12000100, 12000350, {"ABS_X": 5103, "BTN_TOOL_PEN": 1}),
                          (12008200, 12008900, {"ABS_PRESSURE": 300, "BTN_TOUCH": 1})])


if __name__ == "__main__":
    unittest.main()
