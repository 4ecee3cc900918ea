"""input-host's message lines: parsing, and comparing a live stream with a replay of the same
recording. Pure functions; tests/qemu/test_framework.py tests them."""

import json
import statistics
import struct


def f32(value):
    """The 32-bit float nearest to value, as the add-on stores it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def parse_message(line):
    """{"what": ..., "fields": [(name, type, value)...], "device": node or None} of one JSON line,
    or None for a line that is not a message."""
    try:
        message = json.loads(line)
        return {"what": message["what"], "fields": [tuple(field) for field in message["fields"]],
                "device": message.get("device")}
    except (ValueError, KeyError, TypeError, AttributeError):
        return None


def field(message, name):
    for got in message["fields"]:
        if got[0] == name:
            return got[2]
    return None


def describe(message):
    """A short form of a message for failure details: its kind and fields without "when"."""
    parts = [f"{name}={value}" for name, _, value in message["fields"] if name != "when"]
    return f"{message['what']} " + " ".join(parts)


# How far a live "when" may lag its place in the recording. The tablet makes each report at its
# time; input-host reads it at its next poll, which comes within a few milliseconds, and a busy
# emulated machine sometimes stalls for longer.
MAX_LAG_US = 150_000
MAX_MEDIAN_LAG_US = 15_000


def compare_streams(live, replay, max_lag_us=MAX_LAG_US, max_median_lag_us=MAX_MEDIAN_LAG_US, limit=5):
    """Compares the messages of a live run with those of the replay of the same recording.

    live, replay: lists of parsed messages. Kinds, field names, types and values must be equal,
    message for message. "when" is compared as intervals: the replay's "when" is each report's
    time in the recording, so live when - replay when is the latency of each message plus one
    constant; taking the constant from the message of least latency, every message's lag must
    be at most max_lag_us and their median at most max_median_lag_us. A clock that stands still
    or runs at the wrong rate makes the lag grow along the stream.

    Live messages read by e2e-stamp carry the time their line was read ("read_us"); for them
    the lag is not bounded, since a guest starved of the host's CPU falls behind the recording
    for as long as it is starved (the tablet keeps each report until it is taken). Their "when"
    is bounded by what cannot happen however slow the guest is instead: it never goes back; a
    message is not made after its line was read; and the reports come no earlier than their
    times in the recording, so the live interval from message 0 is never shorter than the
    recording's by more than max_lag_us (the first message's own lag, at most).

    Returns a list of problems, each naming the index of the message (at most limit of them).
    """
    problems = []
    if len(live) != len(replay):
        problems.append(f"{len(live)} messages live, {len(replay)} in the replay")
    for index, (got, expected) in enumerate(zip(live, replay)):
        if len(problems) >= limit:
            break
        difference = _message_difference(got, expected)
        if difference:
            problems.append(f"message {index}: {difference}; live: {describe(got)}; replay: {describe(expected)}")
    count = min(len(live), len(replay))
    if count and all(m is not None and "read_us" in m for m in live):
        return problems + _when_within_reads(live[:count], replay[:count], max_lag_us)[:max(0, limit - len(problems))]
    whens = [(field(live[i], "when"), field(replay[i], "when")) for i in range(count)]
    whens = [(g, e) for g, e in whens if isinstance(g, int) and isinstance(e, int)]
    if len(whens) >= 2 and len(problems) < limit:
        offset = min(g - e for g, e in whens)
        lags = [g - e - offset for g, e in whens]
        worst = max(range(len(lags)), key=lambda i: lags[i])
        median = statistics.median(lags)
        if lags[worst] > max_lag_us:
            problems.append(f"message {worst}: \"when\" lags its place in the recording by {lags[worst]} us "
                            f"(at most {max_lag_us}); live interval from message 0 {whens[worst][0] - whens[0][0]} us, "
                            f"in the recording {whens[worst][1] - whens[0][1]} us")
        if median > max_median_lag_us:
            problems.append(f"the median lag of \"when\" is {median:.0f} us (at most {max_median_lag_us})")
    return problems


def _when_within_reads(live, replay, max_early_us):
    problems = []
    whens = [field(m, "when") for m in live]
    recorded = [field(m, "when") for m in replay]
    back = next((i for i in range(1, len(whens)) if whens[i] < whens[i - 1]), None)
    if back is not None:
        problems.append(f"message {back}: \"when\" goes back by {whens[back - 1] - whens[back]} us")
    late = next((i for i, m in enumerate(live) if whens[i] > m["read_us"]), None)
    if late is not None:
        problems.append(f"message {late}: \"when\" is {whens[late] - live[late]['read_us']} us after its line was read")
    early = next((i for i in range(len(whens))
                  if (whens[i] - whens[0]) < (recorded[i] - recorded[0]) - max_early_us), None)
    if early is not None:
        problems.append(f"message {early}: live interval from message 0 {whens[early] - whens[0]} us, in the "
                        f"recording {recorded[early] - recorded[0]} us (shorter by more than {max_early_us} us)")
    return problems


def lag_figures(live, replay):
    """(median, worst) lag in microseconds of the live stream behind the recording, as above."""
    whens = [(field(g, "when"), field(e, "when")) for g, e in zip(live, replay)]
    if len(whens) < 2:
        return None
    offset = min(g - e for g, e in whens)
    lags = [g - e - offset for g, e in whens]
    return statistics.median(lags), max(lags)


def _message_difference(got, expected):
    if got["what"] != expected["what"]:
        return f"kind {got['what']} (replay {expected['what']})"
    names = [f[0] for f in got["fields"]]
    expected_names = [f[0] for f in expected["fields"]]
    if names != expected_names:
        return f"fields {names} (replay {expected_names})"
    for (name, ftype, value), (_, etype, evalue) in zip(got["fields"], expected["fields"]):
        if name == "when":
            continue
        if ftype != etype:
            return f"{name} is {ftype} (replay {etype})"
        same = f32(value) == f32(evalue) if ftype == "float" else value == evalue
        if not same:
            return f"{name} = {value} (replay {evalue})"
    return ""


def compare_message_fields(line, what, fields):
    """Compares one message line with the expected what code and fields, in order. Floats are
    compared as 32-bit floats, exactly; an expected value of None accepts any value of the type."""
    parsed = parse_message(line)
    if parsed is None:
        return f"not a message: {line!r}"
    problems = []
    if parsed["what"] != what:
        problems.append(f"what {parsed['what']} (expected {what})")
    got_names = [f[0] for f in parsed["fields"]]
    names = [f[0] for f in fields]
    if got_names != names:
        problems.append(f"fields {got_names} (expected {names})")
    for (name, ftype, value), got in zip(fields, parsed["fields"]):
        if got[0] != name:
            continue
        if got[1] != ftype:
            problems.append(f"{name} is {got[1]} (expected {ftype})")
        elif value is not None:
            same = f32(got[2]) == f32(value) if ftype == "float" else got[2] == value
            if not same:
                problems.append(f"{name} = {got[2]} (expected {f32(value) if ftype == 'float' else value})")
    return "; ".join(problems)


def split_by_device(live, replays):
    """Sorts the messages of several tablets that streamed at once into one list per tablet.

    live: the parsed messages in the order they came; replays: {key: the replay of that
    tablet's recording}. When every line names its device ("device"), the lines are sorted by
    it, and each device's stream goes to the recording whose first message it begins with.
    Otherwise each message goes to the tablet whose next expected message it equals (kind and
    fields but "when"); where several are equal, to the one whose recording places it nearest
    to its time. Returns ({key: [messages]}, [messages that no tablet expected]).
    """
    keys = list(replays)
    out = {key: [] for key in keys}
    unexpected = []
    if live and all(m.get("device") for m in live):
        devices = []
        for m in live:
            if m["device"] not in devices:
                devices.append(m["device"])
        by_device = {d: [m for m in live if m["device"] == d] for d in devices}
        # Each device's stream goes to the recording whose first message it starts with.
        for device, messages in by_device.items():
            key = next((k for k in keys if not out[k] and replays[k]
                        and not _message_difference(messages[0], replays[k][0])), None)
            if key is None:
                unexpected.extend(messages)
            else:
                out[key] = messages
        return out, unexpected
    start = {}
    for m in live:
        candidates = [k for k in keys if len(out[k]) < len(replays[k])
                      and not _message_difference(m, replays[k][len(out[k])])]
        if not candidates:
            unexpected.append(m)
            continue
        when = field(m, "when")

        def distance(key):
            expected = replays[key][len(out[key])]
            if key not in start or not isinstance(when, int):
                return 0
            return abs((when - start[key][0]) - (field(expected, "when") - start[key][1]))

        key = min(candidates, key=distance)
        if key not in start and isinstance(when, int):
            start[key] = (when, field(replays[key][len(out[key])], "when"))
        out[key].append(m)
    return out, unexpected
