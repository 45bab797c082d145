"""The service at its limits, end to end: out of file descriptors, called by other users,
on a host without IPv6, fed hostile input. These start the service themselves (under
prlimit, setpriv or in a network namespace of its own), and need root for most of it."""

import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import grpc

from harness import Control, Service, SimulatorCase, load_stubs, run_probe

pb, pb_grpc = load_stubs()
SIMULATOR = os.environ["QV_DRIVER_SIM"]
SERVICE = os.environ.get("QV_DRIVER")
IS_ROOT = os.geteuid() == 0
SANITIZED = os.environ.get("QV_SANITIZED") == "1"
NOBODY, STRANGER = 65534, 65533

# What probe.py reports of a service that serves the caller, and of one that refuses it.
SERVED = {"watchDevList": "OK", "watchVender": "DEADLINE_EXCEEDED", "watchSystemInfo": "OK", "sendMsg": "OK",
          "readMsg": "OK", "setLightType": "OK"}
REFUSED = {method: "PERMISSION_DENIED" for method in SERVED}


def as_user(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def start(executable, args=(), wrapper=()):
    service = Service(executable, args, wrapper=wrapper)
    try:
        service.wait_for_line(lambda l: l.startswith("addr :: "))
    except AssertionError:
        service.stop()
        raise AssertionError(f"no address line; error output: {service.error_lines}")
    return service


def served(address):
    """Whether a fresh client is served at `address` (waiting for it to connect, up to a while)."""
    with grpc.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
        answer = pb_grpc.DriverGrpcStub(channel).sendMsg(pb.SendMsg(device_path="nowhere", msg=b"\x05"), timeout=20,
                                                          wait_for_ready=True)
        return answer.err == "cant find path "


@unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
class DescriptorTest(unittest.TestCase):
    def test_running_out_of_descriptors_is_survived(self):
        # Under 200 descriptors the service's bound on connections comes first, and it refuses
        # beyond it; under 24, its own descriptors leave less than the bound, and accepting pauses.
        cases = {200: "connection refused: too many open connections", 24: "accepting paused: out of file descriptors"}
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this test holds more than it
        for limit, line in cases.items():
            with self.subTest(descriptors=limit):
                if SANITIZED and line.startswith("accepting paused"):
                    # UndefinedBehaviorSanitizer tests whether memory is readable through a pipe:
                    # with no descriptor left it fails its own check and ends the process.
                    self.skipTest("the sanitizer runtime needs descriptors of its own")
                self.check_descriptor_limit(limit, line)

    def check_descriptor_limit(self, limit, expected_line):
        service = start(SIMULATOR, wrapper=["prlimit", f"--nofile={limit}:{limit}"])
        control = Control()
        idle = []
        try:
            before = service.channel()
            stub = pb_grpc.DriverGrpcStub(before)
            lists = stub.watchDevList(pb.Empty(), timeout=60)
            next(lists)
            before_lines = len(service.output())
            for n in range(limit + 50):  # idle connections on both loopback addresses, never a byte sent
                idle.append(socket.create_connection(("::1" if n % 2 else "127.0.0.1", 3814)))
            service.wait_for_line(lambda l: l.startswith(expected_line))

            # The client from before is still served, and still hears of changes.
            self.assertEqual(stub.sendMsg(pb.SendMsg(device_path="nowhere", msg=b"\x05"), timeout=10).err,
                             "cant find path ")
            time.sleep(1)
            self.assertEqual(len(service.output()[before_lines:]), 1, service.output()[before_lines:])  # one line
            control("keyboard k1")
            while "sim/k1/kbd" not in {device.path for device in next(lists).dev_list}:
                pass
            self.assertIsNone(service.process.poll())

            # A client of the service's own user that comes now waits, and is served once the idle
            # connections are gone; so are new clients on both loopback addresses.
            with ThreadPoolExecutor(1) as pool:
                newcomer = pool.submit(served, "ipv4:127.0.0.1:3814")
                time.sleep(1)
                for connection in idle:
                    connection.close()
                idle.clear()
                self.assertTrue(newcomer.result(timeout=60))
            self.assertTrue(served("ipv4:127.0.0.1:3814"))
            self.assertTrue(served("ipv6:[::1]:3814"))
            lists.cancel()
            before.close()
        finally:
            for connection in idle:
                connection.close()
            control.close()
            service.stop()


@unittest.skipUnless(IS_ROOT and shutil.which("setpriv"), "needs root and setpriv")
class AccessTest(unittest.TestCase):
    def test_only_the_services_user_and_root_are_served(self):
        # (the service's user, the caller's user, served)
        cases = [(0, 0, True), (0, NOBODY, False), (NOBODY, NOBODY, True), (NOBODY, 0, True), (NOBODY, STRANGER, False)]
        executable = self.executable_for_everyone()
        for service_user in sorted({case[0] for case in cases}):
            service = start(executable, wrapper=as_user(service_user) if service_user else ())
            try:
                for _, caller, admitted in (case for case in cases if case[0] == service_user):
                    with self.subTest(service=service_user, caller=caller):
                        self.check_caller(service, caller, admitted)
            finally:
                service.stop()

    def check_caller(self, service, caller, admitted):
        refusals = f"refused the calls of user {caller} "
        before = sum(l.startswith(refusals) for l in service.output())
        for _ in range(2):  # two clients, one connection each
            outcome = run_probe("localhost:3814", as_user(caller) if caller else ())
            self.assertEqual(outcome, SERVED if admitted else REFUSED)
        if admitted:
            time.sleep(0.2)  # no refusal line comes
            self.assertEqual(sum(l.startswith(refusals) for l in service.output()) - before, 0)
        else:
            self.assertEqual(len(service.wait_for_count(lambda l: l.startswith(refusals), before + 2)) - before, 2)

    def executable_for_everyone(self):
        """The simulator, where another user may run it (a build folder may be private)."""
        check = subprocess.run([*as_user(NOBODY), "test", "-x", SIMULATOR])
        if check.returncode == 0:
            return SIMULATOR
        folder = tempfile.mkdtemp(prefix="qv_sim_")
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        return shutil.copy(SIMULATOR, folder)


@unittest.skipUnless(IS_ROOT and shutil.which("unshare") and shutil.which("nsenter"), "needs root, unshare and nsenter")
class Ipv4OnlyTest(unittest.TestCase):
    """In a network namespace of its own whose loopback has no IPv6."""

    WITHOUT_IPV6 = ["unshare", "-n", "sh", "-c",
                    'ip link set lo up && sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 && exec "$@"', "sh"]

    def test_serves_on_127_0_0_1_and_still_refuses_a_taken_port(self):
        executables = {"simulator": (SIMULATOR, ["3816"]), "service": (SERVICE, [])}  # the second one's arguments
        for name, (executable, second_args) in executables.items():
            if not executable:
                continue
            with self.subTest(name):
                service = start(executable, wrapper=self.WITHOUT_IPV6)
                try:
                    inside = ["nsenter", f"--net=/proc/{service.process.pid}/ns/net"]
                    address = service.wait_for_line(lambda l: l.startswith("addr :: "))
                    self.assertEqual(address, "addr :: 127.0.0.1:3814")
                    self.assertEqual(run_probe("127.0.0.1:3814", inside), SERVED)

                    second = Service(executable, second_args, wrapper=inside)
                    try:
                        self.assertEqual(second.process.wait(timeout=20), 1)
                        line = second.wait_for_line(lambda l: l.startswith("err ==== "))
                        self.assertIn("Address already in use", line)
                        # The address line names the address it could not bind, of the family the host has.
                        self.assertEqual(second.wait_for_line(lambda l: l.startswith("addr :: ")),
                                         "addr :: 127.0.0.1:3814")
                    finally:
                        second.stop()
                finally:
                    service.stop()


class HostileInputTest(SimulatorCase):
    def test_client_metadata_cannot_forge_a_console_line(self):
        forged = b"x\nGot a request: forged\\\x00\x1b[2J"
        self.stub.readMsg(pb.ReadMsg(device_path="nowhere"), metadata=[("note-bin", forged)], timeout=10)
        line = self.service.wait_for_line(lambda l: "note-bin" in l)
        self.assertTrue(line.startswith("Got a request: "), line)
        self.assertIn('"note-bin": "x\\nGot a request: forged\\\\\\x00\\x1b[2J"', line)
        self.assertEqual([l for l in self.service.output() if "forged" in l], [line])

    def test_control_port_refuses_overlong_lines_without_growing(self):
        cases = {"a line of 4000 bytes": (4000, "ok"), "one of 5000": (5000, "err line too long"),
                 "one of 64 MiB": (64 << 20, "err line too long")}
        for name, (length, answer) in cases.items():
            with self.subTest(name):
                before_kib = self.service.resident_kib()
                session = socket.create_connection(("127.0.0.1", 3815), timeout=10)
                command = b"tasks" + b" " * (length - len("tasks"))
                try:
                    for start_at in range(0, length, 1 << 20):  # a refusal may close the session mid-way
                        session.sendall(command[start_at:start_at + (1 << 20)])
                    session.sendall(b"\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass
                received = b""
                try:
                    while not received.endswith(b"\n"):
                        chunk = session.recv(4096)
                        if not chunk:
                            break
                        received += chunk
                except ConnectionResetError:
                    pass
                session.close()
                self.assertTrue(received.decode().startswith(answer), received[:100])
                self.assertLess(self.service.resident_kib(), before_kib + 8 * 1024)
                fresh = Control()  # a new session is served
                self.assertTrue(fresh("tasks"))
                fresh.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
