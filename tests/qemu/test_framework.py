#!/usr/bin/env python3
"""Unit tests of the pure parts of the QEMU test's framework (run by ctest as qemu.framework):
the comparison of a live message stream with a replay, and the module load order."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework import modules  # noqa: E402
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


if __name__ == "__main__":
    unittest.main()
