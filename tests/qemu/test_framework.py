#!/usr/bin/env python3
"""Unit tests of the pure parts of the QEMU test's framework (run by ctest as qemu.framework):
the comparison of a live message stream with a replay, and the module load order."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework import comparison, comparison_page, evdev, modules, sessions, usbmon  # noqa: E402
from framework.streams import compare_streams, field, split_by_device  # noqa: E402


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


class LiveWhenTest(unittest.TestCase):
    """Live messages with the time their line was read: "when" bounded by what no load can cause."""

    def stamped(self, lags_us, read_after_us=300):
        stream = live(lags_us)
        for m in stream:
            m["read_us"] = m["fields"][0][2] + read_after_us
        return stream

    def test_a_guest_falling_seconds_behind_agrees(self):
        self.assertEqual(compare_streams(self.stamped([500, 700_000, 1_500_000, 2_600_000, 3_100_000, 4_000_000]),
                                         REPLAY), [])

    def test_a_when_that_never_moves_is_caught(self):
        stream = self.stamped([0] * 6)
        for m in stream:
            m["fields"][0] = ("when", "int64", 5_000_000)
        self.assertEqual(compare_streams(stream, REPLAY, max_lag_us=30_000),
                         ["message 4: live interval from message 0 0 us, in the recording 32000 us "
                          "(shorter by more than 30000 us)"])

    def test_a_when_after_its_line_was_read_is_caught(self):
        stream = self.stamped([500] * 6)
        stream[3]["read_us"] -= 1000
        self.assertEqual(compare_streams(stream, REPLAY), ['message 3: "when" is 700 us after its line was read'])

    def test_a_when_going_back_is_caught(self):
        stream = self.stamped([500, 500, 500, 500, 500, 500])
        stream[2]["fields"][0] = ("when", "int64", field(stream[1], "when") - 10)
        problems = compare_streams(stream, REPLAY)
        self.assertEqual(problems[0], 'message 2: "when" goes back by 10 us')

class SplitByDeviceTest(unittest.TestCase):
    # Two tablets' replays; the second one's third message equals the first one's second, so a
    # message alone does not tell which tablet sent it.
    A = [message("B_MOUSE_MOVED", 0, 0.1), message("B_MOUSE_MOVED", 8_000, 0.5), message("B_MOUSE_MOVED", 16_000, 0.2)]
    B = [message("B_MOUSE_MOVED", 0, 0.9), message("B_MOUSE_MOVED", 8_000, 0.8), message("B_MOUSE_MOVED", 16_000, 0.5),
         message("B_MOUSE_MOVED", 24_000, 0.7)]

    def at(self, m, when, device=None):
        out = {"what": m["what"], "fields": [("when", "int64", when)] + m["fields"][1:]}
        if device:
            out["device"] = device
        return out

    def test_interleaved_streams_are_sorted_by_content_and_time(self):
        # B started 3 ms after A; B's 0.5 comes 16 ms into B, A's 0.5 8 ms into A.
        live = [self.at(self.A[0], 100_000), self.at(self.B[0], 103_000), self.at(self.A[1], 108_000),
                self.at(self.B[1], 111_000), self.at(self.A[2], 116_000), self.at(self.B[2], 119_000),
                self.at(self.B[3], 127_000)]
        split, unexpected = split_by_device(live, {"a": self.A, "b": self.B})
        self.assertEqual(unexpected, [])
        self.assertEqual([field_x(m) for m in split["a"]], [0.1, 0.5, 0.2])
        self.assertEqual([field_x(m) for m in split["b"]], [0.9, 0.8, 0.5, 0.7])
        self.assertEqual(compare_streams(split["b"], self.B), [])

    def test_the_ambiguous_message_goes_by_its_time(self):
        # A's second message is late (at 119 ms) and B's third on time (at 119 ms as well, but
        # B's recording puts it 16 ms after its start at 103 ms): each goes where its time fits.
        live = [self.at(self.A[0], 100_000), self.at(self.B[0], 103_000), self.at(self.B[1], 111_000),
                self.at(self.B[2], 119_000), self.at(self.A[1], 120_000), self.at(self.A[2], 124_000),
                self.at(self.B[3], 127_000)]
        split, unexpected = split_by_device(live, {"a": self.A, "b": self.B})
        self.assertEqual(unexpected, [])
        self.assertEqual([field(m, "when") for m in split["b"]], [103_000, 111_000, 119_000, 127_000])
        self.assertEqual([field(m, "when") for m in split["a"]], [100_000, 120_000, 124_000])

    def test_a_message_no_tablet_expects_is_set_apart(self):
        stray = message("B_MOUSE_DOWN", 0, 0.3, 1)
        live = [self.at(self.A[0], 1), self.at(stray, 2), self.at(self.B[0], 3)]
        split, unexpected = split_by_device(live, {"a": self.A, "b": self.B})
        self.assertEqual(len(unexpected), 1)
        self.assertEqual(unexpected[0]["what"], "B_MOUSE_DOWN")

    def test_lines_that_name_their_device_are_sorted_by_it(self):
        live = [self.at(self.B[0], 5, "/dev/bus/usb/003/003"), self.at(self.A[0], 6, "/dev/bus/usb/003/002"),
                self.at(self.A[1], 7, "/dev/bus/usb/003/002"), self.at(self.B[1], 8, "/dev/bus/usb/003/003")]
        split, unexpected = split_by_device(live, {"a": self.A, "b": self.B})
        self.assertEqual(unexpected, [])
        self.assertEqual([field(m, "when") for m in split["a"]], [6, 7])
        self.assertEqual([field(m, "when") for m in split["b"]], [5, 8])


def field_x(m):
    return field(m, "x")


class SessionsTest(unittest.TestCase):
    # Worked examples of each family's layout, with the position they carry.
    POSITIONS = [
        (1, "00 C4 09 62 07 40 00", (2500, 1890)),
        (2, "02 81 10 27 E8 03 FF 01", (10000, 1000)),
        (3, "02 E0 27 10 03 E8 80 4A 85 00", (10000, 1000)),
        (4, "02 40 30 28 08 24 28 7F", (6184, 4648)),
    ]

    def test_position_of_each_family(self):
        for family, report, expected in self.POSITIONS:
            with self.subTest(family=family):
                self.assertEqual(sessions.position(family, bytes.fromhex(report)), expected)

    def test_a_new_position_changes_the_position_bytes_only(self):
        for family, report, _ in self.POSITIONS:
            with self.subTest(family=family):
                data = bytes.fromhex(report)
                moved = sessions.with_position(family, data, 12345, 6789)
                self.assertEqual(sessions.position(family, moved), (12345, 6789))
                changed = [i for i in range(len(data)) if data[i] != moved[i]]
                positions = {1: range(1, 5), 2: range(2, 6), 3: range(2, 6), 4: range(1, 7)}[family]
                self.assertTrue(set(changed) <= set(positions), changed)

    def test_intuos_tool_range_and_exit_packets_carry_no_position(self):
        for report in ("02 C2 85 20 16 00 2C D0 00 00", "02 20 00 00 00 00 00 00 00 00",
                       "02 80 00 00 00 00 00 00 00 00"):
            with self.subTest(report=report):
                self.assertIsNone(sessions.position(3, bytes.fromhex(report)))

    def test_retarget_to_another_model_of_the_family(self):
        # An Intuos2 12x18 session (common extent 45720 x 30480) made into an Intuos 4x5 one
        # (12700 x 10360), 10 ms steps becoming 5 ms: the tool packet keeps its bytes.
        text = """# a comment
