"""The same session played to the kernel's wacom driver (read from its evdev devices) and to
input-host (its message lines), both beside usbmon's record of every interrupt transfer: which
report each path received, what each made of it, how long it took. Pure functions; the
kernel-comparison scenario gathers the inputs and scripts/kernel-comparison writes the page.

Both paths are compared report by report: a report is identified by its place in the session
(the transfers usbmon saw are matched to the session's reports by their bytes, in order), each
evdev frame belongs to the last transfer completed before it, each message to the last transfer
completed before its "when" (usbmon, evdev and input-host all read CLOCK_MONOTONIC).
"""

import bisect
import statistics
from dataclasses import dataclass, field

from . import sessions
from .streams import field as message_field

WHEN = "when"


@dataclass
class Path:
    """What one path received and made of the session."""
    delivered: dict = field(default_factory=dict)  # session index -> completion time (us)
    unmatched: int = 0                             # transfers that are no report of the session (mouse mode ...)
    outputs: dict = field(default_factory=dict)    # session index -> [(time made, time read, values)]


def match_reports(session, completions):
    """{session index: completion} for the transfers that delivered the session's reports, matched
    in order by their bytes (the reports lost on the way, however many, are skipped); and the
    number of transfers that matched no report (a mouse-mode report, another device's)."""
    matched = {}
    unmatched = 0
    cursor = 0
    for completion in completions:
        for index in range(cursor, len(session)):
            if session[index] == completion.data:
                matched[index] = completion
                cursor = index + 1
                break
        else:
            unmatched += 1
    return matched, unmatched


def _owner(times, indexes, when):
    """The session index of the last transfer completed at or before when, or None."""
    position = bisect.bisect_right(times, when) - 1
    return indexes[position] if position >= 0 else None


def attribute(matched, items):
    """{session index: [items]}: each (time, ...) item under the last matched transfer before it."""
    order = sorted(matched.items(), key=lambda kv: kv[1].time_us)
    times = [c.time_us for _, c in order]
    indexes = [i for i, _ in order]
    out = {}
    for item in items:
        owner = _owner(times, indexes, item[0])
        if owner is not None:
            out.setdefault(owner, []).append(item)
    return out


def kernel_path(session, completions, frames):
    """The kernel's path: frames are evdev.Frame of the tablet's devices."""
    matched, unmatched = match_reports(session, completions)
    path = Path({i: c.time_us for i, c in matched.items()}, unmatched)
    path.outputs = attribute(matched, [(f.time_us, f.read_us, f.values) for f in frames])
    return path


def addon_path(session, completions, stamped_messages):
    """input-host's path: stamped_messages are (read time, parsed message)."""
    matched, unmatched = match_reports(session, completions)
    path = Path({i: c.time_us for i, c in matched.items()}, unmatched)
    items = [(message_field(m, WHEN), read, m) for read, m in stamped_messages if m is not None]
    path.outputs = attribute(matched, [i for i in items if isinstance(i[0], int)])
    return path


def longest_stall(path, schedule):
    """The most, in microseconds, by which the path fell behind the session's schedule between two
    reports it received one after the other: their completions' interval less their interval in the
    session (schedule: each report's time). A report is due at its time after the first one's and
    waits for the host's poll, so a host that polls in time keeps this below one report interval;
    a guest that stood still (its emulator starved of the host's CPU) shows here as a long stall
    on both paths, and says nothing of either driver."""
    indexes = sorted(path.delivered)
    return max((path.delivered[b] - path.delivered[a] - (schedule[b] - schedule[a])
                for a, b in zip(indexes, indexes[1:])), default=0)


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))]


def latency(path):
    """(p50, p99, count) in microseconds from each transfer's completion to the first output of it
    read by its reader (a message line, an evdev frame)."""
    values = [min(read for _, read, _ in outputs) - path.delivered[index]
              for index, outputs in path.outputs.items() if index in path.delivered]
    if not values:
        return None
    return percentile(values, 0.5), percentile(values, 0.99), len(values)


