"""Every model's session played to the kernel's own wacom driver and, on a second attach of the
same file, to input-host, with usbmon recording every transfer: the data of
docs/kernel-comparison.md (scripts/kernel-comparison runs this and writes the page)."""

import json
import os

from framework import KERNEL_TABLET_DRIVER, scenario
from framework import comparison, evdev, sessions, usbmon
from framework.streams import parse_message

# The session each family's models play, the first that exists: sessions shaped as the family's
# real tablets send them, then the bundled recordings. Each is made into every model of its
# family (sessions.retarget).
FAMILY_SOURCES = {
    1: [("recordings/sessions/wacom-usb-session.vusb", 0x00), ("recordings/wacom-usb.vusb", 0x00)],
    2: [("recordings/sessions/graphire-session.vusb", 0x10), ("recordings/graphire.vusb", 0x10)],
    3: [("recordings/sessions/intuos2-session.vusb", 0x45), ("recordings/intuos2.vusb", 0x42)],
    4: [("recordings/sessions/pl500-session.vusb", 0x31), ("recordings/pl500.vusb", 0x31)],
}
USBMON = "/sys/kernel/debug/usb/usbmon/0u"
# The kernel's wacom driver polls an Intuos2 (its 154-byte report descriptor) about 2 s before its
# evdev device exists (it reads feature report 5 some 400 times first, under TCG): each session
# starts with a quiet report this long before the rest.
LEAD_IN_US = 3_000_000
# A model is played again (at most ATTEMPTS times in all) when either path fell behind the
# session's schedule by more than this: the emulated guest stood still, starved of the host's
# CPU, which says nothing of either driver. The attempt that stood still least is kept.
STALL_LIMIT_US = 100_000
ATTEMPTS = 3


def family_source(root, family):
    for path, product in FAMILY_SOURCES[family]:
        if os.path.exists(os.path.join(root, path)):
            return path, sessions.BY_PRODUCT[product]
    raise FileNotFoundError(f"no session for family {family}")


def selected_models():
    """All models, or those E2E_MODELS names (hex product ids, comma-separated)."""
    wanted = os.environ.get("E2E_MODELS")
    if not wanted:
        return sessions.MODELS
    ids = {int(p, 16) for p in wanted.split(",")}
    return [m for m in sessions.MODELS if m.product in ids]


def read(ctx, guest_path):
    with open(ctx.host_path(guest_path), encoding="utf-8", errors="replace") as f:
        return f.read()


def start_usbmon(ctx, name):
    return ctx.agent.start(f"cat {USBMON} >/tmp/{name}.usbmon & echo $! >/tmp/pids/{name}; wait")


def stop_usbmon(ctx, job, name):
    ctx.agent.run(f"kill $(cat /tmp/pids/{name}); cp /tmp/{name}.usbmon {ctx.folder}/{name}.usbmon")
    job.wait()
    return usbmon.parse(read(ctx, f"{ctx.folder}/{name}.usbmon"))


def vusb_counts(text):
    """The numbers on vusb-attach's detach line (sent, lost ...), by their names."""
    import re
    counts = {}
    for line in text.splitlines():
        if "detach" in line:
            for name, value in re.findall(r"(sent|lost)[=: ]+(\d+)", line):
                counts[name] = int(value)
    return counts


def play_to_kernel(ctx, model, guest_file, tag):
    monitor = start_usbmon(ctx, f"{tag}-k")
    reader = ctx.evdev_reader(name=f"{tag}-evdev", options=["--phys", "usb-vhci", "--vendor", "056a"])
    existing = [d.name for d in ctx.usb_devices()]
    vusb = ctx.vusb_attach([guest_file], name=f"{tag}-vusb-k", options=["--unplug-after-last"])
    device = ctx.wait_usb_device(product=f"{model.product:04x}", exclude=existing, timeout=15)
    vusb.wait(timeout=120)
    reader.stop()
    events = stop_usbmon(ctx, monitor, f"{tag}-k")
    devices, frames = evdev.parse(reader.text())
    return device, events, devices, frames, vusb.output()


