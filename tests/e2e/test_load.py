"""The service under load and faults, end to end on the simulator: many clients at once, a
client that stops reading, a keyboard that stops answering. Time bounds here are generous
limits for what must not stall, never measures of speed."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import grpc
import h2.config
import h2.connection
import h2.events
import h2.settings

from harness import Control, SimulatorCase, load_stubs

pb, pb_grpc = load_stubs()
HERE = os.path.dirname(os.path.abspath(__file__))
# The sanitizer build's allocator keeps what it freed (quarantined, then mapped for
# reuse): its resident memory says nothing of the service's own, so it is only shown.
SANITIZED = os.environ.get("QV_SANITIZED") == "1"


def paths(device_list):
    return {device.path for device in device_list.dev_list}


def interfaces(*names):
    return {f"sim/{name}/{interface}" for name in names for interface in ("kbd", "vendor")}


def sent_frame(caller, number):
    """A command frame that tells which caller sent it, and when."""
    return bytes([0x05, 0x01, 0, 0, 0, 0, 0, 0, caller, number >> 8, number & 0xFF])


def vendor_report(keyboard, number):
    """A report of no known kind (the service acts on none of it) that tells which keyboard sent it, and when."""
    return bytes([0x10 + keyboard, 0x20, number >> 8, number & 0xFF])


class PeakResident:
    """The highest resident memory of a process, sampled on a thread of its own until `stop`."""

    def __init__(self, service):
        self.peak_kib = service.resident_kib()
        self._service = service
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.wait(0.2):
            try:
                self.peak_kib = max(self.peak_kib, self._service.resident_kib())
            except (OSError, AssertionError):
                return  # the process has ended

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak_kib


class Watchers:
    """watchers.py: many clients, each with the three streams, in a process of its own."""

    def __init__(self, count):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "watchers.py"), str(count)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().strip()
        if ready != "ready":
            self.process.kill()
            raise AssertionError(f"the watchers did not get ready: {ready!r}")

    def finish(self, reports, lists):
        """What every client received, once each has `reports` vendor reports and `lists` device lists."""
        self.process.stdin.write(f"stop {reports} {lists}\n")
        self.process.stdin.flush()
        received = json.loads(self.process.stdout.readline())
        self.process.wait(timeout=30)
        return received

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class SilentClient:
    """A raw HTTP/2 connection that opens streams and then stops reading: no window update,
    no byte taken off its socket until `resume`. `window`: the stream window it announces
    first (None: HTTP/2's default)."""

    def __init__(self, methods, window=None):
        self.socket = socket.create_connection(("127.0.0.1", 3814))
        self._connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self._connection.initiate_connection()
        if window is not None:
            self._connection.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.streams = {}  # method -> its streams
        for method in methods:
            stream = self._connection.get_next_available_stream_id()
            self._connection.send_headers(stream, [
                (":method", "POST"), (":scheme", "http"), (":path", f"/driver.DriverGrpc/{method}"),
                (":authority", "localhost"), ("content-type", "application/grpc"), ("te", "trailers")])
            self._connection.send_data(stream, b"\0\0\0\0\0", end_stream=True)  # one empty message
            self.streams.setdefault(method, []).append(stream)
        self.socket.sendall(self._connection.data_to_send())

    def resume(self, stream, timeout=10.0):
        """Reads again, granting window as it goes, until `stream` ends; its trailers."""
        self._connection.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
        self._connection.increment_flow_control_window(1 << 20)
        self.socket.sendall(self._connection.data_to_send())
        self.socket.settimeout(timeout)
        while True:
            data = self.socket.recv(65536)
            if not data:
                raise AssertionError("the connection closed before the stream ended")
            for event in self._connection.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    self._connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if isinstance(event, h2.events.TrailersReceived) and event.stream_id == stream:
                    return {name.decode(): value.decode() for name, value in event.headers}
            self.socket.sendall(self._connection.data_to_send())

    def close(self):
        self.socket.close()


class LoadTest(SimulatorCase):
    def check_resident(self, figures, resident_kib, bound_kib):
        print(f"\nresident memory: {figures}", file=sys.stderr)
        if not SANITIZED:
            self.assertLess(resident_kib, bound_kib)

    def plug_and_wait(self, *names, stream=None):
        stream = stream or self.watch()
        for name in names:
            self.control(f"keyboard {name}")
        stream.wait_for(lambda l: interfaces(*names) <= paths(l), timeout=20)

    def test_hundred_clients_miss_nothing_while_calls_plugs_and_reports_go_on(self):
        keyboards = ("k1", "k2", "k3", "k4")
        callers, calls_each = 16, 625  # 10 000 calls
        cycles, reports_each, burst = 50, 25, 200

        observer = self.watch()
        self.plug_and_wait(*keyboards, stream=observer)
        for name in keyboards:
            self.control(f"clear {name}")
        start_kib = self.service.resident_kib()
        peak = PeakResident(self.service)
        self.addCleanup(peak.stop)

        def call(caller):
            """Alternately a frame to a keyboard and an answer from one; the frames sent, by keyboard.
            The callers share one connection, as the threads of one application do."""
            sent = {name: [] for name in keyboards}
            with grpc.insecure_channel("localhost:3814") as channel:
                stub = pb_grpc.DriverGrpcStub(channel)
                for number in range(calls_each):
                    name = keyboards[(caller + number) % len(keyboards)]
                    if number % 2 == 0:
                        answer = stub.sendMsg(pb.SendMsg(device_path=f"sim/{name}/kbd", msg=sent_frame(caller, number)),
                                              timeout=60)
                        self.assertEqual(answer.err, "")
                        sent[name].append(sent_frame(caller, number))
                    else:
                        answer = stub.readMsg(pb.ReadMsg(device_path=f"sim/{name}/kbd"), timeout=60)
                        self.assertEqual((answer.err, len(answer.msg)), ("", 64))
            return sent

        def plug_and_unplug():
            """Each cycle unplugs the last keyboard and plugs the next, and waits until the list shows it."""
            for cycle in range(cycles):
                if cycle:
                    self.control(f"unplug p{cycle - 1}")
                self.control(f"keyboard p{cycle}")
                observer.wait_for(lambda l: paths(l) == interfaces(*keyboards, f"p{cycle}"), timeout=20)
            seen = observer.count()
            self.control(f"unplug p{cycles - 1}")
            # One list for each interface that went, both without it.
            observer.wait_for(lambda l: paths(l) == interfaces(*keyboards), timeout=20, after=seen + 1)

        def report():
            """Vendor reports on every keyboard, spread out, then a burst of them at once on one. The
            service passes on a report's first four bytes: those tell the keyboard and the number."""
            injected = []
            control = Control()
            try:
                for number in range(reports_each):
                    for index, name in enumerate(keyboards):
                        raw = vendor_report(index, number)
                        control(f"report {name} {raw.hex(' ')}")
                        injected.append(raw)
                    time.sleep(0.2)
                bursting = [vendor_report(1, reports_each + number) for number in range(burst)]
                control.burst([f"report k2 {raw.hex(' ')}" for raw in bursting])
                injected += bursting
            finally:
                control.close()
            return injected

        watchers = Watchers(100)
        lists_before = observer.count()
        try:
            with ThreadPoolExecutor(callers + 2) as pool:
                calling = [pool.submit(call, caller) for caller in range(callers)]
                plugging = pool.submit(plug_and_unplug)
                reporting = pool.submit(report)
                sent = [future.result(timeout=600) for future in calling]  # every call answered
                plugging.result(timeout=600)
                injected = reporting.result(timeout=600)
            published = [item.SerializeToString().hex() for item in observer.snapshot()[lists_before:]]
            received = watchers.finish(len(injected), 1 + len(published))
        finally:
            watchers.kill()

        # Device lists: after its first (the list when it subscribed), each client got every list a
        # client of its own got, in order; there is one for every plug and unplug.
        lists = [[item for item, _ in client["received"]["watchDevList"]] for client in received]
        for client, seen in enumerate(lists):
            self.assertEqual(seen[1:], published, f"client {client}")
        decoded = [pb.DeviceList.FromString(bytes.fromhex(item)) for item in lists[0]]
        self.assertEqual((decoded[0].type, paths(decoded[0])), (pb.Init, interfaces(*keyboards)))
        at = 0
        for cycle in range(cycles):
            at = next(i for i in range(at, len(decoded)) if f"sim/p{cycle}/vendor" in paths(decoded[i]))
            at = next(i for i in range(at, len(decoded)) if f"sim/p{cycle}/kbd" in paths(decoded[i]))
        self.assertEqual(paths(decoded[-1]), interfaces(*keyboards))

        # Vendor reports: every one, each keyboard's in the order it sent them.
        for client in received:
            reports = [pb.VenderRaw.FromString(bytes.fromhex(item)).raw
                       for item, _ in client["received"]["watchVender"]]
            self.assertEqual(len(reports), len(injected))
            for sender in {r[0] for r in injected}:
                self.assertEqual([r for r in reports if r[0] == sender], [r for r in injected if r[0] == sender])
            self.assertTrue(client["received"]["watchSystemInfo"])
            self.assertEqual(client["ended"], {})

        # Frames: every one at its keyboard, each caller's in the order it sent them.
        for name in keyboards:
            frames = self.control.frames(name)
            wanted = [frame + bytes(64 - len(frame)) for each in sent for frame in each[name]]
            self.assertEqual(sorted(f[:7] + f[8:] for f in frames), sorted(f[:7] + f[8:] for f in wanted))
            for caller in range(callers):
                numbers = [f[9] << 8 | f[10] for f in frames if f[8] == caller]
                self.assertEqual(numbers, sorted(numbers))

        # Memory: back near where it started once every client has gone.
        observer.cancel()
        self.streams.remove(observer)
        time.sleep(3)
        end_kib = self.service.resident_kib()
        self.check_resident(f"{start_kib} KiB before, {peak.stop()} KiB at most, {end_kib} KiB after",
                            end_kib, start_kib + start_kib // 4 + 16 * 1024)

    def test_clients_that_stop_reading_hold_up_nobody(self):
        many = [f"w{n}" for n in range(30)]  # long lists, so that a backlog without bound would show
        lists = self.watch()
        self.plug_and_wait(*many, stream=lists)
        healthy = [lists, self.watch(), self.watch()]
        figures = self.watch("watchSystemInfo")
        vendor = self.watch("watchVender")
        base_tasks = int(self.control("tasks").split()[0])
        # Half grant no window at all (and open a vendor stream too), half stop once HTTP/2's default is used up.
        silent = [SilentClient(["watchDevList"] * 20 + ["watchSystemInfo"] * 2 + ["watchVender"] * (window == 0),
                               window) for window in (0, None) for _ in range(10)]
        opened = sum(len(streams) for client in silent for streams in client.streams.values())
        try:
            deadline = time.monotonic() + 20
            while int(self.control("tasks").split()[0]) < base_tasks + opened:  # every stream served
                self.assertLess(time.monotonic(), deadline, "the silent clients' streams were not all opened")
                time.sleep(0.1)
            start_kib = self.service.resident_kib()
            seen = [stream.count() for stream in healthy]

            for cycle in range(20):
                marks = [stream.count() for stream in healthy]
                if cycle:
                    self.control(f"unplug c{cycle - 1}")
                self.control(f"keyboard c{cycle}")
                for stream, mark in zip(healthy, marks):
                    stream.wait_for(lambda l: paths(l) == interfaces(*many, f"c{cycle}"), timeout=10, after=mark)
                if cycle % 5 == 0:
                    fresh = self.watch()
                    self.assertEqual(paths(fresh.wait_for(lambda l: True, timeout=5)), interfaces(*many, f"c{cycle}"))
            # Every healthy client got every list.
            updates = [stream.snapshot()[count:] for stream, count in zip(healthy, seen)]
            for got in updates[1:]:
                self.assertEqual(got, updates[0])
            end_kib = self.service.resident_kib()

            # A vendor stream whose client does not read is ended once its backlog is full (its client
            # learns it when it reads again); the others get every report. In bursts of 100 that the
            # reading client takes in before the next: a keyboard reports by the few, not by the thousand.
            reports = [vendor_report(0, n) for n in range(1100)]
            for start_at in range(0, len(reports), 100):
                self.control.burst([f"report w0 {raw.hex(' ')}" for raw in reports[start_at:start_at + 100]])
                vendor.wait_for(lambda m: m.raw == reports[start_at + 99], timeout=30, after=start_at)
            self.assertEqual([m.raw for m in vendor.snapshot()], reports)
            for client in (client for client in silent if "watchVender" in client.streams):
                trailers = client.resume(client.streams["watchVender"][0])
                self.assertEqual(trailers["grpc-status"], str(grpc.StatusCode.RESOURCE_EXHAUSTED.value[0]))
            self.service.wait_for_count(lambda l: l.startswith("stream ended: "), 10)
        finally:
            for client in silent:
                client.close()

        # System figures kept coming every 2 s or so.
        arrivals = figures.times()
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertGreaterEqual(len(arrivals), 5)
        self.assertLess(max(gaps), 6.0, gaps)
        self.check_resident(f"{start_kib} KiB with the silent clients, {end_kib} KiB after the updates",
                            end_kib, start_kib + 16 * 1024)

    def test_a_stalled_keyboard_holds_up_only_its_own_calls(self):
        lists = self.watch()
        self.plug_and_wait("k1", "k2", stream=lists)
        vendor = self.watch("watchVender")
        figures = self.watch("watchSystemInfo")
        self.control("stall k1 5000")  # each feature report of k1 takes 5 s from now on
        with ThreadPoolExecutor(4) as pool:
            stalled = [pool.submit(self.stub.sendMsg, pb.SendMsg(device_path="sim/k1/kbd", msg=bytes([0x05, 0x02, n])),
                                   timeout=120) for n in range(4)]
            time.sleep(0.5)
            # Meanwhile: calls to the other keyboard, a keyboard plugged, a vendor report, new streams.
            for n in range(20):
                sent = self.stub.sendMsg(pb.SendMsg(device_path="sim/k2/kbd", msg=bytes([0x05, 0x03, n])), timeout=30)
                self.assertEqual(sent.err, "")
                self.assertEqual(self.stub.readMsg(pb.ReadMsg(device_path="sim/k2/kbd"), timeout=30).err, "")
            self.control("keyboard k3")
            lists.wait_for(lambda l: interfaces("k1", "k2", "k3") <= paths(l))
            self.control(f"report k2 {vendor_report(1, 1).hex(' ')}")
            self.assertEqual(vendor.wait_for(lambda m: True).raw, vendor_report(1, 1))
            self.assertEqual(paths(self.watch().wait_for(lambda l: True)), interfaces("k1", "k2", "k3"))
            figures.wait_for(lambda f: True)
            self.assertLess(sum(call.done() for call in stalled), len(stalled), "all this waited for k1")

            self.control("stall k1 0")
            self.assertEqual([call.result(timeout=30).err for call in stalled], [""] * len(stalled))
        stalled_frames = [frame[2] for frame in self.control.frames("k1") if frame[:2] == b"\x05\x02"]
        self.assertEqual(sorted(stalled_frames), [0, 1, 2, 3])


if __name__ == "__main__":
    unittest.main(verbosity=2)