# --- the axes, report by report -------------------------------------------------------------

KERNEL_TOOLS = ("BTN_TOOL_PEN", "BTN_TOOL_RUBBER", "BTN_TOOL_MOUSE", "BTN_TOOL_PENCIL", "BTN_TOOL_BRUSH",
                "BTN_TOOL_AIRBRUSH", "BTN_TOOL_LENS")


def kernel_states(path):
    """{session index: the kernel's input state after that report} for every report the path
    received (a report that changed nothing makes no evdev frame: the state stays), wheel steps
    per report apart."""
    state = {}
    out = {}
    for index in sorted(set(path.delivered) | set(path.outputs)):
        wheel = 0
        for _, _, values in path.outputs.get(index, ()):
            for name, value in values.items():
                if name == "REL_WHEEL":
                    wheel += value
                else:
                    state[name] = value
        snapshot = dict(state)
        snapshot["REL_WHEEL"] = wheel
        out[index] = snapshot
    return out


def addon_states(path):
    """{session index: (the last pointer message of that report or None, its wheel movement)}."""
    out = {}
    for index in sorted(path.outputs):
        pointer = None
        wheel = 0.0
        for _, _, message in path.outputs[index]:
            if message["what"] == "B_MOUSE_WHEEL_CHANGED":
                wheel = message_field(message, "be:wheel_delta_y")
            else:
                pointer = message
        out[index] = (pointer, wheel)
    return out


@dataclass
class Axis:
    compared: int = 0
    agreed: int = 0
    examples: list = field(default_factory=list)  # (session index, add-on's value, kernel's value)

    def add(self, index, ours, theirs, same):
        self.compared += 1
        if same:
            self.agreed += 1
        elif len(self.examples) < 3:
            self.examples.append((index, ours, theirs))

    @property
    def verdict(self):
        if self.compared == 0:
            return "n/a"
        return "agree" if self.agreed == self.compared else "differ"


AXES = ("position", "pressure", "buttons", "eraser", "tilt", "wheel")


