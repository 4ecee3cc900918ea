"""Kernel modules in the guest: their dependencies (modules.order, written by tests/qemu/run
from modinfo) and the order to load them in."""


def read_order(path):
    """{module: [dependencies]} in the file's order, which puts every module after its dependencies."""
    deps = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip():
                deps[name.strip()] = rest.split()
    return deps


def closure(deps, wanted):
    """wanted and everything it depends on, dependencies first."""
    out = []

    def visit(name):
        if name in out:
            return
        for dep in deps.get(name, []):
            visit(dep)
        out.append(name)

    for name in wanted:
        visit(name)
    return out
