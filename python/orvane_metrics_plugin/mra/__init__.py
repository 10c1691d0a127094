"""Model-risk assessment: probes, scoring and reports."""
