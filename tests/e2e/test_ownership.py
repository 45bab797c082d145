"""One owner per resource, seen from a client: a keyboard that stalls holds up nothing of
another keyboard, a node re-plugged while an earlier open of it still retries is served
once, and vendor messages are handled one at a time in arrival order."""

import re
import threading
import time
import unittest

import grpc

from harness import Control, SimulatorCase, load_stubs

pb, pb_grpc = load_stubs()

BUSY = "the keyboard is busy: 64 calls are waiting for it already; try again later"


def paths(device_list):
    return [d.path for d in device_list.dev_list]


class OwnershipTest(SimulatorCase):
    def send(self, name, frame, timeout=10):
        return self.stub.sendMsg(pb.SendMsg(device_path=f"sim/{name}/kbd", msg=frame), timeout=timeout).err

    def owners(self):
        """The threads that own an interface, as the simulator's `tasks` counts them."""
        return int(self.control("tasks").split()[1])

    def wait_for_owners(self, count, timeout=15):
        deadline = time.monotonic() + timeout
        while self.owners() != count:
            self.assertLess(time.monotonic(), deadline, f"owners: {self.owners()}, not {count}")
            time.sleep(0.05)

    def test_a_stalled_keyboard_with_600_calls_holds_up_no_other_keyboard(self):
        lists = self.watch()
        self.control("keyboard k1 vendor=0")
        self.control("keyboard k2 vendor=0")
        lists.wait_for(lambda l: {"sim/k1/kbd", "sim/k2/kbd"} <= set(paths(l)))
        # Its feature reports take 5 s from now on (busy firmware; the kernel waits that long).
        self.control("clear k1")
        self.control("stall k1 5000")
        calls = [self.stub.sendMsg.future(pb.SendMsg(device_path="sim/k1/kbd", msg=bytes([0x05, n >> 8, n & 0xFF])),
                                          timeout=600) for n in range(600)]
        # One in the keyboard's hands, 64 waiting for it: the others are answered at once, and told why.
        deadline = time.monotonic() + 30
        while sum(c.done() and c.result().err == BUSY for c in calls) < 600 - 65:
            self.assertLess(time.monotonic(), deadline, "the calls past the bound were not refused at once")
            time.sleep(0.05)

        # Meanwhile another keyboard answers, and a keyboard plugged now is listed: all while
        # the stalled keyboard's first transfer is still in its hands.
        for n in range(20):
            self.assertEqual(self.send("k2", bytes([0x05, 0x03, n])), "")
            self.assertEqual(self.stub.readMsg(pb.ReadMsg(device_path="sim/k2/kbd"), timeout=10).err, "")
        self.control("keyboard k3 vendor=0")
        lists.wait_for(lambda l: "sim/k3/kbd" in paths(l), timeout=10)
        self.assertEqual(self.control.frames("k1"), [], "the others waited for the stalled keyboard")

        # Pulled, the stalled keyboard's calls all end: none is left hanging, none went through.
        self.control("unplug k1")
        answers = [c.result(timeout=30).err for c in calls]
        self.assertNotIn("", answers)
        self.assertIn(answers.count(BUSY), (600 - 65, 600 - 64))
        self.wait_for_owners(2)  # k2's and k3's

    def test_a_node_replugged_while_an_open_retries_is_served_once(self):
        lists = self.watch()
        vendor = self.watch("watchVender")
        seen = lists.wait_for(lambda l: l.type == pb.Init) and lists.count()
        # Listed, but the seat's access never comes: the service keeps trying to open it.
        self.control("keyboard k1 grant=never")
        self.wait_for_owners(2)
        # The same node names, a new plug, opened at once.
        self.control("replug k1 grant=0")
        lists.wait_for(lambda l: {"sim/k1/kbd", "sim/k1/vendor"} <= set(paths(l)), timeout=15)
        # The old plug's tries ended with it: only the new plug's owners are left.
        self.wait_for_owners(2)
        self.control("report k1 05 0F 01 00")
        vendor.wait_for(lambda m: m.raw == bytes([0x05, 0x0F, 0x01, 0x00]))
        self.control("report k1 05 0F 00 00")
        vendor.wait_for(lambda m: m.raw == bytes([0x05, 0x0F, 0x00, 0x00]))

        updates = lists.snapshot()[seen:]
        self.assertEqual([u.type for u in updates], [pb.Add, pb.Add], [paths(u) for u in updates])
        # One probe of the new plug, one reader: each report reached the clients once.
        self.assertEqual([f[0] for f in self.control.frames("k1")].count(0x8F), 1)
        self.assertEqual([m.raw[:3] for m in vendor.snapshot()], [bytes([5, 15, 1]), bytes([5, 15, 0])])
        for start in ("id ====  ", "LIGHT TYPE  == "):
            lines = self.service.wait_for_count(lambda l: l.startswith(start), 1)
            self.assertEqual(len(lines), 1, lines)

    def test_vendor_messages_are_handled_one_at_a_time_in_arrival_order(self):
        lists = self.watch()
        self.control("keyboard a vid=FFF0 pid=1")
        self.control("keyboard b vid=FFF1 pid=2")
        lists.wait_for(lambda l: {"sim/a/vendor", "sim/b/vendor"} <= set(paths(l)))

        def burst(name):
            control = Control()
            try:
                control.burst([f"report {name} 05 0F {n % 2:02X} 00" for n in range(300)])
            finally:
                control.close()
        bursts = [threading.Thread(target=burst, args=(name,)) for name in ("a", "b")]
        for thread in bursts:
            thread.start()
        for thread in bursts:
            thread.join()
        handled = lambda: [l for l in self.service.output() if l.startswith(("LLLL", "VVVEEENNNDDDERRRR", "HHHH"))]
        deadline = time.monotonic() + 20
        while sum(l.startswith("HHHH") for l in handled()) < 600:
            self.assertLess(time.monotonic(), deadline, "not every vendor message was handled")
            time.sleep(0.1)
        # Each message's lines follow each other: its kind, the activities for a Start, the end.
        text = "\n".join(handled()) + "\n"
        triplet = r"L+O+C+ _+ c+_+(Start\nVVVEEENNNDDDERRRR  \d+\n|Stop\n)H{18}\n"
        self.assertRegex(text, rf"^({triplet})*$")
        self.assertEqual(len(re.findall(triplet, text)), 600)


if __name__ == "__main__":
    unittest.main(verbosity=2)
