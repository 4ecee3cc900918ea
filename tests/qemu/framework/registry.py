"""The scenarios: each one a function in a file of tests/qemu/scenarios/, registered with
@scenario. A scenario says which kernel modules it needs beyond the boot set (they are loaded
before it runs, in dependency order, and unloaded after it), which programs it needs (it is
skipped, with the reason, when the build lacks one) and whether CI runs it.
"""

from dataclasses import dataclass, field

# Loaded by the guest's /init at boot, in this order (their dependencies first): the USB core
# with the xHCI controller of QEMU's tablet, USB/IP's virtual host controller, usbmon, evdev
# and uinput, and the 9p share.
BOOT_MODULES = (
    "usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbip-core", "vhci-hcd", "usbmon", "evdev", "uinput",
    "virtio_pci", "9pnet_virtio", "9p",
)

# The kernel's own driver for the tablets; bound to a tablet it takes it from input-host unless
# input-host detaches it.
KERNEL_TABLET_DRIVER = ("hid", "usbhid", "hid-generic", "wacom")


@dataclass
class Scenario:
    name: str
    function: object
    doc: str
    modules: tuple = ()
    needs: tuple = ()
    ci: bool = True
    order: int = 50
    tags: tuple = field(default_factory=tuple)


SCENARIOS = {}


def scenario(name, *, modules=(), needs=(), ci=True, order=50, tags=()):
    """Registers the decorated function(context) as a scenario.

    modules: kernel modules beyond BOOT_MODULES; needs: programs of the build's bin folder
    (e.g. "vusb-attach"); ci: run by default; order: scenarios run by increasing order, then
    by name (those that load the kernel's drivers come after those that must not meet them).
    """

    def register(function):
        if name in SCENARIOS:
            raise ValueError(f"two scenarios named {name}")
        SCENARIOS[name] = Scenario(name, function, (function.__doc__ or "").strip().split("\n")[0],
                                   tuple(modules), tuple(needs), ci, order, tuple(tags))
        return function

    return register


def all_modules():
    names = list(BOOT_MODULES) + list(KERNEL_TABLET_DRIVER)
    for s in SCENARIOS.values():
        names += [m for m in s.modules if m not in names]
    return names


def ordered(selected):
    return sorted(selected, key=lambda s: (s.order, s.name))
