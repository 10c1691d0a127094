"""Local implementations of the remote services the modules call: run on loopback, used by tests and the embedded defaults."""
