"""Offline criteria-based LLM judge."""

from arbitra.judges import Criteria, CriteriaOption, DirectInstanceResult, DirectJudge, Instance

__all__ = ["Criteria", "CriteriaOption", "DirectInstanceResult", "DirectJudge", "Instance"]
