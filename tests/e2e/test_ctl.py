"""qv-ctl end to end: the real client executable against the simulator, each command's
human and JSON output, and each failure's exit status and one line."""

import json
import os
import re
import subprocess
import time
import unittest

from harness import SimulatorCase

CTL = os.environ["QV_CTL"]

# The id the simulated keyboards answer with, and the frame a wired keyboard acknowledges.
ID = "12345678"
SENT = "0501"
ACK = "0501000000000000f9" + "00" * 55  # padded to 64 bytes, check sum in byte 8


class CtlCase(SimulatorCase):
    def ctl(self, *args, status=0, env=None):
        """Runs qv-ctl; checks its exit status, and that a failure says one line and nothing else."""
        done = subprocess.run([CTL, *args], capture_output=True, text=True, timeout=30, env=env or self.env)
        self.assertEqual(done.returncode, status, f"qv-ctl {' '.join(args)}: {done.stdout!r} {done.stderr!r}")
        if status != 0:
            self.assertEqual(done.stdout, "")
            self.assertRegex(done.stderr, r"\Aqv-ctl: [^\n]+\n\Z")
        return done

    def json(self, *args):
        return json.loads(self.ctl("--json", *args).stdout)

    def plug(self, command, paths):
        self.control(command)
        self.wait_listed(paths)

    def report_until_seen(self, watcher, name, report):
        """Pushes the vendor report until the watcher, once subscribed, has it and ends."""
        deadline = time.monotonic() + 10
        while watcher.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the watcher never saw the report")
            self.control(f"report {name} {report}")
            time.sleep(0.3)

    def wait_listed(self, paths):
        deadline = time.monotonic() + 10
        while not set(paths) <= {d["path"] for d in self.json("devices")["devices"]}:
            self.assertLess(time.monotonic(), deadline, f"{paths} never listed")
            time.sleep(0.1)