def play_to_input_host(ctx, model, guest_file, tag):
    monitor = start_usbmon(ctx, f"{tag}-h")
    existing = [d.name for d in ctx.usb_devices()]
    vusb = ctx.vusb_attach([guest_file], name=f"{tag}-vusb-h", options=["--unplug-after-last"])
    device = ctx.wait_usb_device(product=f"{model.product:04x}", exclude=existing, timeout=15)
    host = ctx.input_host(name=f"{tag}-input-host", live=False)
    vusb.wait(timeout=120)
    host.stop()
    events = stop_usbmon(ctx, monitor, f"{tag}-h")
    stamped = [(read_us, parse_message(line)) for read_us, line in host.stamped()]
    return device, events, stamped, vusb.output(), host.stderr()


def play_both(ctx, model, guest_file, tag, session, schedule):
    """One attempt: the session to the kernel's driver, then to input-host; its summary, or None
    when a path did not attach."""
    device_k, events_k, devices, frames, vusb_k = play_to_kernel(ctx, model, guest_file, tag)
    device_h, events_h, stamped, vusb_h, stderr_h = play_to_input_host(ctx, model, guest_file, tag)
    if not ctx.check(f"{model.name}: attached twice", device_k is not None and device_h is not None,
                     f"kernel path {device_k}, input-host path {device_h}"):
        return None
    kernel_frames = [f for f in frames if f.device in devices]
    axes = {}
    for d in devices.values():
        for name, axis in d.axes.items():
            axes.setdefault(name, axis)
    kernel = comparison.kernel_path(session, usbmon.interrupt_completions(events_k, device_k.bus, device_k.device),
                                    kernel_frames)
    addon = comparison.addon_path(session, usbmon.interrupt_completions(events_h, device_h.bus, device_h.device),
                                  stamped)
    summary = comparison.summarize(model, session, kernel, addon, axes,
                                   {"kernel": vusb_counts(vusb_k), "input-host": vusb_counts(vusb_h)}, lead=1)
    summary["stall_us"] = {"kernel": comparison.longest_stall(kernel, schedule),
                           "input-host": comparison.longest_stall(addon, schedule)}
    summary["kernel_devices"] = [d.name for d in devices.values()]
    summary["stderr"] = stderr_h[-300:]
    return summary


@scenario("kernel-comparison", modules=KERNEL_TABLET_DRIVER, needs=("vusb-attach",), ci=False, order=90)
def kernel_comparison(ctx):
    """Every model to the kernel's wacom driver and to input-host: the data of docs/kernel-comparison.md"""
    results = []
    for model in selected_models():
        source_path, source = family_source(ctx.root, model.family)
        with open(os.path.join(ctx.root, source_path), encoding="utf-8") as f:
            text = sessions.with_lead_in(sessions.retarget(f.read(), source, model), model.family, LEAD_IN_US)
        tag = f"{model.product:02x}"
        guest_file = ctx.write(f"{tag}.vusb", text)
        session = [data for _, data in sessions.reports(text) if data is not None]

        schedule = [when for when, data in sessions.reports(text) if data is not None]
        best = None
        for attempt in range(1, ATTEMPTS + 1):
            summary = play_both(ctx, model, guest_file, f"{tag}-{attempt}", session, schedule)
            if summary is None:
                break
            if best is None or max(summary["stall_us"].values()) < max(best["stall_us"].values()):
                best = summary
            if max(summary["stall_us"].values()) <= STALL_LIMIT_US:
                break
            ctx.note(f"{model.name}: the guest stood still for {max(summary['stall_us'].values()) / 1000:.0f} ms "
                     f"(attempt {attempt}): played again")
        if best is None:
            continue
        summary = best
        summary["attempts"] = attempt
        summary["source"] = source_path
        results.append(summary)
        ctx.note(f"{model.name}: kernel devices {summary['kernel_devices']}, outputs {summary['outputs']}, "
                 f"lost {summary['lost']}, latency {summary['latency']}")
        ctx.note("  " + ", ".join(f"{n} {a['verdict']} ({a['agreed']}/{a['compared']})"
                                  for n, a in summary["axes"].items()))
        ctx.check(f"{model.name}: input-host made messages", summary["outputs"]["input-host"] > 0,
                  summary["stderr"])
    with open(ctx.host_path(f"{ctx.folder}/results.json"), "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)
    ctx.note(f"results: {ctx.host_path(f'{ctx.folder}/results.json')}")