U: 12 01 10 01 00 00 00 08 6a 05 45 00 00 01 00 00 00 01 09 02 22 00
N: WACOM XD-1218-U
I: 3 056a 0045
E: 0.000000 10 02 c2 85 20 16 00 2c d0 00 00
E: 0.010000 10 02 e0 59 4c 3b 8a 00 27 43 68
E: 0.020000 10 02 e0
59 4c 3b 8a 00 27 43 68
E: 0.030000 error
"""
        out = sessions.retarget(text, sessions.BY_PRODUCT[0x45], sessions.BY_PRODUCT[0x20])
        # 0x594c = 22860 -> 22860 * 12700 / 45720 = 6350 = 0x18ce; 0x3b8a = 15242 -> 15242 * 10360 / 30480 = 5181
        # (5180.6) = 0x143d.
        self.assertEqual(out, """# a comment
U: 12 01 10 01 00 00 00 08 6a 05 20 00 00 01 00 00 00 01 09 02 22 00
N: Wacom Intuos 4x5" USB
I: 3 056a 0020
E: 0.000000 10 02 c2 85 20 16 00 2c d0 00 00
E: 0.005000 10 02 e0 18 ce 14 3d 00 27 43 68
E: 0.010000 10 02 e0 18 ce 14 3d 00 27 43 68
E: 0.015000 error
""")


    def test_mouse_mode_goes_before_the_first_report_once(self):
        text = "N: a pen\nI: 3 056a 0010\n# its reports\nE: 0.000000 8 02 90 32 03 b3 08 00 00\nE: 0.010000 error\n"
        out = sessions.with_mouse_mode(text)
        self.assertEqual(out, "N: a pen\nI: 3 056a 0010\n# its reports\nX: mouse-mode\n"
                              "E: 0.000000 8 02 90 32 03 b3 08 00 00\nE: 0.010000 error\n")
        self.assertEqual(sessions.with_mouse_mode(out), out)
        own = "I: 3 056a 0010\nX: mouse-mode 01 01 00 00 00\nE: 0.000000 8 02 90 32 03 b3 08 00 00\n"
        self.assertEqual(sessions.with_mouse_mode(own), own)


    def test_lead_in_puts_a_quiet_report_before_the_session(self):
        text = "I: 3 056a 0045\nE: 0.000000 10 02 c2 85 20 16 00 2c d0 00 00\nE: 0.010000 error\n" \
               "E: 1.005000 10 02 e0\n59 4c 3b 8a 00 27 43 68\n"
        self.assertEqual(sessions.with_lead_in(text, 3, 3_000_000),
                         "I: 3 056a 0045\nE: 0.000000 10 02 80 00 00 00 00 00 00 00 00\n"
                         "E: 3.000000 10 02 c2 85 20 16 00 2c d0 00 00\nE: 3.010000 error\n"
                         "E: 4.005000 10 02 e0\n59 4c 3b 8a 00 27 43 68\n")

class ComparisonTest(unittest.TestCase):
    """A Graphire session of four reports played to both paths: usbmon's transfers, the kernel's
    evdev frames and input-host's messages, as the guest's readers would give them."""

    SESSION = [bytes.fromhex(r) for r in ("02801027e8030000", "02811027e8030001",
                                          "02812027e8030001", "0200000000000000")]
    GRAPHIRE = sessions.BY_PRODUCT[0x10]

    def usbmon(self, times, reports, extra=""):
        lines = [f"ffff0001 {t} C Ii:3:002:1 0:8 8 = {r.hex()[:8]} {r.hex()[8:]}" for t, r in zip(times, reports)]
        return usbmon.interrupt_completions(usbmon.parse(extra + "\n".join(lines)), 3, 2)

    def kernel(self, pressure=256):
        completions = self.usbmon([1000, 9000, 25000], [self.SESSION[0], self.SESSION[1], self.SESSION[3]],
                                  "ffff0001 500 C Ii:3:002:1 0:8 4 = 01000000\n")
        frames = [evdev.Frame(0, 1100, 1300, {"BTN_TOOL_PEN": 1, "ABS_X": 10000, "ABS_Y": 1000}),
                  evdev.Frame(0, 9100, 9500, {"ABS_PRESSURE": pressure, "BTN_TOUCH": 1}),
                  evdev.Frame(0, 25100, 25400, {"BTN_TOOL_PEN": 0, "ABS_X": 0, "ABS_Y": 0, "BTN_TOUCH": 0})]
        return comparison.kernel_path(self.SESSION, completions, frames)

    def addon(self):
        completions = self.usbmon([2000, 10000, 18000, 26000], self.SESSION)
        x0, x1, y = 10000 / 10206, 10016 / 10206, 1000 / 7422

        def pointer(what, when, x, buttons, pressure):
            return {"what": what, "fields": [("when", "int64", when), ("buttons", "int32", buttons),
                                             ("x", "float", x), ("y", "float", y), ("be:tablet_x", "float", x),
                                             ("be:tablet_y", "float", y), ("be:tablet_pressure", "float", pressure),
                                             ("be:tablet_eraser", "int32", 0), ("modifiers", "int32", 0)]}

        stamped = [(2600, pointer("B_MOUSE_MOVED", 2100, x0, 0, 0.0)),
                   (10900, pointer("B_MOUSE_DOWN", 10100, x0, 1, 256 / 511)),
                   (18700, pointer("B_MOUSE_MOVED", 18100, x1, 1, 256 / 511))]
        return comparison.addon_path(self.SESSION, completions, stamped)

    def test_reports_each_path_received_and_lost(self):
        kernel, addon = self.kernel(), self.addon()
        self.assertEqual(kernel.delivered, {0: 1000, 1: 9000, 3: 25000})
        self.assertEqual(kernel.unmatched, 1)  # the boot-mouse report before the mode switch
        self.assertEqual(sorted(addon.delivered), [0, 1, 2, 3])

    def test_a_move_within_the_kernels_fuzz_agrees(self):
        # Report 2 moves 3 counts: the kernel's input core holds it (fuzz 4: no frame, the state
        # stays); the add-on sends it. Within the fuzz it agrees; with no fuzz it is 3 counts off.
        session = self.SESSION[:2] + [bytes.fromhex("0281 1327 e803 0001".replace(" ", ""))] + self.SESSION[3:]
        completions = self.usbmon([1000, 9000, 17000, 25000], session)
        frames = [evdev.Frame(0, 1100, 1300, {"BTN_TOOL_PEN": 1, "ABS_X": 10000, "ABS_Y": 1000}),
                  evdev.Frame(0, 9100, 9500, {"ABS_PRESSURE": 256, "BTN_TOUCH": 1}),
                  evdev.Frame(0, 25100, 25400, {"BTN_TOOL_PEN": 0, "ABS_X": 0, "ABS_Y": 0, "BTN_TOUCH": 0})]
        kernel = comparison.kernel_path(session, completions, frames)
        self.assertEqual(comparison.kernel_states(kernel)[2]["ABS_X"], 10000)
        y = 1000 / 7422

        def pointer(when, x, buttons, pressure):
            return {"what": "B_MOUSE_MOVED", "fields": [
                ("when", "int64", when), ("buttons", "int32", buttons), ("be:tablet_x", "float", x),
                ("be:tablet_y", "float", y), ("be:tablet_pressure", "float", pressure), ("be:tablet_eraser", "int32", 0)]}

        addon = comparison.addon_path(session, completions, [(1600, pointer(1200, 10000 / 10206, 0, 0.0)),
                                                             (9700, pointer(9200, 10000 / 10206, 1, 256 / 511)),
                                                             (17700, pointer(17200, 10003 / 10206, 1, 256 / 511))])
        fuzzy = {"ABS_X": evdev.Axis(0, 0, 0, 10206, 80, 4), "ABS_Y": evdev.Axis(1, 0, 0, 7422, 80, 4)}
        for axes, agreed in ((fuzzy, 3), ({}, 2)):
            with self.subTest(fuzz=bool(axes)):
                position = comparison.compare_axes(self.GRAPHIRE, kernel, addon, axes)["position"]
                self.assertEqual((position.compared, position.agreed), (3, agreed))

    def test_a_long_run_of_lost_reports_is_skipped(self):
        # 100 reports, one every 8 ms; the path receives the first one, 150 mouse-mode reports
        # and then the 91st on: every one after the run is still known by its place.
        session = [bytes([2, 0x90, i, 0, 0, 0, 0, 0]) for i in range(100)]
        mouse = bytes.fromhex("0100000000")
        received = [session[0]] + [mouse] * 150 + session[90:]
        completions = self.usbmon(range(1000, 1000 + 8000 * len(received), 8000), received)
        matched, unmatched = comparison.match_reports(session, completions)
        self.assertEqual(sorted(matched), [0] + list(range(90, 100)))
        self.assertEqual(matched[95].time_us, 1000 + 8000 * 156)
        self.assertEqual(unmatched, 150)

    def test_longest_stall_behind_the_schedule(self):
        # Reports due 8 ms apart; the path got 0 and 1 on time, lost 2, got 3 40 ms late.
        path = comparison.Path({0: 1000, 1: 9000, 3: 65000})
        self.assertEqual(comparison.longest_stall(path, [0, 8000, 16000, 24000]), 40000)
        self.assertEqual(comparison.longest_stall(comparison.Path({0: 5}), [0]), 0)

    def test_the_lead_in_report_is_not_counted(self):
        kernel, addon = self.kernel(), self.addon()  # the kernel's path lost report 2 of 4
        summary = comparison.summarize(self.GRAPHIRE, self.SESSION, kernel, addon, {}, lead=1)
        self.assertEqual((summary["reports"], summary["lost"]), (3, {"input-host": 0, "kernel": 1}))
        kernel.delivered.pop(0)  # the lead-in taken before the kernel was ready: not a loss
        summary = comparison.summarize(self.GRAPHIRE, self.SESSION, kernel, addon, {}, lead=1)
        self.assertEqual(summary["lost"], {"input-host": 0, "kernel": 1})

    def test_latency_from_completion_to_the_read_output(self):
        self.assertEqual(comparison.latency(self.kernel()), (400, 500, 3))
        self.assertEqual(comparison.latency(self.addon()), (700, 900, 3))

    def test_axes_agree_on_the_reports_both_received(self):
        axes = comparison.compare_axes(self.GRAPHIRE, self.kernel(), self.addon(), {})
        self.assertEqual({n: (a.verdict, a.compared, a.agreed) for n, a in axes.items()},
                         {"position": ("agree", 2, 2), "pressure": ("agree", 2, 2), "buttons": ("agree", 2, 2),
                          "eraser": ("agree", 2, 2), "tilt": ("n/a", 0, 0), "wheel": ("n/a", 0, 0)})

    def test_a_pressure_that_differs_is_shown_with_its_report(self):
        axes = comparison.compare_axes(self.GRAPHIRE, self.kernel(pressure=250), self.addon(), {})
        self.assertEqual((axes["pressure"].verdict, axes["pressure"].agreed), ("differ", 1))
        index, ours, theirs = axes["pressure"].examples[0]
        self.assertEqual((index, round(ours * 511), round(theirs * 511)), (1, 256, 250))


class ComparisonPageTest(unittest.TestCase):
    """The section the comparison script owns goes between its markers; the rest of the page stays."""

    OTHERS = "## Forwarded through uinput\n\nWritten by the desktop checks.\n"

    def block(self, text):
        return f"{comparison_page.BEGIN}\n{text}\n{comparison_page.END}\n"

    def test_a_missing_page_is_the_title_and_the_section(self):
        self.assertEqual(comparison_page.merge(None, "## Axes\n"),
                         f"{comparison_page.TITLE}\n\n" + self.block("## Axes"))

    def test_the_old_section_is_replaced_and_the_others_kept(self):
        page = f"# Title\n\n{self.block('## Axes (old)')}\n{self.OTHERS}"
        self.assertEqual(comparison_page.merge(page, "## Axes (new)\n"),
                         f"# Title\n\n{self.block('## Axes (new)')}\n{self.OTHERS}")

    def test_a_page_without_the_section_gets_it_after_its_title(self):
        page = f"# Title\n\n{self.OTHERS}"
        self.assertEqual(comparison_page.merge(page, "## Axes\n"), f"# Title\n\n{self.block('## Axes')}\n{self.OTHERS}")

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
