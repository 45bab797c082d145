"""The service follows the user's graphical session: a private system bus with a scripted
logind (python-dbusmock's template) says which session is in front, and the simulator (the
complete service on simulated keyboards) serves while its user's is, and lets go of the port
and of every keyboard while it is not."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import dbus
import grpc
from dbusmock import MOCK_IFACE, DBusTestCase

from harness import Control, Service, StreamReader, config_environment, load_stubs, wait_until

pb, pb_grpc = load_stubs()
SIMULATOR = os.environ.get("QV_DRIVER_SIM")
SERVICE = os.environ.get("QV_DRIVER")
LOGIN = "org.freedesktop.login1"
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Logind:
    """A system bus of the test's own (its address in DBUS_SYSTEM_BUS_ADDRESS), that every
    user may use as on a desktop, with a scripted logind on it unless `logind` is false."""

    def __init__(self, logind=True):
        self.folder = tempfile.mkdtemp(prefix="qv_system_bus_")
        config = os.path.join(self.folder, "system.conf")
        with open(config, "w") as out:
            out.write(BUS_CONFIG)
        self.bus_pid, self.address = DBusTestCase.start_dbus(conf=config)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        self.mock = None
        if logind:
            self.mock, self.manager = DBusTestCase.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
            # The template's GetUser cannot make a path of its number.
            self.manager.AddMethod("org.freedesktop.login1.Manager", "GetUser", "u", "o",
                                   'ret = "/org/freedesktop/login1/user/%d" % args[0]', dbus_interface=MOCK_IFACE)
        self.bus = DBusTestCase.get_dbus(system_bus=True)

    def add_session(self, session, uid, name, active):
        """A graphical session of the user on seat0, the user's Display session."""
        path = self.manager.AddSession(session, "seat0", dbus.UInt32(uid), name, active, dbus_interface=MOCK_IFACE)
        user = self.bus.get_object(LOGIN, f"/org/freedesktop/login1/user/{uid}")
        user.Set("org.freedesktop.login1.User", "Display",
                 dbus.Struct((session, dbus.ObjectPath(path)), signature="so", variant_level=1),
                 dbus_interface=dbus.PROPERTIES_IFACE)

    def set_active(self, session, active):
        """As logind does at a switch: the session's Active property, and its change signal."""
        self.bus.get_object(LOGIN, f"/org/freedesktop/login1/session/{session}").UpdateProperties(
            "org.freedesktop.login1.Session", {"Active": dbus.Boolean(active)}, dbus_interface=MOCK_IFACE)

    def close(self):
        if self.mock:
            self.mock.terminate()
            self.mock.wait()
        DBusTestCase.stop_dbus(self.bus_pid)
        os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        shutil.rmtree(self.folder, True)


def port_free():
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as probe:
                probe.connect((host, 3814))
            return False
        except ConnectionRefusedError:
            pass
        except OSError:
            pass  # no such family here
    return True


def listed_paths(timeout=10):
    """The device list a new client gets, once the port answers."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with grpc.insecure_channel("localhost:3814") as channel:
                return [d.path for d in next(pb_grpc.DriverGrpcStub(channel).watchDevList(pb.Empty(), timeout=5)).dev_list]
        except grpc.RpcError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@unittest.skipUnless(SIMULATOR and shutil.which("dbus-daemon"), "needs the simulator and dbus-daemon")
class SessionTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv_session_")
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.services = []
        self.controls = []

    def tearDown(self):
        for control in self.controls:
            control.close()
        for service in self.services:
            service.stop()

    def start(self, logind, control_port=3815, wrapper=(), control=True):
        """The simulator on the test's system bus, with a control port of its own."""
        os.makedirs(os.path.join(self.folder, str(control_port)), exist_ok=True)
        env = config_environment(os.path.join(self.folder, str(control_port)))
        env["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address
        simulator = SIMULATOR
        if wrapper:  # another user runs a copy it may read
            simulator = shutil.copy(SIMULATOR, self.folder)
        service = Service(simulator, [str(control_port)], env=env, wrapper=wrapper)
        self.services.append(service)
        if not control:
            return service, None
        self.controls.append(Control(control_port))
        return service, self.controls[-1]

    def owners(self, control):
        """The threads that hold a keyboard's interface open."""
        return int(control("tasks").split()[1])

    def test_the_service_serves_while_its_session_is_in_front(self):
        logind = Logind()
        self.addCleanup(logind.close)
        logind.add_session("c1", os.getuid(), "me", True)
        service, control = self.start(logind)
        service.wait_for_line(lambda l: l.startswith("addr :: "))
        control("keyboard k1")
        wait_until(lambda: "sim/k1/kbd" in listed_paths(), "k1 listed")

        logind.set_active("c1", False)
        switched = time.monotonic()
        wait_until(lambda: port_free() and self.owners(control) == 0, "the port and the keyboards let go")
        took = time.monotonic() - switched
        print(f"\nlet go of the port and the keyboards {took:.2f} s after the switch")
        service.wait_for_line(lambda l: l.startswith("session in the back: "))

        logind.set_active("c1", True)
        service.wait_for_line(lambda l: l.startswith("session in front: "))
        wait_until(lambda: set(listed_paths()) == {"sim/k1/kbd", "sim/k1/vendor"}, "k1 listed afresh")

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root and setpriv, for a second user")
    def test_two_users_services_hand_the_port_and_the_keyboards_over_at_a_switch(self):
        logind = Logind()
        self.addCleanup(logind.close)
        logind.add_session("c1", 0, "root", True)
        logind.add_session("c2", NOBODY, "nobody", False)
        first, first_control = self.start(logind, 3815)
        second, second_control = self.start(logind, 3816, AS_NOBODY)
        first_control("keyboard mine")
        second_control("keyboard theirs vid=FFF1")
        wait_until(lambda: "sim/mine/kbd" in listed_paths(), "the first user's keyboard listed")
        self.assertEqual(self.owners(second_control), 0)

        for front, back, front_control, back_control, keyboard in (
                ("c2", "c1", second_control, first_control, "sim/theirs/kbd"),
                ("c1", "c2", first_control, second_control, "sim/mine/kbd")):
            with self.subTest(front=front):
                logind.set_active(back, False)
                logind.set_active(front, True)
                wait_until(lambda: keyboard in listed_paths(), "the keyboard of the user in front listed")
                wait_until(lambda: self.owners(back_control) == 0, "the user in the back let go of its keyboards")
                self.assertGreater(self.owners(front_control), 0)

    def test_without_logind_the_service_serves_as_ever(self):
        logind = Logind(logind=False)
        self.addCleanup(logind.close)
        service, control = self.start(logind)
        self.assertEqual(service.wait_for_line(lambda l: l.startswith("addr :: ")), "addr :: [::1]:3814")
        service.wait_for_line(lambda l: l == "following no session (no logind on the system bus): "
                              "serving whoever is at the seat")
        control("keyboard k1 vendor=0")
        wait_until(lambda: "sim/k1/kbd" in listed_paths(), "k1 listed")
        # A second instance finds the port taken and ends, as ever.
        second, _ = self.start(logind, 3816, control=False)
        self.assertEqual(second.process.wait(timeout=20), 1)
        second.wait_for_line(lambda l: l.startswith("err ==== "))


if __name__ == "__main__":
    unittest.main(verbosity=2)
