"""input-host beside the kernel's own tablet driver (hid, usbhid, wacom): it must detach the
kernel's driver from the tablet it takes and give it back when it ends."""

from framework import KERNEL_TABLET_DRIVER, f32, field, scenario

KERNEL_PEN = "Wacom Penpartner Pen"  # the kernel's name for QEMU's tablet (product id 0)


@scenario("qemu-tablet-kernel-driver", modules=KERNEL_TABLET_DRIVER, order=70)
def qemu_tablet_kernel_driver(ctx):
    """QEMU's tablet held by the kernel's driver: input-host detaches it, streams, and gives it back at exit"""
    ctx.qmp.execute("device_add", driver="usb-wacom-tablet", id="kernel1", bus="hc.0")
    tablet = ctx.wait_usb_device(product="0000")
    if not ctx.check("the tablet shows", tablet is not None, "no 056a:0000 device"):
        return
    _, bound = ctx.wait_until(f"readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver; cat /proc/bus/input/devices",
                              lambda out: "usbhid" in out and KERNEL_PEN in out)
    if not ctx.check("the kernel's driver binds it and makes its input device", bound,
                     f"driver {ctx.interface_driver(tablet)!r}, input devices {ctx.input_devices()}"):
        return

    host = ctx.input_host(args=["--trace-usb"])
    _, detached = ctx.wait_until(f"readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver",
                                 lambda out: out.strip().endswith("/usbfs"), timeout=15)
    ctx.check("input-host detaches the kernel's driver and holds the interface", detached,
              f"driver {ctx.interface_driver(tablet)!r}; input-host: {host.stderr()[-300:]}")
    ctx.check("the kernel's input device goes with its driver", KERNEL_PEN not in ctx.input_devices(),
              f"input devices {ctx.input_devices()}")

    # The tablet streams to input-host: each QMP position gives a message at it.
    got = []
    for value in (4000, 12000, 20000):
        before = len(host.lines())
        ctx.qmp.send_events({"type": "abs", "data": {"axis": "x", "value": value}},
                            {"type": "abs", "data": {"axis": "y", "value": value}})
        lines = host.wait_messages(before + 1, timeout=5)
        messages = host.messages()[before:]
        got.append(field(messages[-1], "x") if messages else None)
        del lines
    expected = [f32(value * 5040 // 32767 / 5040) for value in (4000, 12000, 20000)]
    ctx.check("input-host gets the tablet's reports", [f32(x) if x is not None else None for x in got] == expected,
              f"x {got}, expected {expected}")

    status = host.stop()
    ctx.check("input-host ends at SIGTERM with 0", status == 0, f"exit status {status}")
    _, back = ctx.wait_until(f"readlink /sys/bus/usb/devices/{tablet.name}:1.0/driver; cat /proc/bus/input/devices",
                             lambda out: "usbhid" in out and KERNEL_PEN in out, timeout=10)
    ctx.check("the kernel's driver has the tablet again once input-host has ended", back,
              f"driver {ctx.interface_driver(tablet)!r}, input devices {ctx.input_devices()}")
    ctx.qmp.execute("device_del", id="kernel1")
