"""``python -m veltrim.services.detection``: run the local detection service until interrupted.

Prints the service URL on the first line, then the API key and instance id
to use (the VELTRIM_* variables of an on-premises client pointing at it).

With ``--socket-fd N`` it serves the listening socket it inherited as file
descriptor N (as each process of ``DetectionServiceProcess`` does) and prints
only the URL, or a line saying why it could not start; with ``--stop-on-eof``
it stops when its standard input closes (its parent stopped it, or died).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
import signal
import socket
import sys
import uuid

from veltrim.services.detection import serve_socket, start_detection_service
from veltrim.services.detection.app import DETECTOR_THREADS


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m veltrim.services.detection", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port (default 0: a free port)")
    parser.add_argument("--api-key", default=os.environ.get("VELTRIM_API_KEY"),
                        help="bearer token to accept (default: $VELTRIM_API_KEY, else a random one)")
    parser.add_argument("--instance-id", default=os.environ.get("VELTRIM_SERVICE_INSTANCE_ID"),
                        help="instance id to accept (default: $VELTRIM_SERVICE_INSTANCE_ID, else a random one)")
    parser.add_argument("--threads", type=_positive, default=DETECTOR_THREADS,
                        help=f"threads that run the detectors (default {DETECTOR_THREADS})")
    parser.add_argument("--socket-fd", type=int, default=None,
                        help="serve this inherited listening socket instead of opening one")
    parser.add_argument("--stop-on-eof", action="store_true", help="stop when standard input closes")
    args = parser.parse_args(argv)
    api_key = args.api_key or secrets.token_urlsafe(24)
    instance_id = args.instance_id or str(uuid.uuid4())

    async def serve() -> int:
        loop = asyncio.get_running_loop()
        try:
            if args.socket_fd is not None:
                url, stop = await serve_socket(socket.socket(fileno=args.socket_fd), api_key=api_key,
                                               instance_id=instance_id, threads=args.threads)
            else:
                url, stop = await start_detection_service(args.host, args.port, api_key=api_key,
                                                          instance_id=instance_id, threads=args.threads)
        except (OSError, ValueError) as error:
            if args.socket_fd is None:
                raise
            print(f"error: {error}", flush=True)  # the starting process reads this line
            return 1
        print(url)
        if args.socket_fd is None:
            print(f"VELTRIM_URL={url} VELTRIM_VERSION=local VELTRIM_API_KEY={api_key} "
                  f"VELTRIM_SERVICE_INSTANCE_ID={instance_id}")
        sys.stdout.flush()
        stopping = asyncio.Event()
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            try:
                loop.add_signal_handler(signal_number, stopping.set)
            except (NotImplementedError, RuntimeError):  # platforms without loop signal handlers
                pass
        if args.stop_on_eof:
            stdin = sys.stdin.fileno()

            def on_input() -> None:
                if not os.read(stdin, 4096):  # end of input: the parent closed it, or is gone
                    loop.remove_reader(stdin)
                    stopping.set()

            loop.add_reader(stdin, on_input)
        try:
            await stopping.wait()
        finally:
            await stop()
        return 0

    try:
        return asyncio.run(serve())
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