class DeviceCommandsTest(CtlCase):
    def test_devices_lists_kind_path_id_battery_and_online_state(self):
        self.assertEqual(self.ctl("devices").stdout, "no devices\n")
        self.assertEqual(self.json("devices"), {"devices": []})

        self.plug("keyboard k1", ["sim/k1/kbd", "sim/k1/vendor"])
        self.plug("receiver r1 vendor=0 battery=80", ["sim/r1/kbd"])
        deadline = time.monotonic() + 10  # battery and online state come with the first poll
        while not any(d["online"] for d in self.json("devices")["devices"]):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)

        devices = {d["path"]: d for d in self.json("devices")["devices"]}
        self.assertEqual(devices["sim/k1/kbd"], {"path": "sim/k1/kbd", "kind": "keyboard", "id": ID,
                                                 "wireless": False, "battery": None, "online": None})
        self.assertEqual(devices["sim/k1/vendor"], {"path": "sim/k1/vendor", "kind": "vendor", "id": None,
                                                    "wireless": False, "battery": None, "online": None})
        self.assertEqual(devices["sim/r1/kbd"], {"path": "sim/r1/kbd", "kind": "keyboard", "id": "92345678",
                                                 "wireless": True, "battery": 80, "online": True})

        lines = self.ctl("devices").stdout.splitlines()
        self.assertEqual(lines[0].split(), ["PATH", "KIND", "ID", "CONNECTION", "BATTERY", "ONLINE"])
        rows = {line.split()[0]: line.split() for line in lines[1:]}
        self.assertEqual(rows["sim/k1/kbd"], ["sim/k1/kbd", "keyboard", ID, "wired", "-", "-"])
        self.assertEqual(rows["sim/k1/vendor"], ["sim/k1/vendor", "vendor", "-", "-", "-", "-"])
        self.assertEqual(rows["sim/r1/kbd"], ["sim/r1/kbd", "keyboard", "92345678", "2.4", "GHz", "80", "%", "yes"])

    def test_send_read_and_exchange(self):
        self.plug("keyboard k1", ["sim/k1/kbd"])
        self.control("clear k1")

        self.assertEqual(self.ctl("send", "sim/k1/kbd", "05", "01", "--checksum", "8").stdout,
                         "sent 2 bytes to sim/k1/kbd\n")
        self.assertEqual(self.control.frames("k1"), [bytes.fromhex(ACK)])
        self.assertEqual(self.json("send", "sim/k1/kbd", "0x0501", "--checksum=8"), {"path": "sim/k1/kbd", "sent": SENT})

        dump = self.ctl("read", "sim/k1/kbd").stdout
        self.assertEqual(dump.splitlines()[0], "00  05 01 00 00 00 00 00 00 f9 00 00 00 00 00 00 00")
        self.assertEqual([line[:2] for line in dump.splitlines()], ["00", "10", "20", "30"])
        self.assertEqual(self.json("read", "sim/k1/kbd"), {"path": "sim/k1/kbd", "answer": ACK})

        exchanged = self.ctl("exchange", "sim/k1/kbd", "05:01", "--checksum", "8").stdout.splitlines()
        self.assertEqual(exchanged[0], "sent 2 bytes to sim/k1/kbd")
        self.assertEqual(exchanged[1], "00  05 01 00 00 00 00 00 00 f9 00 00 00 00 00 00 00")
        self.assertEqual(self.json("exchange", "sim/k1/kbd", "05 01", "--checksum", "8"),
                         {"path": "sim/k1/kbd", "sent": SENT, "answer": ACK})

        # The default check sum is in byte 7; `none` leaves the frame as given.
        self.control("clear k1")
        self.ctl("send", "sim/k1/kbd", "0501")
        self.ctl("send", "sim/k1/kbd", "0501", "--checksum", "none")
        self.assertEqual([f.hex()[:20] for f in self.control.frames("k1")], ["05010000000000f90000", "05010000000000000000"])

    def test_light_modes(self):
        self.plug("keyboard k1 vendor=0", ["sim/k1/kbd"])
        cases = [
            (("music",), "sim/k1/kbd: lighting follows the music", {"path": "sim/k1/kbd", "light": "music"}),
            (("screen", "1"), "sim/k1/kbd: lighting follows display 1",
             {"path": "sim/k1/kbd", "light": "screen", "display": 1}),
            (("screen",), "sim/k1/kbd: lighting follows display 0",
             {"path": "sim/k1/kbd", "light": "screen", "display": 0}),
            (("off",), "sim/k1/kbd: lighting off", {"path": "sim/k1/kbd", "light": "off"}),
        ]
        for mode, human, machine in cases:
            self.assertEqual(self.ctl("light", "sim/k1/kbd", *mode).stdout, human + "\n")
            self.assertEqual(self.json("light", "sim/k1/kbd", *mode), machine)
        self.service.wait_for_line(lambda l: l == "LIGHT TYPE  == Screen(1)")

    def test_watch_prints_each_stream_line_by_line(self):
        # One Add for each of the keyboard's two interfaces, each with the whole list.
        watcher = subprocess.Popen([CTL, "--json", "watch", "devices", "--count", "3"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        first = json.loads(watcher.stdout.readline())
        self.assertEqual((first["stream"], first["event"], first["devices"]), ("devices", "Init", []))
        self.assertRegex(first["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.control("keyboard k1")
        added = [json.loads(watcher.stdout.readline()) for _ in range(2)]
        self.assertEqual([(a["stream"], a["event"]) for a in added], [("devices", "Add")] * 2)
        self.assertIn({"path": "sim/k1/kbd", "kind": "keyboard", "id": ID, "wireless": False, "battery": None,
                       "online": None}, added[1]["devices"])
        self.assertEqual(len(added[1]["devices"]), 2)
        self.assertEqual(watcher.wait(timeout=10), 0)
        self.assertEqual(watcher.stdout.read() + watcher.stderr.read(), "")
        watcher.stdout.close()
        watcher.stderr.close()
        self.wait_listed(["sim/k1/kbd", "sim/k1/vendor"])

        human = self.ctl("watch", "devices", "system", "--count", "2").stdout.splitlines()
        self.assertEqual(len(human), 2)
        self.assertRegex(human[0], r"^\d\d:\d\d:\d\d\.\d{3} devices Init: sim/k1/(kbd|vendor) \(.*\), sim/k1/.*\)$")
        self.assertIn("sim/k1/kbd (keyboard 12345678)", human[0])
        self.assertIn("sim/k1/vendor (vendor)", human[0])
        self.assertRegex(human[1], r"^\d\d:\d\d:\d\d\.\d{3} system cpu [\d.]+ %, memory [\d.]+ %, disk ([\d.]+ %|-), "
                                   r"temperature [\d.]+ C, sent \d+ B, received \d+ B$")
        system = self.json("watch", "system", "--count", "1")
        self.assertEqual(sorted(system), ["cpu", "disk", "memory", "net_received", "net_sent", "stream", "temperature",
                                          "time"])
        self.assertEqual(system["stream"], "system")

        watcher = subprocess.Popen([CTL, "--json", "watch", "vendor", "--count", "1"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=self.env)
        self.report_until_seen(watcher, "k1", "05 0F 01 00")
        out, err = watcher.communicate(timeout=10)
        self.assertEqual((watcher.returncode, err), (0, ""))
        vendor = json.loads(out)
        self.assertEqual((vendor["stream"], vendor["raw"]), ("vendor", "050f0100"))

    def test_vendor_events_in_human_form(self):
        self.plug("keyboard k1", ["sim/k1/kbd", "sim/k1/vendor"])
        watcher = subprocess.Popen([CTL, "watch", "vendor", "--count", "1"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=self.env)
        self.report_until_seen(watcher, "k1", "05 0F 01 00")
        out, err = watcher.communicate(timeout=10)
        self.assertEqual(watcher.returncode, 0, err)
        self.assertRegex(out, r"\A\d\d:\d\d:\d\d\.\d{3} vendor 05 0f 01 00\n\Z")


class FailureTest(CtlCase):
    def test_each_failure_says_one_line_with_its_status(self):
        self.plug("keyboard k1", ["sim/k1/kbd", "sim/k1/vendor"])
        too_long = "00" * 65
        cases = [
            # (arguments, exit status, what the line says)
            (("send", "nowhere", "01"), 4, "no device at 'nowhere'"),
            (("read", "nowhere"), 4, "no device at 'nowhere'"),
            (("exchange", "nowhere", "01"), 4, "no device at 'nowhere'"),
            (("light", "nowhere", "music"), 4, "no device at 'nowhere'"),
            (("send", "sim/k1/vendor", "01"), 1, "the service refused: cant sent msg to vender"),
            (("read", "sim/k1/vendor"), 1, "the service refused: cant read msg from vender"),
            (("send", "sim/k1/kbd", too_long), 1, "the service refused: cmd buf lenthg > 64"),
            (("light", "sim/k1/vendor", "music"), 1, "is a vendor interface"),
            (("frobnicate",), 2, "unknown command 'frobnicate'"),
            ((), 2, "no command given"),
            (("send", "sim/k1/kbd", "zz"), 2, "'zz' is not hex"),
            (("send", "sim/k1/kbd", "123"), 2, "not whole bytes"),
            (("send", "sim/k1/kbd"), 2, "no frame given"),
            (("send", "sim/k1/kbd", "01", "--checksum", "9"), 2, "--checksum is 7, 8 or none"),
            (("read", "sim/k1/kbd", "01"), 2, "takes only the device path"),
            (("light", "sim/k1/kbd", "disco"), 2, "the mode is music, screen [DISPLAY] or off"),
            (("light", "sim/k1/kbd", "screen", "one"), 2, "the display is a number"),
            (("watch", "keyboards"), 2, "unknown stream 'keyboards'"),
            (("watch", "--count", "0"), 2, "--count wants a whole number"),
            (("devices", "--frobnicate"), 2, "unknown option '--frobnicate'"),
            (("devices", "--count", "1"), 2, "option --count does not apply here"),
            (("devices", "--address"), 2, "option --address needs a value"),
            (("--address", "127.0.0.1:1", "devices"), 3, "cannot reach the service at 127.0.0.1:1"),
        ]
        for args, status, says in cases:
            with self.subTest(args=args):
                self.assertIn(says, self.ctl(*args, status=status).stderr)
        for args, status, says in cases[:5]:
            with self.subTest(json=args):
                self.assertIn(says, self.ctl("--json", *args, status=status).stderr)

    def test_every_command_needs_a_running_service_except_the_local_ones(self):
        self.service.stop()
        for args in (("devices",), ("watch",), ("send", "sim/k1/kbd", "01"), ("read", "sim/k1/kbd"),
                     ("exchange", "sim/k1/kbd", "01"), ("light", "sim/k1/kbd", "off")):
            with self.subTest(args=args):
                said = self.ctl(*args, status=3).stderr
                self.assertEqual(said, "qv-ctl: cannot reach the service at localhost:3814 (is it running? "
                                       "systemctl --user status qv-driver.service)\n")
        for args in (("table",), ("udev-rule",), ("trace",), ("--version",), ("help",)):
            self.ctl(*args)


class HelpTest(CtlCase):
    def test_help_for_each_command_and_the_version(self):
        overview = self.ctl("--help").stdout
        self.assertTrue(overview.startswith("Usage: qv-ctl "))
        self.assertEqual(self.ctl("help").stdout, overview)
        for command in ("devices", "watch", "send", "read", "exchange", "light", "table", "udev-rule", "trace", "help"):
            with self.subTest(command=command):
                self.assertIn(f"  {command}", overview)
                text = self.ctl(command, "--help").stdout
                self.assertTrue(text.startswith(f"Usage: qv-ctl {command}"), text)
                self.assertEqual(self.ctl("help", command).stdout, text)
        self.assertRegex(self.ctl("--version").stdout, r"\Aqv-ctl \d+\.\d+\.\d+\n\Z")

    def test_trace_says_how_to_turn_tracing_on(self):
        text = self.ctl("trace").stdout
        for needed in ("QV_DRIVER_TRACE=1", "systemctl --user edit qv-driver.service", "qv-driver --trace",
                       "~/.config/systemd/user/qv-driver.service.d/trace.conf", "journalctl --user -u qv-driver.service"):
            self.assertIn(needed, text)
        said = self.json("trace")
        self.assertEqual(said["environment"], "QV_DRIVER_TRACE=1")
        self.assertEqual(said["drop_in_text"], "[Service]\nEnvironment=QV_DRIVER_TRACE=1\n")


ADDED = ("support = [\n"
         "  { vid = 0x1234, pid = 0x5678, usage = 6, usage_page = 1, interface_number = 0 },\n"
         "]\n")


class TableFileTest(CtlCase):
    """A keyboard added in the user's table file: the simulator (the service) opens it, and
    qv-ctl shows it in the table and in the udev rule."""

    def write_tables(self, folder):
        with open(os.path.join(folder, "devices.toml"), "w") as file:
            file.write(ADDED)

    def test_added_keyboard_is_served_shown_and_ruled(self):
        user_file = os.path.join(self.config_home, "qv-driver", "devices.toml")
        self.plug("keyboard k9 vid=1234 pid=5678", ["sim/k9/kbd", "sim/k9/vendor"])

        text = self.ctl("table").stdout
        self.assertIn(f"  {user_file}  1 keyboard row, 0 boot-mode rows, 0 vendor shapes\n", text)
        self.assertRegex(text, r"\n  built-in +12 keyboard rows, 4 boot-mode rows, 1 vendor shape\n")
        self.assertRegex(text, r"\nkeyboard +1234:5678 +0x0001 +6 +0 +" + re.escape(user_file) + r"\n")
        self.assertRegex(text, r"\nKIND +VID:PID +USAGE PAGE +USAGE +INTERFACE +SOURCE\n")

        table = self.json("table")
        self.assertEqual([s["name"] for s in table["sources"]], ["built-in", user_file])
        self.assertIn({"list": "support", "vid": "1234", "pid": "5678", "usage": 6, "usage_page": 1,
                       "interface_number": 0, "report_id": None, "source": user_file}, table["rows"])
        self.assertEqual(len(table["rows"]), 12 + 4 + 1 + 1)

        rule = self.ctl("udev-rule").stdout
        self.assertTrue(rule.startswith(f"# Generated by qv-ctl udev-rule from the device tables built-in, {user_file};"))
        self.assertIn('SUBSYSTEM=="hidraw", ATTRS{idVendor}=="1234", ATTRS{idProduct}=="5678", TAG+="uaccess", '
                      'TAG+="systemd", ENV{SYSTEMD_USER_WANTS}+="qv-driver.service"\n', rule)
        self.assertIn('ATTRS{idVendor}=="fff0", ATTRS{idProduct}=="0001"', rule)
        self.assertEqual(self.json("udev-rule"), {"rule": rule})



class BadTableFileTest(CtlCase):
    def write_tables(self, folder):
        with open(os.path.join(folder, "devices.toml"), "w") as file:
            file.write(ADDED + "boot = [\n"
                       "  { vid = 0x1234, pid = 0x5678, usage = 1, usage_page = 0xFF01, interface_number = -1 },\n]\n")

    def test_a_bad_file_is_named_with_its_line_and_the_rest_still_serves(self):
        user_file = os.path.join(self.config_home, "qv-driver", "devices.toml")
        fault = "a keyboard and a keyboard in boot mode with one vid/pid pair: 1234:5678 usage 1/0xff01 interface -1"
        line = f"device table {user_file}:5: {fault}; the file is skipped"
        deadline = time.monotonic() + 5
        while self.service.errors() != [line]:
            self.assertLess(time.monotonic(), deadline, self.service.errors())
            time.sleep(0.05)
        self.control("keyboard k9 vid=1234 pid=5678")
        self.plug("keyboard k1", ["sim/k1/kbd"])  # the built-in table still serves
        self.assertNotIn("sim/k9/kbd", {d["path"] for d in self.json("devices")["devices"]})

        self.assertIn(f"  {user_file}  skipped: {line}\n", self.ctl("table").stdout)
        self.assertEqual(self.json("table")["sources"][1], {"name": user_file, "skipped": {"line": 5, "fault": fault}})
        rule = self.ctl("udev-rule")
        self.assertEqual(rule.stderr, f"qv-ctl: {line}\n")
        self.assertNotIn('"1234"', rule.stdout)


if __name__ == "__main__":
    unittest.main()
