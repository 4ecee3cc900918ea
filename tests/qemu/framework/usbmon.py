"""usbmon's text interface (Documentation/usb/usbmon.rst, the "1u" format of
/sys/kernel/debug/usb/usbmon/<bus>u): one event a line. Pure functions."""

from dataclasses import dataclass


@dataclass(frozen=True)
class UsbmonEvent:
    tag: str
    time_us: int        # CLOCK_MONOTONIC in microseconds, modulo 4096 s
    kind: str           # "S" submission, "C" completion (callback), "E" submission error
    transfer: str       # "C" control, "I" interrupt, "B" bulk, "Z" isochronous
    direction: str      # "i" in, "o" out
    bus: int
    device: int
    endpoint: int
    status: object      # the status number, or the setup tag ("s") of a control submission
    length: int         # requested (submission) or actual (completion) length
    data: bytes         # the captured data ("=" tag), else empty


def parse_line(line):
    """The event of one line, or None for a line that is not an event."""
    words = line.split()
    if len(words) < 5:
        return None
    try:
        time_us = int(words[1])
        kind = words[2]
        address = words[3]
        transfer, direction = address[0], address[1]
        _, bus, device, endpoint = address.split(":")
        status_word = words[4]
        rest = words[5:]
        if status_word == "s" or not (status_word[0] == "-" or status_word[0].isdigit()):
            status = status_word
            rest = rest[5:] if status_word == "s" else rest  # the setup packet's five words
        else:
            status = int(status_word.split(":")[0])
        length = int(rest[0]) if rest else 0
        data = b""
        if len(rest) >= 2 and rest[1] == "=":
            data = bytes.fromhex("".join(rest[2:]))
        return UsbmonEvent(words[0], time_us, kind, transfer, direction, int(bus), int(device), int(endpoint),
                           status, length, data)
    except (ValueError, IndexError):
        return None


def parse(text):
    return [e for e in (parse_line(line) for line in text.splitlines()) if e is not None]


def interrupt_completions(events, bus, device, endpoint=1):
    """The completed interrupt IN transfers of one device's endpoint that delivered data, in order."""
    return [e for e in events
            if e.kind == "C" and e.transfer == "I" and e.direction == "i" and e.bus == bus and e.device == device
            and e.endpoint == endpoint and e.status == 0 and e.length > 0]
