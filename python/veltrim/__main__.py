"""``python -m veltrim``: the ``veltrim`` command (see ``veltrim.cli``)."""

import sys

from veltrim.cli import main

if __name__ == "__main__":
    sys.exit(main())
