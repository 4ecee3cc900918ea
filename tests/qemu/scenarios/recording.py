"""input-host --record on a real USB stack: a tablet recorded while input-host serves it live in
the guest, the recording replayed on the host; the replay gives the stream the live run printed."""

import os
import re

from framework import compare_streams, scenario

from .families import attach_one, wait_withdrawn

# A Graphire as real ones are: its own descriptors, strings and report descriptor (U:, S:, R:).
SESSION = ("graphire-session", "recordings/sessions/graphire-session.vusb", "0010")


def recording_lines(text):
    """{letter: [lines]} of a virtual device file's lines, by their letter (U, S, R, E ...)."""
    lines = {}
    for line in text.splitlines():
        match = re.match(r"([A-Z]): ", line)
        if match:
            lines.setdefault(match.group(1), []).append(line)
    return lines


@scenario("record-live", needs=("vusb-attach",), order=25)
def record_live(ctx):
    """A tablet recorded while live: its recording replays on the host into the stream printed live"""
    name, path, product = SESSION
    recording = f"{ctx.folder}/recorded.vusb"
    host = ctx.input_host(args=("--record", recording))
    guest_file = ctx.put(os.path.join(ctx.root, path), f"{name}.vusb")
    vusb, device = attach_one(ctx, host, name, guest_file, product)
    if device is None:
        host.stop()
        return
    status = vusb.wait(timeout=60)
    ctx.check(f"{name}: vusb-attach unplugs it after its last report and exits 0", status == 0,
              f"status {status}: {vusb.output()[-300:]}")
    ctx.check(f"{name}: input-host lets the unplugged tablet go", wait_withdrawn(ctx, host, device.node),
              f"it still holds {device.node}")
    stop = host.stop()
    ctx.check("input-host ends at SIGTERM with 0", stop == 0, f"exit status {stop}: {host.stderr()[-300:]}")
    err = host.stderr()
    ctx.check("input-host says it took the tablet, and that it was unplugged",
              f"input-host: taken {device.node}: 056a:{product}" in err and f"input-host: unplugged {device.node}" in err,
              err[-400:])
    live = host.messages()
    ctx.check("the live run printed messages", len(live) > 0, "none")
    ctx.check("each live message names the tablet's node", all(m and m["device"] == device.node for m in live),
              f"devices {sorted({str(m and m['device']) for m in live})}")

    host_file = ctx.host_path(recording)
    if not ctx.check("the recording was written", os.path.exists(host_file), host_file):
        return
    with open(host_file, encoding="utf-8", errors="replace") as f:
        lines = recording_lines(f.read())
    with open(os.path.join(ctx.root, path), encoding="utf-8") as f:
        played = recording_lines(f.read())
    ctx.check("the recording holds the descriptors as read (U:) and the report descriptor (R:)",
              bool(lines.get("U") and lines.get("R")), f"letters {sorted(lines)}")
    ctx.check("the recording holds the device's strings (S:) as the played file gives them",
              lines.get("S") == played.get("S"), f"recorded {lines.get('S')}, played {played.get('S')}")
    ctx.check("the recording holds the reports (E:)", len(lines.get("E", [])) > 0, f"letters {sorted(lines)}")
    replay = ctx.replay(host_file)
    problems = compare_streams(live, replay)
    ctx.check(f"the recording replayed on the host gives the {len(live)} messages printed live", not problems,
              "; ".join(problems))
