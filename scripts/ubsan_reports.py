"""Sanitizer run only: this process's UndefinedBehaviorSanitizer reports go to files.

scripts/sanitize installs this module with a .pth file into the sanitizer environment, so every
interpreter started from it (the test run and the subprocesses its tests start) runs it first.
With both sanitizers, the UBSan runtime's own setting of UBSAN_OPTIONS's log_path binds to the
ASan runtime's function of the same name (preloaded, so found first), and its reports go to
standard error, where a test that captured a subprocess's output may never show them. Setting the
path through the UBSan runtime's own symbol sends them to <path>.<pid>, which the script checks.
"""

import ctypes
import os

_path = os.environ.get("VELTRIM_UBSAN_REPORTS")
if _path:
    try:
        ctypes.CDLL("libubsan.so.1").__sanitizer_set_report_path(_path.encode())
    except (OSError, AttributeError):  # no UBSan runtime here: nothing to redirect
        pass
