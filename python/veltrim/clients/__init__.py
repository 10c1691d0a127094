"""Clients of the governance and monitoring services."""
