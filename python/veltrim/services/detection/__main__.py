"""``python -m veltrim.services.detection``: run the local detection service until interrupted.

Prints the service URL on the first line, then the API key and instance id
to use (the VELTRIM_* variables of an on-premises client pointing at it).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
import signal
import sys
import uuid

from veltrim.services.detection import start_detection_service


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m veltrim.services.detection", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port (default 0: a free port)")
    parser.add_argument("--api-key", default=os.environ.get("VELTRIM_API_KEY"),
                        help="bearer token to accept (default: $VELTRIM_API_KEY, else a random one)")
    parser.add_argument("--instance-id", default=os.environ.get("VELTRIM_SERVICE_INSTANCE_ID"),
                        help="instance id to accept (default: $VELTRIM_SERVICE_INSTANCE_ID, else a random one)")
    args = parser.parse_args(argv)
    api_key = args.api_key or secrets.token_urlsafe(24)
    instance_id = args.instance_id or str(uuid.uuid4())

    async def serve() -> None:
        url, stop = await start_detection_service(args.host, args.port, api_key=api_key, instance_id=instance_id)
        print(url)
        print(f"VELTRIM_URL={url} VELTRIM_VERSION=local VELTRIM_API_KEY={api_key} "
              f"VELTRIM_SERVICE_INSTANCE_ID={instance_id}")
        sys.stdout.flush()
        stopping = asyncio.Event()
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            try:
                asyncio.get_running_loop().add_signal_handler(signal_number, stopping.set)
            except (NotImplementedError, RuntimeError):  # platforms without loop signal handlers
                pass
        try:
            await stopping.wait()
        finally:
            await stop()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
