"""Detection provider against the floor, measured side by side in one run.

1. Transport: 10,000 records evaluated by DetectorsProvider against the local
   detection service (its own process, on loopback), against the floor: the
   same request bodies posted by a bare aiohttp loop (one session, all posts
   gathered at once, response text read) to the same server. Ratio of wall
   times (goal: at most 1.15), and of this process's CPU time.
2. Body building: the provider's JSON bodies against a plain-Python rendering
   (json.dumps of each record's body object), for a text metric and a
   context metric.
3. Detector cost: what each detector of the local service spends on one
   record's text, called in this process (the server spends the same per
   request, on one core, before it answers). The transport above runs "pii";
   a run of another detector is slower by about the difference per record.
4. End to end: ``veltrim.evaluate`` of "pii" and "hap" over the records,
   the local service started and stopped by the evaluation as a user gets
   it (in a process of its own, and on a thread of the evaluating process),
   against the floor: the same two detectors called directly on the same
   texts in one process. CPU per record of everything involved (the
   evaluating process and the service processes), rounds interleaved, ratio
   printed (goal: at most 2). The service's start (interpreter, imports,
   the offensive-language model) is a fixed cost per evaluation, measured
   apart and also shown subtracted.

    python bench/detection.py [--records 10000] [--rounds 7] [--parts transport,body,cost,end-to-end]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import random
import resource
import signal
import subprocess
import sys
import time

import aiohttp
import pandas as pd

from veltrim.clients.api_client import APIClient
from veltrim.config import GenAIConfiguration
from veltrim.entities.credentials import Credentials
from veltrim.providers.varden import DetectorsProvider

KEY, INSTANCE = "bench-key", "bench-instance"
WORDS = ("the report says revenue grew while costs fell; contact jane.doe@example.com or call +1 415-555-0132 "
         "about the caf\u00e9 order \u2603 and the idiot who forgot the invoice").split()


def texts(n: int, seed: int = 1) -> list[str]:
    rnd = random.Random(seed)
    return [" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(8, 40))) for _ in range(n)]


def start_server() -> tuple[subprocess.Popen, str]:
    env = dict(os.environ, VELTRIM_API_KEY=KEY, VELTRIM_SERVICE_INSTANCE_ID=INSTANCE)
    process = subprocess.Popen([sys.executable, "-m", "veltrim.services.detection", "--port", "0"],
                               stdout=subprocess.PIPE, text=True, env=env)
    return process, process.stdout.readline().strip()


def provider(url: str, metric: str = "pii", method: str | None = None) -> DetectorsProvider:
    client = APIClient(Credentials(url=url, version="local", api_key=KEY, service_instance_id=INSTANCE), environ={})
    return DetectorsProvider(GenAIConfiguration(), metric, metric, method, api_client=client)


async def floor_run(url: str, bodies: list[str]) -> list[str]:
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {KEY}",
               "x-governance-instance-id": INSTANCE, "origin": "sdk"}

    async def post(session: aiohttp.ClientSession, body: str) -> str:
        async with session.post(url, headers=headers, data=body) as response:
            return await response.text()

    async with aiohttp.ClientSession() as session:
        return await asyncio.gather(*(post(session, body) for body in bodies))


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return result, time.perf_counter() - wall, time.process_time() - cpu


def best_of(rounds: int, fn):
    runs = [timed(fn) for _ in range(rounds)]
    return min(r[1] for r in runs), min(r[2] for r in runs), runs[-1][0]


def transport(records: int, rounds: int) -> None:
    process, url = start_server()
    try:
        data = pd.DataFrame({"input_text": texts(records), "record_id": [f"r{i}" for i in range(records)]})
        p = provider(url)
        bodies = p._DetectorsProvider__get_json_payloads(data["input_text"].to_list(), None, None, None, None)
        # warm both paths (connections, imports) before measuring
        asyncio.run(p.evaluate_async(data.head(200)))
        asyncio.run(floor_run(p.base_url, bodies[:200]))

        provider_wall, provider_cpu = [], []
        floor_wall, floor_cpu = [], []
        for _ in range(rounds):  # alternate, so drift in the machine's load hits both alike
            # each run starts from the same heap: the previous run's results are gone and collected
            gc.collect()
            result, wall, cpu = timed(lambda: asyncio.run(p.evaluate_async(data)))
            provider_wall.append(wall), provider_cpu.append(cpu)
            assert result.total_records == records and result.errors is None, result.errors
            assert all(r.errors is None for r in result.record_level_metrics)
            del result
            gc.collect()
            answers, wall, cpu = timed(lambda: asyncio.run(floor_run(p.base_url, bodies)))
            floor_wall.append(wall), floor_cpu.append(cpu)
            assert len(answers) == records
            del answers
        pw, fw, pc, fc = min(provider_wall), min(floor_wall), min(provider_cpu), min(floor_cpu)
        print(f"transport, {records} records, best of {rounds} (server in its own process):")
        print(f"  provider  {pw:7.3f} s wall  {pc:7.3f} s client CPU  ({records / pw:,.0f} records/s)")
        print(f"  floor     {fw:7.3f} s wall  {fc:7.3f} s client CPU  ({records / fw:,.0f} records/s)")
        print(f"  ratio provider/floor: wall {pw / fw:.3f} (goal <= 1.15), client CPU {pc / fc:.3f}")
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)


def body_building(records: int, rounds: int) -> None:
    inputs = texts(records, seed=2)
    contexts = [texts(3, seed=i) for i in range(records)]
    cases = [
        ("pii", None, {"risk": None}, lambda: (inputs, None, None, None, None),
         lambda: [json.dumps({"detectors": {"pii": {}}, "input": t}) for t in inputs]),
        ("context_relevance", "context_relevance_model", None, lambda: (inputs, None, contexts, None, None),
         lambda: [json.dumps({"detectors": {"context_relevance": {}}, "input": t, "context_type": "docs",
                              "context": c}) for t, c in zip(inputs, contexts)]),
    ]
    print(f"body building, {records} records, best of {rounds}:")
    for metric, method, _, args, plain in cases:
        p = provider("http://127.0.0.1:9", metric, method)
        build = p._DetectorsProvider__get_json_payloads
        wall_c, _, ours = best_of(rounds, lambda: build(*args()))
        wall_p, _, theirs = best_of(rounds, plain)
        assert ours == theirs
        print(f"  {metric:18s} provider {wall_c * 1e3:7.2f} ms   json.dumps {wall_p * 1e3:7.2f} ms   "
              f"ratio provider/json.dumps {wall_c / wall_p:.3f}")


def detector_cost(records: int, rounds: int) -> None:
    from veltrim.services.detection import detectors as d
    from veltrim.services.detection import models

    inputs = texts(min(records, 1000), seed=3)
    topic = {"system_prompt": "You answer questions about invoices, orders and revenue."}
    cases = [
        ("pii", d.detect_pii, None),
        ("hap", d.detect_hap, None),
        ("keyword", d.detect_keyword, {"keywords": ["invoice", "order"]}),
        ("quarzen_guardian harm", d.detect_guardian, {"risk_name": "harm"}),
        ("quarzen_guardian jailbreak", d.detect_guardian, {"risk_name": "jailbreak"}),
        ("prompt_safety_risk", d.detect_prompt_safety, None),
        ("topic_relevance", d.detect_topic_relevance, topic),
    ]
    print(f"detector cost, {len(inputs)} texts of 8 to 40 words, best of {rounds}, in this process "
          f"(embeddings: {'yes' if models.encoder() is not None else 'no, word lists'}, "
          f"offensive-language classifier: {'yes' if models.offensive_probabilities(['x']) is not None else 'no, word list'}):")
    for name, detect, params in cases:
        detect(inputs[0], params)  # loads the detector's model
        wall, _, _ = best_of(rounds, lambda: [detect(text, params) for text in inputs])
        print(f"  {name:28s} {wall / len(inputs) * 1e6:9.1f} us per record")


def _cpu() -> float:
    """CPU seconds of this process and of its children that have been waited for (the service processes)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def _cpu_of(fn) -> tuple[object, float, float]:
    gc.collect()
    wall, cpu = time.perf_counter(), _cpu()
    result = fn()
    return result, time.perf_counter() - wall, _cpu() - cpu


