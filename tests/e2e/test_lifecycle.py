"""Keyboards come and go as they do on Linux. Each kind of keyboard, in each state it can
be in, meets each event: unplugged, plugged back onto the same node, plugged back within
the hot-plug debounce, unplugged while it is being opened, asleep at plug-in and then
waking, switched off. For every cell the service keeps serving, its device list ends
right (no ghost, nothing missing, nothing stale), no frame reaches a keyboard that was
not meant for it, no call is left hanging, and no task is left behind.

One test per event; its cells run side by side in one simulator, each keyboard with a
vendor/product pair of its own where a pause (which goes by pair) could reach another."""

import math
import os
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field

import grpc

from harness import SimulatorCase, load_stubs, wait_until

pb, pb_grpc = load_stubs()

MUSIC, SCREEN = 0x0D, 0x0E
PENDING = bytes([0x05, 0xA1])  # a client frame in flight when the event comes
CHECK = bytes([0x05, 0xB2])    # a client frame sent after it

KINDS = {
    "wired+vendor": ("keyboard", True),
    "wired": ("keyboard", False),
    "receiver+vendor": ("receiver", True),
    "receiver": ("receiver", False),
    "boot": ("boot", False),
}
STATES = ("idle", "music", "screen", "exchange", "handshake", "paused")
LIGHT_SERVERS = bool(os.environ.get("PULSE_SERVER") and os.environ.get("DISPLAY"))

# Pairs of the built-in table: keyboards, and keyboards in boot mode.
KEYBOARD_PAIRS = [(vid, pid) for vid in (0xFFF0, 0xFFF1, 0xFFF2, 0xFFF3, 0xFFF4) for pid in (1, 2)]
BOOT_PAIRS = [(0xFFF0, 0x0B00), (0xFFF1, 0x0B00), (0xFFF2, 0x0B00)]


def tone_file(seconds=120):
    """A 1 kHz tone, stereo float at 48 kHz (noise would hold samples that are not numbers)."""
    path = os.path.join(tempfile.gettempdir(), f"qv_lifecycle_tone_{os.getpid()}.raw")
    if not os.path.exists(path):
        period = b"".join(struct.pack("<ff", v, v) for v in (math.sin(2 * math.pi * n / 48) for n in range(48)))
        with open(path, "wb") as out:
            out.write(period * (1000 * seconds))
    return path


def applies(kind, state, event):
    device, vendor = KINDS[kind]
    receiver = device == "receiver"
    if device == "boot" and state not in ("idle", "exchange"):
        return False
    if state == "handshake" and not receiver:
        return False
    if state == "paused" and not vendor:
        return False
    if state in ("music", "screen") and not LIGHT_SERVERS:
        return False
    if event in ("asleep-then-waking", "switched-off") and not receiver:
        return False
    if event == "asleep-then-waking" and state not in ("idle", "music"):
        return False
    if event == "unplug-while-opening" and state != "idle":
        return False  # opening is the state
    return True


@dataclass
class Cell:
    kind: str
    state: str
    name: str
    pair: tuple
    pending: threading.Thread = None
    pending_result: list = field(default_factory=list)

    @property
    def device(self):
        return KINDS[self.kind][0]

    @property
    def has_vendor(self):
        return KINDS[self.kind][1]

    def paths(self):
        prefix = f"sim/{self.name}/"
        if self.device == "boot":
            return [prefix + "boot"]
        return [prefix + "kbd"] + ([prefix + "vendor"] if self.has_vendor else [])

    @property
    def command_path(self):
        return self.paths()[0]


def paths(device_list):
    return [d.path for d in device_list.dev_list]


