"""Local services that stand in for remote ones: run on loopback, used by tests and the embedded defaults."""
