"""Entity types shared by the evaluators, providers and results."""
