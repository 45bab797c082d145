"""Started when there is something to do: systemd's socket activation, through systemd's own
systemd-socket-activate. The test holds the listening sockets as the socket unit does, and
hands them to systemd-socket-activate, which starts the service at a connection and passes
them on; so the sockets outlive the service, as they do under systemd."""

import os
import shutil
import subprocess
import time
import unittest

import grpc

from harness import Service, load_stubs, socket_unit_sockets

pb, pb_grpc = load_stubs()
SERVICE = os.environ.get("QV_DRIVER")
QUIET = 2  # seconds of nothing to do before the service exits


def waiting_connections():
    """Connections in the listening sockets' backlogs that nobody accepted yet."""
    listed = subprocess.run(["ss", "-Hltn", "sport = :3814"], capture_output=True, text=True).stdout
    return sum(int(line.split()[1]) for line in listed.splitlines() if line.strip())


def call():
    with grpc.insecure_channel("localhost:3814") as channel:
        return pb_grpc.DriverGrpcStub(channel).sendMsg(pb.SendMsg(device_path="nowhere"), timeout=20).err


@unittest.skipUnless(SERVICE and shutil.which("systemd-socket-activate"), "needs the service and systemd-socket-activate")
class SocketActivationTest(unittest.TestCase):
    def setUp(self):
        self.sockets = socket_unit_sockets()
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def activate(self):
        """systemd-socket-activate holding the test's sockets (as fds 3 and 4, LISTEN_FDS=2),
        waiting for a connection to start the service with them."""
        fds = [s.fileno() for s in self.sockets]
        script = (f'exec 3<&{fds[0]} 4<&{fds[1]}; LISTEN_FDS=2 LISTEN_PID=$$ exec systemd-socket-activate '
                  f'"$0" --quiet-exit={QUIET}')
        service = Service("bash", ["-c", script, SERVICE], wrapper=(), pass_fds=fds)
        self.addCleanup(service.stop)
        return service

    def test_a_connection_starts_it_and_it_ends_after_a_quiet_spell(self):
        service = self.activate()
        self.assertEqual(call(), "cant find path ")  # answered through the sockets handed over
        self.assertEqual(service.wait_for_line(lambda l: l.startswith("addr :: ")), "addr :: [::1]:3814")
        # With nobody connected, no keyboard and no light mode, it ends by itself.
        self.assertEqual(service.process.wait(timeout=30), 0)
        service.wait_for_line(lambda l: l.startswith("nothing to do for 2 s: exiting"))

    def test_a_client_keeps_it_and_a_later_connection_starts_it_again(self):
        service = self.activate()
        with grpc.insecure_channel("localhost:3814") as channel:
            figures = pb_grpc.DriverGrpcStub(channel).watchSystemInfo(pb.Empty())
            # Two figures, four seconds: longer than the quiet spell, and it is still there.
            next(figures)
            next(figures)
            self.assertIsNone(service.process.poll())
            figures.cancel()
        self.assertEqual(service.process.wait(timeout=30), 0)

        # Nothing runs now; a client connects and sends its call. It waits in the backlog of
        # the sockets, which outlive the service, and the next start answers it.
        with grpc.insecure_channel("localhost:3814") as channel:
            pending = pb_grpc.DriverGrpcStub(channel).sendMsg.future(pb.SendMsg(device_path="nowhere"), timeout=30)
            deadline = time.monotonic() + 10
            while not waiting_connections():
                self.assertLess(time.monotonic(), deadline, "the client's connection never reached the backlog")
                time.sleep(0.05)
            self.assertFalse(pending.done())
            again = self.activate()
            self.assertEqual(pending.result().err, "cant find path ")
        again.wait_for_line(lambda l: l.startswith("addr :: "))


if __name__ == "__main__":
    unittest.main(verbosity=2)
