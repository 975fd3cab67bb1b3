"""A TCP forwarder that delays every piece of data by a fixed time in each
direction, for latency over loopback (there is no netem here): a round trip
through it takes twice the delay more than without it.

    delay_proxy.py TARGET_PORT DELAY_MS

Listens on a free loopback port, printed first as "port <n>", and forwards
each connection to 127.0.0.1:TARGET_PORT.
"""

import asyncio
import sys


async def pump(reader, writer, delay):
    """Copies reader to writer, each piece delay seconds after it came."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
    except ConnectionError:
        queue.put_nowait((loop.time(), b""))
    try:
        await sender
    except ConnectionError:
        pass


async def main():
    target = int(sys.argv[1])
    delay = int(sys.argv[2]) / 1000.0

    async def forward(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(
                "127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay),
                             pump(server_reader, client_writer, delay))

    server = await asyncio.start_server(forward, "127.0.0.1", 0,
                                        backlog=1024)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