def compare_axes(model, kernel, addon, kernel_axes):
    """{axis: Axis} over the reports both paths received for which the add-on sent a pointer or
    wheel message. Positions and pressures are compared scaled to each driver's own range (the
    add-on's normalised values; the kernel's value over its axis maximum), to within one count
    of the coarser of the two (positions: or the kernel's fuzz, if greater); tilt (the kernel's
    -64..63 against the add-on's -1..63/64 times 64) to within the kernel's fuzz; buttons, the
    eraser and wheel steps (the kernel's REL_WHEEL, up positive, against the add-on's
    be:wheel_delta_y, down positive) exactly."""
    theirs_all = kernel_states(kernel)
    ours_all = addon_states(addon)
    axes = {name: Axis() for name in AXES}
    x_axis, y_axis = kernel_axes.get("ABS_X"), kernel_axes.get("ABS_Y")
    x_max = x_axis.maximum if x_axis else model.kernel_max[0]
    y_max = y_axis.maximum if y_axis else model.kernel_max[1]
    # One count of the coarser range, or the kernel's fuzz: the input core holds a change of less
    # than half the fuzz and averages one of less than twice it with the last value sent, so the
    # kernel's value trails a slow move by up to the fuzz.
    tolerance = (max(1.0 / min(model.extent[0], x_max), (x_axis.fuzz if x_axis else 0) / x_max),
                 max(1.0 / min(model.extent[1], y_max), (y_axis.fuzz if y_axis else 0) / y_max))
    p_axis = kernel_axes.get("ABS_PRESSURE")
    p_max = p_axis.maximum if p_axis else model.kernel_pressure
    for index in sorted(set(theirs_all) & set(ours_all) & set(kernel.delivered) & set(addon.delivered)):
        theirs = theirs_all[index]
        pointer, wheel = ours_all[index]
        tool = next((t for t in KERNEL_TOOLS if theirs.get(t)), None)
        if pointer is not None and tool is not None:
            fields = {name: value for name, _, value in pointer["fields"]}
            mouse = tool == "BTN_TOOL_MOUSE"
            if not mouse:
                ours_xy = (fields["be:tablet_x"], fields["be:tablet_y"])
                theirs_xy = (theirs.get("ABS_X", 0) / x_max, theirs.get("ABS_Y", 0) / y_max)
                axes["position"].add(index, ours_xy, theirs_xy,
                                     all(abs(a - b) <= t + 1e-6 for a, b, t in zip(ours_xy, theirs_xy, tolerance)))
                ours_p = fields.get("be:tablet_pressure", 0.0)
                theirs_p = max(0, theirs.get("ABS_PRESSURE", 0)) / p_max
                axes["pressure"].add(index, ours_p, theirs_p, abs(ours_p - theirs_p) <= 1.0 / min(255, p_max) + 1e-6)
                theirs_buttons = ((1 if theirs.get("BTN_TOUCH") else 0) | (2 if theirs.get("BTN_STYLUS") else 0)
                                  | (4 if theirs.get("BTN_STYLUS2") else 0))
                axes["eraser"].add(index, fields.get("be:tablet_eraser", 0) == 32, tool == "BTN_TOOL_RUBBER",
                                   (fields.get("be:tablet_eraser", 0) == 32) == (tool == "BTN_TOOL_RUBBER"))
                if "be:tablet_tilt_x" in fields or "ABS_TILT_X" in kernel_axes:
                    ours_t = (round(fields.get("be:tablet_tilt_x", 0.0) * 64), round(fields.get("be:tablet_tilt_y", 0.0) * 64))
                    theirs_t = (theirs.get("ABS_TILT_X", 0), theirs.get("ABS_TILT_Y", 0))
                    fuzz = [kernel_axes[n].fuzz if n in kernel_axes else 0 for n in ("ABS_TILT_X", "ABS_TILT_Y")]
                    axes["tilt"].add(index, ours_t, theirs_t,
                                     all(abs(a - b) <= f for a, b, f in zip(ours_t, theirs_t, fuzz)))
            else:
                theirs_buttons = ((1 if theirs.get("BTN_LEFT") else 0) | (2 if theirs.get("BTN_RIGHT") else 0)
                                  | (4 if theirs.get("BTN_MIDDLE") else 0))
            axes["buttons"].add(index, fields["buttons"], theirs_buttons, fields["buttons"] == theirs_buttons)
        if wheel or theirs.get("REL_WHEEL"):
            axes["wheel"].add(index, wheel, theirs.get("REL_WHEEL", 0), wheel == -theirs.get("REL_WHEEL", 0))
    return axes


def summarize(model, session_reports, kernel, addon, kernel_axes, vusb_counts=None, lead=0):
    """Everything the page says of one model, as plain data (JSON). The first lead reports lead
    the session in (a quiet report both drivers may take before they are ready): not counted."""
    total = len(session_reports) - lead

    def lost(path):
        return sum(1 for index in range(lead, len(session_reports)) if index not in path.delivered)

    axes = compare_axes(model, kernel, addon, kernel_axes)
    return {
        "product": model.product,
        "name": model.name,
        "family": model.family,
        "reports": total,
        "interval_us": sessions.NATIVE_INTERVAL_US[model.family],
        "axes": {name: {"verdict": a.verdict, "compared": a.compared, "agreed": a.agreed, "examples": a.examples}
                 for name, a in axes.items()},
        "latency": {"input-host": latency(addon), "kernel": latency(kernel)},
        "lost": {"input-host": lost(addon), "kernel": lost(kernel)},
        "unmatched": {"input-host": addon.unmatched, "kernel": kernel.unmatched},
        "kernel_axes": {name: [a.minimum, a.maximum, a.resolution] for name, a in kernel_axes.items()},
        "vusb": vusb_counts or {},
        "outputs": {"input-host": sum(len(v) for v in addon.outputs.values()),
                    "kernel": sum(len(v) for v in kernel.outputs.values())},
    }


def median(values):
    return statistics.median(values) if values else None
