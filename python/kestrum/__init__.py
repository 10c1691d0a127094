"""Offline monitoring-service client."""
