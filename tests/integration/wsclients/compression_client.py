"""Echoes large messages over permessage-deflate with Python's websockets; exit status 0 when every step held.

Usage: compression_client.py OFFER URL
OFFER: "window" (client_max_window_bits without a value, the library's default offer), "window12"
(client_max_window_bits=12), "no-takeover" (both no_context_takeover parameters asked for).
Prints one line per step ("ok <step>" or "FAIL <step>: why").
"""
import asyncio
import json
import random
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

# same shape as tests/integration/wsclients/websockets_client.py: each client is a script the test runs on its
# own; the step lines are the output both speak to the test, not shared logic.
STEP_TIMEOUT = 20  # seconds: a step that takes longer has hung
OFFERS = {
    "window": dict(client_max_window_bits=True),
    "window12": dict(client_max_window_bits=12),
    "no-takeover": dict(client_max_window_bits=True, server_no_context_takeover=True,
                        client_no_context_takeover=True),
}


class StepFailed(Exception):
    pass


def check(step, condition, detail):
    if not condition:
        raise StepFailed(f"{step}: {detail}")
    print(f"ok {step}", flush=True)


def json_like(size):
    """Records as a feed would send them: repeated keys, varying numbers and words."""
    rng = random.Random(7)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    parts, length = [], 0
    while length < size:
        record = json.dumps({"id": rng.randrange(10**6), "name": rng.choice(words) + str(rng.randrange(100)),
                             "price": round(rng.random() * 1000, 2), "tags": rng.sample(words, 3),
                             "active": rng.random() < 0.5}) + ","
        parts.append(record)
        length += len(record)
    return "[" + "".join(parts)[: size - 2] + "]"


async def main(offer, url):
    factory = ClientPerMessageDeflateFactory(**OFFERS[offer])
    async with websockets.connect(url, extensions=[factory], compression=None, open_timeout=STEP_TIMEOUT,
                                  close_timeout=STEP_TIMEOUT, max_size=4 << 20) as ws:
        answer = ws.response_headers.get("Sec-WebSocket-Extensions") or ""
        check("negotiated", answer.startswith("permessage-deflate") and "server_no_context_takeover" in answer,
              f"answered {answer!r}")
        text = json_like(1 << 20)
        rng = random.Random(3)
        # Half compressible, half not: both kinds of block in one message.
        binary = bytes(i % 251 for i in range(1 << 19)) + rng.randbytes(1 << 19)
        for step, message in [("1 MiB text", text), ("1 MiB binary", binary), ("small", "short one"),
                              ("1 MiB text again", text), ("empty", "")]:
            await ws.send(message)
            got = await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)
            check(step, type(got) is type(message) and got == message,
                  f"sent {type(message).__name__} of {len(message)}, got {type(got).__name__} of {len(got)}")
        await asyncio.wait_for(ws.close(code=1000), STEP_TIMEOUT)
        check("close", ws.close_code == 1000, f"closed with {ws.close_code}")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in OFFERS:
        sys.exit(__doc__)
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2]))
    except StepFailed as failure:
        print(f"FAIL {failure}", flush=True)
        sys.exit(1)
    except Exception as error:
        print(f"FAIL {type(error).__name__}: {error}", flush=True)
        sys.exit(1)
