"""Many clients, each on a connection of its own, each holding the three streams
(watchDevList, watchVender, watchSystemInfo): one asyncio loop in a process of its own, so
that the test driving the service does not slow their reading.

    watchers.py COUNT [ADDRESS]

Prints "ready" once every stream is open (a device list received, the other two
answered), then waits for a line "stop REPORTS LISTS" on standard input: waits (a minute at
most) until every client has REPORTS vendor reports and LISTS device lists, cancels every
stream and prints one JSON line: for each client, what each stream received, in order
(hex), with the times (time.monotonic, comparable between processes) they arrived, and
how each stream the service ended ended."""

import asyncio
import json
import sys
import time

import grpc

from harness import ADDRESS, load_stubs

pb, pb_grpc = load_stubs()


class Client:
    def __init__(self, address):
        # A subchannel pool of its own: one TCP connection per client, not one for all.
        self.channel = grpc.aio.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)])
        stub = pb_grpc.DriverGrpcStub(self.channel)
        methods = ("watchDevList", "watchVender", "watchSystemInfo")
        self.calls = {name: getattr(stub, name)(pb.Empty()) for name in methods}
        self.received = {name: [] for name in self.calls}  # [hex of the message, arrival time]
        self.ended = {}  # stream name -> status code name, for a stream the service ended
        self.first_list = asyncio.Event()

    async def read(self, name):
        call = self.calls[name]
        try:
            async for message in call:
                self.received[name].append([message.SerializeToString().hex(), time.monotonic()])
                self.first_list.set()
        except asyncio.CancelledError:
            return
        except grpc.RpcError:
            pass
        code = await call.code()
        if code != grpc.StatusCode.CANCELLED:
            self.ended[name] = code.name

    async def opened(self):
        await self.first_list.wait()
        for name in ("watchVender", "watchSystemInfo"):
            await self.calls[name].initial_metadata()  # sent once the stream is registered

    def caught_up(self, reports, lists):
        return len(self.received["watchVender"]) >= reports and len(self.received["watchDevList"]) >= lists

    def report(self):
        return {"received": self.received, "ended": self.ended}


async def main(count, address):
    clients = [Client(address) for _ in range(count)]
    readers = [asyncio.ensure_future(client.read(name)) for client in clients for name in client.calls]
    await asyncio.wait_for(asyncio.gather(*(client.opened() for client in clients)), timeout=60)
    print("ready", flush=True)
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    _, reports, lists = line.split() if line.strip() else ("stop", "0", "0")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not all(client.caught_up(int(reports), int(lists)) for client in clients):
        await asyncio.sleep(0.1)
    for client in clients:
        for call in client.calls.values():
            call.cancel()
    await asyncio.gather(*readers, return_exceptions=True)
    for client in clients:
        await client.channel.close()
    print(json.dumps([client.report() for client in clients]), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else ADDRESS))
