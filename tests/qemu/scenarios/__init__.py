"""Every scenario file of this folder, imported so that its @scenario functions register.

A scenario is a function in a file of its area (one file per area: qemu_tablet.py for QEMU's
emulated tablet, families.py for the virtual tablets of each family ...); add a file or a
function, nothing else needs to change. See docs/qemu-e2e.md.
"""

import importlib
import os
import pkgutil

for _module in sorted(pkgutil.iter_modules([os.path.dirname(__file__)]), key=lambda m: m.name):
    importlib.import_module(f"{__name__}.{_module.name}")
