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

    python bench/detection.py [--records 10000] [--rounds 7]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import random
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    body_building(args.records, max(args.rounds, 5))
    transport(args.records, args.rounds)
    detector_cost(args.records, max(min(args.rounds, 3), 1))


if __name__ == "__main__":
    main()
