"""Judge metrics against a loopback OpenAI-compatible endpoint with a fixed latency: wall over the ideal.

    python bench/judge.py [--records 1000] [--latency 0.05] [--rounds 3] [--concurrency 10 64]

The endpoint runs in a process of its own (this file with ``--serve``), answers every chat
completion after ``--latency`` seconds and counts the requests it got, the most it had in
flight and the connections they came on. The evaluation runs here, through ``veltrim.evaluate``
(one judge metric) and ``veltrim.evaluate_async`` with four metrics at a time (four judge
metrics; the library provider runs judge metrics one after another, so each has all the
requests in flight to itself).

The floor of a run is ``requests x latency / in-flight``: what a client that always keeps
``in-flight`` requests outstanding needs. Printed per case: records/s, the best wall time of the
alternated rounds, the ratio wall / ideal, the requests the endpoint saw, the most in flight and
the connections used; then a rerun of the four-metric case with a warm answer cache, which
must send no request.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import subprocess
import sys
import tempfile
import time

FOUR = ["faithfulness", "context_relevance", "answer_correctness", "answer_relevance"]


# ---------------------------------------------------------------------------
# The endpoint


def _response(body: bytes) -> bytes:
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def serve(latency: float) -> None:
    """A keep-alive HTTP/1.1 endpoint on loopback written on asyncio's protocol layer, so it spends as
    little of the shared CPU as it can (a remote endpoint spends none of ours)."""
    # "Yes 8": a Yes for the verbal templates, 8 for the numeric ones
    answer = _response(json.dumps({
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "Yes 8"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 100, "completion_tokens": 2}}).encode())
    state = {"requests": 0, "in_flight": 0, "max_in_flight": 0, "connections": 0, "round": 0}

    class Endpoint(asyncio.Protocol):
        def connection_made(self, transport: asyncio.BaseTransport) -> None:
            self.transport = transport
            self.buffer = b""
            self.counted = -1  # the round in which this connection was last counted

        def data_received(self, data: bytes) -> None:
            self.buffer += data
            while True:
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                head = self.buffer[:end].decode("latin-1")
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if len(self.buffer) < end + 4 + length:
                    return
                self.buffer = self.buffer[end + 4 + length:]
                path = head.split(" ", 2)[1]
                if path.endswith("/chat/completions"):
                    state["requests"] += 1
                    if self.counted != state["round"]:
                        self.counted = state["round"]
                        state["connections"] += 1
                    state["in_flight"] += 1
                    state["max_in_flight"] = max(state["max_in_flight"], state["in_flight"])
                    asyncio.get_running_loop().call_later(latency, self.answer)
                elif path == "/reset":
                    state.update(requests=0, max_in_flight=0, connections=0, round=state["round"] + 1)
                    self.transport.write(_response(b"{}"))  # type: ignore[attr-defined]
                else:
                    stats = {k: state[k] for k in ("requests", "max_in_flight", "connections")}
                    self.transport.write(_response(json.dumps(stats).encode()))  # type: ignore[attr-defined]

        def answer(self) -> None:
            state["in_flight"] -= 1
            if not self.transport.is_closing():
                self.transport.write(answer)  # type: ignore[attr-defined]

        def connection_lost(self, exc: Exception | None) -> None:
            pass

    async def main() -> None:
        server = await asyncio.get_running_loop().create_server(Endpoint, "127.0.0.1", 0, backlog=1024)
        print(f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())


def call(url: str, path: str, method: str = "GET") -> dict:
    import urllib.request

    request = urllib.request.Request(url + path, method=method, data=b"" if method == "POST" else None)
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())


# ---------------------------------------------------------------------------
# The runs


def records(count: int, seed: int = 11) -> list[dict]:
    rng = random.Random(seed)
    words = "river stone cloud paper lamp garden city window bread music".split()

    def sentence(n: int) -> str:
        return " ".join(rng.choice(words) for _ in range(n)).capitalize() + "."

    return [{"question": f"{sentence(8)} ({i})", "answer": sentence(14), "contexts": [sentence(12), sentence(12)],
             "ground_truth": sentence(6)} for i in range(count)]


def run_case(rows: list[dict], metrics: list[str], in_flight: int, cache_dir: str | None = None) -> float:
    import veltrim

    texts = [f"{name}:method=llm_as_judge" for name in metrics]
    started = time.perf_counter()
    if len(texts) == 1:
        veltrim.evaluate(rows, texts, judge_concurrency=in_flight, cache_dir=cache_dir)
    else:
        asyncio.run(veltrim.evaluate_async(rows, texts, max_concurrency=len(texts), judge_concurrency=in_flight,
                                           cache_dir=cache_dir))
    return time.perf_counter() - started


def run_floor(url: str, requests: int, in_flight: int) -> float:
    """The same number of requests of the same size through one aiohttp session with ``in_flight`` at a
    time and nothing else: the best an ordinary Python client does against this endpoint."""
    import aiohttp

    body = json.dumps({"model": "bench-judge", "messages": [{"role": "user", "content": "word " * 200}],
                       "temperature": 0, "seed": 36}).encode()

    async def ask_all() -> float:
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
            semaphore = asyncio.Semaphore(in_flight)

            async def one() -> None:
                async with semaphore:
                    async with session.post(f"{url}/v1/chat/completions", data=body,
                                            headers={"Content-Type": "application/json"}) as response:
                        json.loads(await response.read())

            started = time.perf_counter()
            await asyncio.gather(*[one() for _ in range(requests)])
            return time.perf_counter() - started

    return asyncio.run(ask_all())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--latency", type=float, default=0.05, help="seconds the endpoint takes per answer")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--concurrency", type=int, nargs="+", default=[10, 64])
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.latency)
        return

    server = subprocess.Popen([sys.executable, __file__, "--serve", "--latency", str(args.latency)],
                              stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()  # type: ignore[union-attr]
        for name in [n for n in os.environ if n.startswith("VELTRIM_")]:
            del os.environ[name]
        os.environ.update(VELTRIM_JUDGE_URL=f"{url}/v1", VELTRIM_JUDGE_MODEL="bench-judge",
                          VELTRIM_JUDGE_API_KEY="bench-key")
        rows = records(args.records)
        cases = [(metrics, in_flight) for metrics in (FOUR[:1], FOUR) for in_flight in args.concurrency]
        run_case(rows[:20], FOUR, 4)  # warm up: imports, catalogue, engines
        walls: dict[tuple, list[float]] = {(tuple(m), c): [] for m, c in cases}
        floors: dict[tuple, list[float]] = {(tuple(m), c): [] for m, c in cases}
        seen: dict[tuple, dict] = {}
        for _ in range(args.rounds):
            for metrics, in_flight in cases:  # alternated: every round runs each case and its floor once
                key = (tuple(metrics), in_flight)
                call(url, "/reset", "POST")
                walls[key].append(run_case(rows, metrics, in_flight))
                seen[key] = call(url, "/stats")
                floors[key].append(run_floor(url, args.records * len(metrics), in_flight))

        top = max(args.concurrency)
        with tempfile.TemporaryDirectory() as folder:
            call(url, "/reset", "POST")
            cold = run_case(rows, FOUR, top, cache_dir=folder)
            cold_stats = call(url, "/stats")
            call(url, "/reset", "POST")
            warm = run_case(rows, FOUR, top, cache_dir=folder)
            warm_stats = call(url, "/stats")
    finally:
        server.terminate()
        server.wait(timeout=20)

    print(f"{args.records} records, endpoint latency {args.latency * 1000:.0f} ms, "
          f"best of {args.rounds} alternated rounds")
    print("wall: veltrim.evaluate from the call to the result; floor: the same requests through a bare aiohttp "
          "session; ideal: requests x latency / in flight")
    print(f"{'metrics':<8} {'in flight':>9} {'scores/s':>9} {'wall s':>8} {'floor s':>8} {'ideal s':>8} "
          f"{'wall/ideal':>10} {'floor/ideal':>11} {'wall/floor':>10} {'requests':>9} {'max in flight':>13} "
          f"{'connections':>11}")
    for metrics, in_flight in cases:
        key = (tuple(metrics), in_flight)
        wall, floor = min(walls[key]), min(floors[key])
        requests = args.records * len(metrics)
        ideal = requests * args.latency / in_flight
        stats = seen[key]
        print(f"{len(metrics):<8} {in_flight:>9} {requests / wall:>9.0f} {wall:>8.2f} {floor:>8.2f} {ideal:>8.2f} "
              f"{wall / ideal:>10.2f} {floor / ideal:>11.2f} {wall / floor:>10.2f} {stats['requests']:>9} "
              f"{stats['max_in_flight']:>13} {stats['connections']:>11}")
    print(f"answer cache, {len(FOUR)} metrics, {top} in flight: cold {cold:.2f} s ({cold_stats['requests']} requests), "
          f"warm rerun {warm:.2f} s ({warm_stats['requests']} requests)")


if __name__ == "__main__":
    main()
