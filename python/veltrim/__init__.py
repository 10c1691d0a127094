"""Veltrim: evaluation core for generative-AI and agentic applications.

Importing the package is cheap: submodules (entities, configuration, clients,
evaluators) are imported on demand by whoever needs them.
"""

import logging as _logging

__version__ = "0.1.0"

# Library logging stays silent unless the application configures handlers.
_logging.getLogger("veltrim").addHandler(_logging.NullHandler())

__all__ = ["__version__"]
