"""The service's options, and its HID trace: the real service for the options, the
simulator (the same service on simulated keyboards) for transfers to trace."""

import os
import re
import subprocess
import unittest

from harness import Service, SimulatorCase

SERVICE = os.environ["QV_DRIVER"]
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"


class OptionsTest(unittest.TestCase):
    def run_service(self, *args, env=None):
        return subprocess.run([SERVICE, *args], capture_output=True, text=True, timeout=10, env=env)

    def test_help_and_version(self):
        shown = self.run_service("--help")
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        self.assertTrue(shown.stdout.startswith("Usage: qv-driver [--trace] [--quiet-exit=SECONDS]\n"), shown.stdout)
        self.assertIn("QV_DRIVER_TRACE=1", shown.stdout)
        version = self.run_service("--version")
        self.assertEqual((version.returncode, version.stderr), (0, ""))
        self.assertRegex(version.stdout, r"\Aqv-driver \d+\.\d+\.\d+\n\Z")

    def test_unknown_options_say_one_line_and_exit_2(self):
        for args in (("--frobnicate",), ("--trace", "-x"), ("extra",)):
            with self.subTest(args=args):
                refused = self.run_service(*args)
                self.assertEqual(refused.returncode, 2)
                self.assertEqual(refused.stdout, "")
                self.assertRegex(refused.stderr, r"\Aqv-driver: unknown option '[^']+'; see qv-driver --help\n\Z")
        for value in ("", "-1", "30s", "99999999999"):
            with self.subTest(quiet_exit=value):
                refused = self.run_service(f"--quiet-exit={value}")
                self.assertEqual((refused.returncode, refused.stdout), (2, ""))
                self.assertEqual(refused.stderr, "qv-driver: --quiet-exit takes a number of seconds; see qv-driver --help\n")

    def test_traced_service_starts_as_usual(self):
        service = Service(SERVICE, ["--trace"])
        try:
            self.assertTrue(service.wait_for_line(lambda l: True).startswith("addr :: "))
        finally:
            service.stop()


class TracedSimulatorTest(SimulatorCase):
    simulator_args = ("--trace",)

    def test_every_transfer_is_logged_with_time_path_and_bytes(self):
        self.control("keyboard k1")
        opened = self.service.wait_for_line(lambda l: l.startswith("hid ") and l.endswith(" sim/k1/kbd open"))
        self.assertRegex(opened, rf"^hid {STAMP} sim/k1/kbd open$")
        self.service.wait_for_line(lambda l: l.endswith(" sim/k1/vendor open"))
        # The id query at registration, out and back in.
        query = self.service.wait_for_line(lambda l: " sim/k1/kbd feature-out 65: 00 8f " in l)
        self.assertRegex(query, rf"^hid {STAMP} sim/k1/kbd feature-out 65: 00 8f( [0-9a-f]{{2}}){{63}}$")
        answer = self.service.wait_for_line(lambda l: " sim/k1/kbd feature-in 65: 00 8f 78 56 34 12" in l)
        self.assertRegex(answer, rf"^hid {STAMP} sim/k1/kbd feature-in 65:( [0-9a-f]{{2}}){{65}}$")

        self.control("report k1 05 0F 01 00")
        self.service.wait_for_line(lambda l: re.match(rf"^hid {STAMP} sim/k1/vendor input 4: 05 0f 01 00$", l))

        self.control("unplug k1")
        self.service.wait_for_line(lambda l: l.endswith(" sim/k1/kbd close"))


class TraceFromTheEnvironmentTest(SimulatorCase):
    def setUp(self):
        os.environ["QV_DRIVER_TRACE"] = "1"
        try:
            super().setUp()
        finally:
            del os.environ["QV_DRIVER_TRACE"]

    def test_the_variable_turns_it_on(self):
        self.control("boot b1")
        self.service.wait_for_line(lambda l: re.match(rf"^hid {STAMP} sim/b1/boot open$", l))


class UntracedSimulatorTest(SimulatorCase):
    def test_no_trace_by_default(self):
        self.control("keyboard k1")
        self.service.wait_for_line(lambda l: l.startswith("id ====  "))
        self.assertEqual([l for l in self.service.output() if l.startswith("hid ")], [])


if __name__ == "__main__":
    unittest.main()
