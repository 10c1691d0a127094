"""Offline machine-learning service SDK: credentials, client and foundation-model catalogue."""