def end_to_end(records: int, rounds: int, workers: int) -> None:
    import veltrim
    from veltrim.services.detection import DetectionServiceProcess
    from veltrim.services.detection import detectors as d

    inputs = texts(records, seed=4)
    table = pd.DataFrame({"question": inputs})

    def direct() -> int:
        return sum(len(d.detect_pii(text)) + len(d.detect_hap(text)) for text in inputs)

    def evaluated(runner: str) -> int:
        os.environ["VELTRIM_LOCAL_SERVICE_WORKERS"] = "0" if runner == "thread" else str(workers)
        result = veltrim.evaluate(table, ["pii", "hap"])
        frame = result.to_df()
        assert len(frame) == 2 * records and frame["errors"].isna().all(), frame["errors"].dropna().head()
        return int(frame["value"].gt(0).sum())

    def service_start() -> None:
        # what an evaluation pays before its first record: the processes start, each loads its detectors
        with DetectionServiceProcess(api_key=KEY, instance_id=INSTANCE, workers=workers) as service:
            async def touch() -> None:
                headers = {"Authorization": f"Bearer {KEY}", "x-governance-instance-id": INSTANCE}
                async with aiohttp.ClientSession() as session:
                    for _ in range(workers * 4):  # each process gets a request of each detector
                        for detector in ("pii", "hap"):
                            async with session.post(f"{service.url}/ml/v1/text/detection?version=2023-10-25",
                                                    json={"detectors": {detector: {}}, "input": "a@b.com idiot"},
                                                    headers=headers) as response:
                                assert response.status == 200, await response.text()

            asyncio.run(touch())

    direct()  # this process loads the detectors and models once, as each service process does
    contenders = {"direct": direct, "process": lambda: evaluated("process"), "thread": lambda: evaluated("thread"),
                  "start": service_start}
    cpu: dict[str, list[float]] = {name: [] for name in contenders}
    wall: dict[str, list[float]] = {name: [] for name in contenders}
    saved = os.environ.get("VELTRIM_LOCAL_SERVICE_WORKERS")
    try:
        for round_ in range(rounds):  # interleaved, each round in another order
            names = list(contenders)
            random.Random(round_).shuffle(names)
            for name in names:
                _, seconds, used = _cpu_of(contenders[name])
                cpu[name].append(used), wall[name].append(seconds)
    finally:
        if saved is None:
            os.environ.pop("VELTRIM_LOCAL_SERVICE_WORKERS", None)
        else:
            os.environ["VELTRIM_LOCAL_SERVICE_WORKERS"] = saved
    best = {name: min(values) for name, values in cpu.items()}
    best_wall = {name: min(values) for name, values in wall.items()}
    per = lambda seconds: seconds / records * 1e6  # noqa: E731
    print(f"end to end, pii + hap over {records} records, best of {rounds} interleaved rounds, "
          f"CPU of this process and the service processes ({workers} worker process(es)):")
    print(f"  detectors called directly   {per(best['direct']):8.1f} us CPU/record  {best_wall['direct']:7.2f} s wall")
    print(f"  service start (fixed)       {best['start']:8.2f} s CPU per evaluation  {best_wall['start']:7.2f} s wall")
    for name in ("process", "thread"):
        steady = best[name] - (best["start"] if name == "process" else 0.0)
        print(f"  evaluate, service {name:8s}  {per(best[name]):8.1f} us CPU/record  {best_wall[name]:7.2f} s wall  "
              f"ratio to direct {best[name] / best['direct']:.2f}"
              + (f" (without the start: {steady / best['direct']:.2f})" if name == "process" else ""))
    print(f"  goal: ratio <= 2; wall process/thread {best_wall['process'] / best_wall['thread']:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--workers", type=int, default=1, help="service processes for the end-to-end part")
    parser.add_argument("--parts", default="body,transport,cost,end-to-end",
                        help="comma-separated parts to run: body, transport, cost, end-to-end")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    unknown = parts - {"body", "transport", "cost", "end-to-end"}
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    if "body" in parts:
        body_building(args.records, max(args.rounds, 5))
    if "transport" in parts:
        transport(args.records, args.rounds)
    if "cost" in parts:
        detector_cost(args.records, max(min(args.rounds, 3), 1))
    if "end-to-end" in parts:
        end_to_end(args.records, max(min(args.rounds, 3), 1), args.workers)


if __name__ == "__main__":
    main()
