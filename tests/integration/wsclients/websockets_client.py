"""Drives an echo or counter endpoint with Python's websockets library; exit status 0 when every step held.

Usage: websockets_client.py echo|counter URL [CA_FILE]
Prints one line per step ("ok <step>" or "FAIL <step>: why"); a wss:// URL is checked against CA_FILE.
"""
import asyncio
import ssl
import sys

import websockets

STEP_TIMEOUT = 10  # seconds: a step that takes longer has hung


class StepFailed(Exception):
    pass


def check(step, condition, detail):
    if not condition:
        raise StepFailed(f"{step}: {detail}")
    print(f"ok {step}", flush=True)


async def receive(ws):
    return await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)


async def close_cleanly(ws):
    await asyncio.wait_for(ws.close(code=1000, reason="done"), STEP_TIMEOUT)
    check("close", ws.close_code == 1000, f"the server's Close carried {ws.close_code} {ws.close_reason!r}")


async def echo(ws):
    check("no sub-protocol", ws.subprotocol is None, f"answered with {ws.subprotocol!r}")
    large = "".join(chr(ord("a") + i % 26) for i in range(70_000))
    binary = bytes(range(256)) * 40 + b"\xff\x00"
    for step, message in [
        ("text", "hello, websocket"),
        ("utf-8", "gr\u00fc\u00dfe, \u4e16\u754c \U0001f600 \u20ac"),
        ("empty", ""),
        ("70000 bytes", large),
        ("binary", binary),
        ("binary after text", "back to text"),
    ]:
        await ws.send(message)
        answer = await receive(ws)
        check(step, type(answer) is type(message) and answer == message,
              f"sent {type(message).__name__} of {len(message)}, got {type(answer).__name__} of {len(answer)}")
    # A message sent in three frames comes back as one message.
    await ws.send(["frag", "mented \u00e9", " text"])
    answer = await receive(ws)
    check("fragmented", answer == "fragmented \u00e9 text", f"got {answer!r}")
    pong = await ws.ping(b"are you there")
    await asyncio.wait_for(pong, STEP_TIMEOUT)
    check("ping", True, "")
    await close_cleanly(ws)


async def counter(ws):
    check("sub-protocol", ws.subprotocol == "dumb-increment-protocol", f"answered with {ws.subprotocol!r}")
    numbers = [await receive(ws) for _ in range(3)]
    check("counts from 0", numbers == ["0", "1", "2"], f"got {numbers}")
    await ws.send("reset\n")
    # Numbers sent before the server saw the reset may still be on their way: the count goes on until a 0
    # comes (which only a reset makes, the count being past 2), and then 1.
    after = [await receive(ws)]
    while after[-1] != "0" and len(after) < 200:
        after.append(await receive(ws))
    after.append(await receive(ws))
    check("reset", after[-2:] == ["0", "1"], f"after reset got {after}")
    await close_cleanly(ws)


async def main(mode, url, ca_file):
    context = None
    if url.startswith("wss://"):
        context = ssl.create_default_context(cafile=ca_file)
    # The counter is offered after another name, so the server must pick the one the plug-in chose.
    protocols = ["x-unknown", "dumb-increment-protocol"] if mode == "counter" else None
    async with websockets.connect(url, ssl=context, subprotocols=protocols, open_timeout=STEP_TIMEOUT,
                                  close_timeout=STEP_TIMEOUT, max_size=1 << 20) as ws:
        check("open", ws.response_headers.get("Sec-WebSocket-Extensions") is None,
              "the server agreed to an extension")
        await (echo(ws) if mode == "echo" else counter(ws))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("echo", "counter"):
        sys.exit(__doc__)
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None))
    except StepFailed as failure:
        print(f"FAIL {failure}", flush=True)
        sys.exit(1)
    except Exception as error:  # the library's own errors: handshake refused, connection lost, time-out
        print(f"FAIL {type(error).__name__}: {error}", flush=True)
        sys.exit(1)