@unittest.skipUnless(os.environ.get("QV_DRIVER_SIM"), "needs the simulator")
class LifecycleTest(SimulatorCase):
    def setUp(self):
        super().setUp()
        if LIGHT_SERVERS:
            self.in_background(["pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2", tone_file()])
            self.in_background(
                ["bash", "-c", "while :; do for c in '#203040' '#405060'; do xsetroot -solid $c; sleep 0.1; done; done"])
        self.devices = self.watch()
        self.vendor = self.watch("watchVender")
        self.devices.wait_for(lambda l: l.type == pb.Init)
        # A keyboard that stays through every event: the service must keep serving it.
        self.control("keyboard keeper vid=FFF4 pid=2 vendor=0 id=4242")
        self.devices.wait_for(lambda l: "sim/keeper/kbd" in paths(l))

    def in_background(self, command):
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A cleanup runs even when the rest of setUp fails, unlike tearDown.
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)

    # ---- helpers ----

    def tasks(self):
        live, blocking = self.control("tasks").split()
        return int(live), int(blocking)

    def settled_tasks(self, expected=None, timeout=15.0):
        """The task counts once they stop changing (or reach `expected`)."""
        deadline = time.monotonic() + timeout
        last, stable_since = None, time.monotonic()
        while time.monotonic() < deadline:
            now = self.tasks()
            if expected is not None and now == expected:
                return now
            if now != last:
                last, stable_since = now, time.monotonic()
            elif expected is None and time.monotonic() - stable_since > 1.5:
                return now
            time.sleep(0.1)
        return last

    def frames(self, name):
        return self.control.frames(name)


    def send(self, path, frame, timeout=20):
        return self.stub.sendMsg(pb.SendMsg(device_path=path, msg=frame, check_sum_type=2), timeout=timeout).err

    def start_pending(self, cell):
        def call():
            try:
                cell.pending_result.append(self.send(cell.command_path, PENDING))
            except grpc.RpcError as error:
                cell.pending_result.append(error)
        cell.pending = threading.Thread(target=call, daemon=True)
        cell.pending.start()

    def latest_list(self):
        return self.stub.watchDevList(pb.Empty()).next()

    def make_cells(self, event):
        cells, pairs, boots = [], list(KEYBOARD_PAIRS[:-1]), list(BOOT_PAIRS)  # the last pair is the keeper's
        # Pauses go by pair: paused keyboards take pairs of their own first.
        wanted = [(k, s) for k in KINDS for s in STATES if applies(k, s, event)]
        wanted.sort(key=lambda ks: ks[1] != "paused")
        shared = None
        for n, (kind, state) in enumerate(wanted):
            if KINDS[kind][0] == "boot":
                pair = boots.pop(0) if boots else BOOT_PAIRS[0]
            elif state == "paused":
                pair = pairs.pop(0)
            else:
                shared = shared or pairs.pop(0)
                pair = shared
            cells.append(Cell(kind, state, f"c{n}", pair))
        return cells

    def plug(self, cell, extra=""):
        options = [f"vid={cell.pair[0]:04X}", f"pid={cell.pair[1]:04X}"]
        if cell.device != "boot":
            options.append(f"vendor={1 if cell.has_vendor else 0}")
            options.append("effect=16" if cell.state == "music" else "effect=15" if cell.state == "screen" else "effect=0")
        if cell.state == "handshake":
            options.append("polls=12")
        self.control(" ".join([cell.device, cell.name, *options, extra]).strip())

    def enter_states(self, cells):
        for cell in cells:
            if cell.state == "music":
                self.frames_until(cell.name, lambda fs: any(f[0] == MUSIC for f in fs))
            elif cell.state == "screen":
                self.frames_until(cell.name, lambda fs: any(f[0] == SCREEN for f in fs))
        calls_before = self.tasks()[0]
        for cell in cells:
            if cell.state == "exchange":
                self.control(f"stall {cell.name} 2500")
                self.start_pending(cell)
            elif cell.state == "handshake":
                self.start_pending(cell)
            elif cell.state == "paused":
                before = sum(1 for l in self.service.output() if l.startswith("VVVEEENNNDDDERRRR"))
                self.control(f"report {cell.name} 05 0F 01 00")
                self.service.wait_for_count(lambda l: l.startswith("VVVEEENNNDDDERRRR"), before + 1)
                self.start_pending(cell)
        # The calls are under way: each has reached the service, and a stalled keyboard holds its transfer.
        in_flight = sum(1 for cell in cells if cell.pending)
        wait_until(lambda: self.tasks()[0] >= calls_before + in_flight, "the calls reached the service")
        for cell in cells:
            if cell.state == "exchange":
                wait_until(lambda: self.control(f"pending {cell.name}") == "1", f"{cell.name} holding the transfer")
            if cell.pending:
                self.assertTrue(cell.pending.is_alive(), f"{cell}: the call should be in flight")

    def check_common(self, cells, baseline):
        # No call is left hanging, whatever happened to its keyboard.
        for cell in cells:
            if cell.pending:
                cell.pending.join(timeout=20)
                self.assertFalse(cell.pending.is_alive(), f"{cell.kind}/{cell.state}: the call never returned")
        # The service keeps serving.
        self.assertEqual(self.send("sim/keeper/kbd", CHECK), "")
        self.assertIn(CHECK + bytes(62), self.frames("keeper"))
        # Nothing is left behind once every keyboard but the keeper is gone.
        for cell in cells:
            try:
                self.control(f"unplug {cell.name}")
            except AssertionError:
                pass  # unplugged by the event
        self.devices.wait_for(lambda l: paths(l) == ["sim/keeper/kbd"], timeout=15)
        # Vendor activities expire 5 s after they start, each by a task of its own.
        self.assertEqual(self.settled_tasks(expected=baseline), baseline, "tasks left behind")

    def ready(self, cells, timeout=30):
        wanted = {p for c in cells for p in c.paths()} | {"sim/keeper/kbd"}
        self.devices.wait_for(lambda l: wanted <= set(paths(l)), timeout=timeout)

    # ---- one test per event ----

    def run_plug_event(self, event, act, check):
        baseline = self.settled_tasks()
        cells = self.make_cells(event)
        for cell in cells:
            self.plug(cell)
        self.ready(cells)
        self.enter_states(cells)
        for cell in cells:
            act(cell)
        for cell in cells:
            if cell.state == "exchange":
                try:
                    self.control(f"stall {cell.name} 0")  # a keyboard that stays answers promptly again
                except AssertionError:
                    pass  # gone with the event
        for cell in cells:
            check(cell)
        self.check_common(cells, baseline)

    def test_unplug(self):
        def check(cell):
            gone = set(cell.paths())
            self.devices.wait_for(lambda l: l.type == pb.Remove and not gone & set(paths(l)), timeout=10)
            self.assertFalse(gone & set(paths(self.latest_list())), f"{cell}: a ghost")
            self.assertEqual(self.send(cell.command_path, CHECK), "cant find path ")
        self.run_plug_event("unplug", lambda c: self.control(f"unplug {c.name}"), check)

    def check_replugged(self, cell):
        """The new plug is the one served: reachable, its vendor interface read, and no
        frame meant for the old plug (a light frame, the call in flight) ever reaches it."""
        wanted = set(cell.paths())
        deadline = time.monotonic() + 15
        while True:
            listed = paths(self.latest_list())
            if all(listed.count(p) == 1 for p in wanted):
                error = self.send(cell.command_path, CHECK)
                if error == "":
                    break
            self.assertLess(time.monotonic(), deadline, f"{cell}: the new plug is not served: {listed}")
            time.sleep(0.2)
        if cell.has_vendor:
            report = bytes([0x01, 0x02, int(cell.name[1:]) & 0xFF, 0x44])
            self.control(f"report {cell.name} " + " ".join(f"{b:02X}" for b in report))
            self.vendor.wait_for(lambda m: m.raw == report, timeout=10)
        if cell.pending:
            cell.pending.join(timeout=20)
        time.sleep(0.5)  # a sender left over would write within its 30 ms period
        frames = self.frames(cell.name)
        self.assertFalse([f for f in frames if f[0] in (MUSIC, SCREEN)], f"{cell}: light frames reached the new plug")
        self.assertNotIn(PENDING + bytes(62), frames, f"{cell}: the old plug's call reached the new plug")
        self.assertIn(CHECK + bytes(62), frames)

    def test_replug_onto_the_same_node(self):
        self.run_plug_event("replug", lambda c: self.control(f"replug {c.name} gap=900 effect=0"), self.check_replugged)

    def test_replug_within_the_debounce(self):
        self.run_plug_event("replug-in-debounce", lambda c: self.control(f"replug {c.name} gap=100 effect=0"),
                            self.check_replugged)

    def test_switched_off(self):
        def check(cell):
            if cell.state == "paused":
                # A keyboard in an activity is left alone, its state polls too, until it ends.
                self.control(f"report {cell.name} 05 0F 00 00")
            self.devices.wait_for(lambda l: any(d.path == cell.command_path and not d.is_online and d.battery
                                                for d in l.dev_list), timeout=10)
        self.run_plug_event("switched-off", lambda c: self.control(f"power {c.name} off"), check)

    def test_unplug_while_opening(self):
        baseline = self.settled_tasks()
        cells = self.make_cells("unplug-while-opening")
        for cell in cells:
            self.plug(cell, "grant=never")  # listed, but not openable yet
        # And a receiver whose id takes seconds to read: unplugged while it is being registered.
        registering = Cell("receiver", "registering", "late", KEYBOARD_PAIRS[1])
        self.plug(registering, "polls=14")
        time.sleep(1.5)
        for cell in cells + [registering]:
            self.control(f"unplug {cell.name}")
        time.sleep(5)
        # Never opened: never listed. The one whose registration was under way may be
        # listed until the refresh that follows its unplug; then it is gone for good.
        never_opened = {p for c in cells for p in c.paths()}
        for update in self.devices.snapshot():
            self.assertFalse(never_opened & set(paths(update)), f"a ghost: {paths(update)}")
        self.assertFalse((never_opened | set(registering.paths())) & set(paths(self.latest_list())), "a ghost")
        self.assertFalse([l for l in self.service.output() if l.startswith("open ")], "a vanished node is no failure")
        self.check_common([], baseline)

    def test_asleep_at_plug_then_waking(self):
        baseline = self.settled_tasks()
        cells = self.make_cells("asleep-then-waking")
        for cell in cells:
            self.plug(cell, "power=off battery=60")
        self.ready(cells)
        for cell in cells:
            listed = next(d for d in self.latest_list().dev_list if d.path == cell.command_path)
            self.assertEqual((listed.id, listed.is_online), (0, False), cell)
            self.control(f"power {cell.name} on")
        for cell in cells:
            self.devices.wait_for(lambda l: any(d.path == cell.command_path and d.is_online and d.id & 0xFFFFFFFF == 0x92345678
                                                for d in l.dev_list), timeout=12)
            if cell.state == "music":  # its light mode is read when it wakes
                self.frames_until(cell.name, lambda fs: any(f[0] == MUSIC for f in fs))
        self.check_common(cells, baseline)

    def test_overlapping_activities_of_two_keyboards_end_both_pauses(self):
        """A starts, B starts, A stops, B stops: each keyboard's pause ends with its own last activity."""
        self.control("keyboard a vid=FFF0 pid=1")
        self.control("keyboard b vid=FFF1 pid=2")
        self.devices.wait_for(lambda l: {"sim/a/vendor", "sim/b/vendor"} <= set(paths(l)))
        for line in ("report a 05 0F 01 00", "report b 05 0F 01 00", "report a 05 0F 00 00"):
            self.control(line)
            time.sleep(0.2)
        self.assertEqual(self.send("sim/a/kbd", CHECK, timeout=5), "")  # A's own activity ended
        pending = threading.Thread(target=lambda: self.send("sim/b/kbd", PENDING, timeout=10))
        pending.start()
        time.sleep(0.5)
        self.assertTrue(pending.is_alive())  # B is still in its activity
        self.control("report b 05 0F 00 00")
        pending.join(timeout=5)
        self.assertFalse(pending.is_alive())

    def test_a_client_subscribing_during_plug_churn_sees_every_change(self):
        """Init and the updates after it: nothing falls between them."""
        stop = threading.Event()

        def churn():
            n = 0
            while not stop.is_set():
                self.control(f"keyboard churn{n % 3} vid=FFF2 pid=1 vendor=0 node=5")
                time.sleep(0.05)
                self.control(f"unplug churn{n % 3}")
                n += 1
                time.sleep(0.6)  # past the debounce: each plug and unplug is a change
        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        try:
            watchers = []
            for _ in range(8):
                watchers.append(self.watch())
                time.sleep(0.4)
        finally:
            stop.set()
            churner.join()
        time.sleep(2)
        final = paths(self.latest_list())
        for watcher in watchers:
            self.assertEqual(watcher.snapshot()[0].type, pb.Init)
            self.assertEqual(paths(watcher.snapshot()[-1]), final, "a change fell between Init and the updates")


if __name__ == "__main__":
    unittest.main(verbosity=2)
