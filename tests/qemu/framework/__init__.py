"""A small framework for end-to-end scenarios in a QEMU guest (tests/qemu/run)."""

from .checks import Checks
from .context import Context, host_replay
from .guest import STEP_TIMEOUT, GuestCommandError
from .registry import KERNEL_TABLET_DRIVER, scenario
from .streams import compare_message_fields, compare_streams, describe, f32, field, parse_message

__all__ = ["Checks", "Context", "compare_message_fields", "GuestCommandError", "KERNEL_TABLET_DRIVER", "STEP_TIMEOUT", "compare_streams",
           "describe", "f32", "field", "host_replay", "parse_message", "scenario"]
