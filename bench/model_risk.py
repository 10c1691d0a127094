"""Model-risk result conversion: a large nested assessment result into host result objects.

Compares, in one run, the module's `_evaluate_model_risk` (with an assessment that answers a
ready nested result at once, standard output sent to /dev/null) against a plain-Python rendering
of the same steps (print, then Risk / Benchmark / RiskMetric built by keyword in the result's
order) and against the floor (printing the result and building the same objects with no checks
around them; the host constructors dominate both). Prints the ratios.

    python bench/model_risk.py [RISKS] [BENCHMARKS] [METRICS] [REPEATS]
"""

import contextlib
import gc
import os
import sys
import time

from veltrim.clients.api_client import APIClient
from veltrim.config import ModelRiskConfiguration
from veltrim.entities.credentials import Credentials
from veltrim.entities.foundation_model import CustomFoundationModel
from veltrim.entities.model_risk_result import Benchmark, ModelRiskResult, Risk, RiskMetric
from veltrim.evaluators.impl import rimsel


class ReadyAssessment:
    """Answers a prepared result: only the module's own work is timed."""

    answer = None

    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def evaluate_fm_risks(self):
        return type(self).answer

    def get_pdf_report(self, result, output_path, thresholds):
        return None


def plain_python(configuration, api_client=None):
    api_client = api_client or APIClient()
    system_credentials, scoring_function = rimsel.build_system_credentials(configuration, api_client.credentials)
    assessment = ReadyAssessment(system_credentials=system_credentials,
                                 foundation_model_name=configuration.model_details.model_name,
                                 risk_dimensions=configuration.risk_dimensions,
                                 scoring_function=scoring_function,
                                 max_sample_size=configuration.max_sample_size)
    try:
        risk_result = assessment.evaluate_fm_risks()
        print(risk_result)
        report_path = None
        if configuration.pdf_report_output_path:
            report_path = assessment.get_pdf_report(risk_result, configuration.pdf_report_output_path,
                                                    configuration.thresholds)
    except Exception as e:
        raise Exception(f"Error while evaluating FM risks. Reason: {e}")
    result = ModelRiskResult(risks=[], output_file_path=str(report_path) if report_path else None)
    try:
        for risk_name, benchmarks in risk_result.items():
            result.risks.append(Risk(name=risk_name, benchmarks=[
                Benchmark(name=benchmark_name, metrics=[RiskMetric(name=name, value=value)
                                                        for name, value in scores.items()])
                for benchmark_name, scores in benchmarks.items()]))
    except Exception as ex:
        raise ValueError(f"Failed to parse model risk result. {ex}")
    return result


def floor(configuration, api_client=None):
    risk_result = ReadyAssessment.answer
    print(risk_result)
    return ModelRiskResult(risks=[
        Risk(name=r, benchmarks=[Benchmark(name=b, metrics=[RiskMetric(name=m, value=v) for m, v in s.items()])
                                 for b, s in bs.items()])
        for r, bs in risk_result.items()])


def best_of(fn, args, repeats):
    # the collector off while timing: its passes over the many result objects come at random
    # points of a run and would swamp the difference measured
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            fn(*args)
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best


def main():
    risks, benchmarks, metrics = (int(a) for a in (sys.argv[1:4] + ["200", "25", "8"][len(sys.argv[1:4]):]))
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    ReadyAssessment.answer = {
        f"risk-{r}": {f"bench-{b}": {f"metric-{m}": (r * 31 + b * 7 + m) % 100 / 100 for m in range(metrics)}
                      for b in range(benchmarks)}
        for r in range(risks)}
    rimsel.EvaluateFMRisk = ReadyAssessment
    configuration = ModelRiskConfiguration(model_details=CustomFoundationModel(scoring_fn=str, model_name="bench"))
    client = APIClient(Credentials(url="https://gov.bench.example", api_key="k"), environ={})
    args = (configuration, client)

    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        module_result = rimsel._evaluate_model_risk(*args)
        assert module_result == plain_python(*args) == floor(*args)
        # interleaved, so a change of machine load touches all three alike
        t_module = t_python = t_floor = float("inf")
        for _ in range(repeats):
            t_module = min(t_module, best_of(rimsel._evaluate_model_risk, args, 1))
            t_python = min(t_python, best_of(plain_python, args, 1))
            t_floor = min(t_floor, best_of(floor, args, 1))

    print(f"result: {risks} risks x {benchmarks} benchmarks x {metrics} metrics "
          f"= {risks * benchmarks * metrics:,} metric values (best of {repeats})")
    print(f"module:       {t_module * 1000:9.1f} ms")
    print(f"plain Python: {t_python * 1000:9.1f} ms")
    print(f"floor:        {t_floor * 1000:9.1f} ms  (print and bare constructor calls)")
    print(f"speed-up over plain Python: {t_python / t_module:.2f}x")
    print(f"module / floor:             {t_module / t_floor:.2f}x")


if __name__ == "__main__":
    main()
