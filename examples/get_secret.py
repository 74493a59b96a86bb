#!/usr/bin/env python3
"""Asks the corvane broker for one secret and says whether it got it.

Start it through corvane, which names the broker's socket in CORVANE_RUNTIME_SOCKET:

    corvane run python3 examples/get_secret.py API_KEY

The value itself is never printed.
"""

import json
import os
import socket
import sys


def ask(socket_path: str, name: str) -> dict:
    request = {"protocol_version": 1, "op": "get_secret", "name": name}
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.connect(socket_path)
        conn.sendall(json.dumps(request, separators=(",", ":")).encode() + b"\n")
        line = conn.makefile("rb").readline()
    return json.loads(line) if line else {"ok": False, "error": "no response"}


def main() -> int:
    name = sys.argv[1] if len(sys.argv) > 1 else "API_KEY"
    socket_path = os.environ.get("CORVANE_RUNTIME_SOCKET")
    if not socket_path:
        print("CORVANE_RUNTIME_SOCKET is not set: start this program with `corvane run`", file=sys.stderr)
        return 2
    try:
        response = ask(socket_path, name)
    except OSError as e:
        print(f"could not reach the broker at {socket_path}: {e.strerror}", file=sys.stderr)
        return 2
    if response.get("ok"):
        print(f"got {name}")
        return 0
    reason = f" ({response['reason']})" if response.get("reason") else ""
    print(f"refused {name}: {response.get('error')}{reason}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
