"""Light modes end to end: the simulator, a real gRPC client, and the audio and display
servers of the test script: PulseAudio and X (PULSE_SERVER, DISPLAY), or PipeWire and a
Wayland compositor with the desktop portal (WAYLAND_DISPLAY). QV_TEST_SERVERS restarts
them and paints the display."""

import math
import os
import struct
import subprocess
import tempfile
import time
import unittest

from harness import SimulatorCase, load_stubs

pb, pb_grpc = load_stubs()

MUSIC, SCREEN, ANNOUNCE, STATE = 0x0D, 0x0E, 0xFE, 0xFB


def tone_file(seconds=20):
    """A 1 kHz tone of amplitude 1.0, stereo float at 48 kHz."""
    path = os.path.join(tempfile.gettempdir(), f"qv_tone_{os.getpid()}.raw")
    if not os.path.exists(path):
        frame = [math.sin(2 * math.pi * 1000 * n / 48000) for n in range(48)]  # 1 ms repeats exactly
        period = b"".join(struct.pack("<ff", v, v) for v in frame)
        with open(path, "wb") as out:
            out.write(period * (1000 * seconds))
    return path


def servers(*command):
    """scripts/test-servers, or for a plain X session without it, xsetroot for painting."""
    script = os.environ.get("QV_TEST_SERVERS")
    if script:
        subprocess.run([script, *command], check=True, stdout=subprocess.DEVNULL)
    elif command[0] == "colour":
        subprocess.run(["xsetroot", "-solid", "#" + command[1]], check=True)
    else:
        raise unittest.SkipTest("needs scripts/test-servers to restart a server")


@unittest.skipUnless(os.environ.get("PULSE_SERVER") and (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")),
                     "needs the test servers")
class LightModeTest(SimulatorCase):
    def setUp(self):
        super().setUp()
        self.player = None

    def tearDown(self):
        if self.player:
            self.player.kill()
            self.player.wait()
        super().tearDown()

    def play(self):
        if self.player:
            self.player.kill()
            self.player.wait()
        self.player = subprocess.Popen(["pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2", tone_file()],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def plug(self, kind, name, *options):
        stream = self.watch()
        self.control(" ".join((kind, name) + options))
        return stream.wait_for(lambda l: any(d.path == f"sim/{name}/kbd" for d in l.dev_list))

    def set_light(self, name, light_type, screen_id=0):
        self.stub.setLightType(pb.SetLight(device_path=f"sim/{name}/kbd", light_type=light_type, screen_id=screen_id),
                               timeout=10)

    def capture_streams(self):
        return subprocess.run(["pactl", "list", "short", "source-outputs"], capture_output=True, text=True).stdout.strip()

    def test_keyboard_reporting_music_gets_music_frames_from_registration_on(self):
        added = self.plug("keyboard", "k1", "effect=16", "vendor=0")
        self.assertEqual(added.type, pb.Add)
        self.service.wait_for_line(lambda l: l == "LIGHT TYPE  == Music2")
        self.play()
        # The worked example's bars; a busy machine may glitch the tone in a frame or two.
        expected = [1, 6, 6, 6, 3, 1]
        worked = lambda f: f[0] == MUSIC and list(f[8 + 19:8 + 25]) == expected
        frames = self.frames_until("k1", lambda fs: any(worked(f) for f in fs), timeout=15)
        music = next(f for f in frames if worked(f))
        self.assertEqual(music[1:7], bytes(6))
        self.assertEqual(music[7], (~sum(music[:7])) & 0xFF)

    def test_receiver_keyboard_gets_the_announcement_and_the_packed_form(self):
        self.plug("receiver", "r1", "effect=16", "vendor=0")
        self.play()
        frames = self.frames_until("r1", lambda fs: any(f[0] == MUSIC for f in fs))
        first = next(i for i, f in enumerate(frames) if f[0] == MUSIC)
        self.assertEqual(frames[first - 1][:2], bytes([ANNOUNCE, 0x0C]))
        self.assertEqual(frames[first][16:], bytes(48))  # 30 bytes before padding, zeros from 16 on

    def test_switching_to_screen_stops_the_music_and_sends_colours(self):
        self.plug("keyboard", "k1", "effect=16", "vendor=0")
        self.play()
        self.frames_until("k1", lambda fs: any(f[0] == MUSIC for f in fs))
        self.assertNotEqual(self.capture_streams(), "")

        self.set_light("k1", 1, 5)  # beyond the last display: the primary one
        self.service.wait_for_line(lambda l: l == "LIGHT TYPE  == Screen(5)")
        self.service.wait_for_line(lambda l: l == "screen start")
        servers("colour", "102030")
        self.frames_until("k1", lambda fs: any(f[:4] == bytes([SCREEN, 0x10, 0x20, 0x30]) for f in fs), timeout=15)
        self.assertEqual(self.capture_streams(), "")  # the only music keyboard left: capture stopped
        self.control("clear k1")
        time.sleep(0.5)
        self.assertFalse(any(f[0] == MUSIC for f in self.control.frames("k1")))

        self.set_light("k1", 2)
        self.service.wait_for_line(lambda l: l == "screen stop")
        self.control("clear k1")
        servers("colour", "405060")
        time.sleep(0.5)
        self.assertEqual(self.control.frames("k1"), [])

    def test_unknown_light_type_is_music_and_unknown_path_is_one_line(self):
        self.plug("keyboard", "k1", "vendor=0")
        # Registered with no host-driven effect: Other, in no list, which stops both sources.
        self.service.wait_for_line(lambda l: l == "LIGHT TYPE  == Other")
        self.service.wait_for_line(lambda l: l == "screen stop")
        lines = self.service.output()
        self.assertIn("screen stop", lines[lines.index("LIGHT TYPE  == Other"):])
        self.set_light("k1", 9, 3)
        self.service.wait_for_line(lambda l: l == "LIGHT TYPE  == Music2")
        self.stub.setLightType(pb.SetLight(device_path="sim/nowhere", light_type=0))
        self.service.wait_for_line(lambda l: l.startswith("EEEE \""))
        self.assertEqual(self.service.output().count('EEEE "cant find path "'), 1)
        self.plug("keyboard", "k2")  # a vendor entry: nothing changes, still OK
        before = len(self.service.output())
        self.stub.setLightType(pb.SetLight(device_path="sim/k2/vendor", light_type=1))
        time.sleep(0.2)
        self.assertFalse(any(l.startswith("LIGHT TYPE") for l in self.service.output()[before:]))

    def test_vendor_activity_holds_every_keyboards_frames_back(self):
        self.plug("keyboard", "k1", "effect=16")
        self.plug("keyboard", "k2", "effect=16", "vid=FFF2", "vendor=0")
        self.play()
        self.frames_until("k2", lambda fs: any(f[0] == MUSIC for f in fs))
        self.control("report k1 05 0F 01 00")
        self.service.wait_for_line(lambda l: l == "VVVEEENNNDDDERRRR  1")
        time.sleep(0.1)
        self.control("clear k2")
        time.sleep(0.5)
        self.assertFalse(any(f[0] == MUSIC for f in self.control.frames("k2")))
        self.control("report k1 05 0F 00 00")
        self.frames_until("k2", lambda fs: any(f[0] == MUSIC for f in fs))

    def test_no_light_frame_cuts_into_a_client_exchange(self):
        self.plug("receiver", "r1", "effect=16", "vendor=0", "polls=4")
        self.play()
        self.frames_until("r1", lambda fs: any(f[0] == MUSIC for f in fs))
        self.control("clear r1")
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/r1/kbd", msg=b"\x05\x01", check_sum_type=2)).err, "")
        frames = [f[0] for f in self.control.frames("r1")]
        command = frames.index(0x05)
        handshake = frames.index(STATE)
        self.assertLess(handshake, command)
        self.assertEqual(set(frames[handshake:command]), {STATE})

    def test_music_goes_dark_while_the_audio_server_is_away_and_comes_back(self):
        self.plug("keyboard", "k1", "effect=16", "vendor=0")
        self.play()
        self.frames_until("k1", lambda fs: any(f[0] == MUSIC and f[8 + 21] == 6 for f in fs))
        servers("stop", "audio")
        # Level 0 once, after the last sound.
        silent = bytes(32)
        self.frames_until("k1", lambda fs: fs and any(f[0] == MUSIC for f in fs) and
                          [f for f in fs if f[0] == MUSIC][-1][8:40] == silent)
        time.sleep(0.3)
        self.control("clear k1")
        time.sleep(1.0)
        self.assertFalse(any(f[0] == MUSIC for f in self.control.frames("k1")), "music frames while nothing plays")
        servers("start", "audio")
        self.service.wait_for_line(lambda l: l == "CPAL STOP")
        self.play()
        self.frames_until("k1", lambda fs: any(f[0] == MUSIC and f[8 + 21] == 6 for f in fs), timeout=15)

    def test_screen_comes_back_after_the_display_server_restarts(self):
        self.plug("keyboard", "k1", "vendor=0")
        self.set_light("k1", 1)
        self.service.wait_for_line(lambda l: l == "screen start")
        servers("restart", "display")
        self.service.wait_for_line(lambda l: l.startswith("screen capture lost: "), timeout=15)
        deadline = time.monotonic() + 45  # a compositor's restart restarts the portal's back end too
        while self.service.output().count("screen start") < 2:
            self.assertLess(time.monotonic(), deadline, f"the capture was not opened again: {self.service.output()}")
            time.sleep(0.1)
        servers("colour", "0a0b0c")
        self.frames_until("k1", lambda fs: any(f[:4] == bytes([SCREEN, 0x0A, 0x0B, 0x0C]) for f in fs), timeout=15)

    def test_a_display_server_that_does_not_answer_holds_up_no_other_keyboard(self):
        lists = self.watch()
        for name in ("k1", "k2", "k4"):
            self.control(f"keyboard {name} vendor=0")
        lists.wait_for(lambda l: {"sim/k1/kbd", "sim/k2/kbd", "sim/k4/kbd"} <= set(paths(l)))
        servers("pause", "display")
        self.addCleanup(servers, "resume", "display")
        # The screen source asks the display server for its displays, and gets no answer.
        self.set_light("k1", 1)
        self.service.wait_for_line(lambda l: l == "LIGHT TYPE  == Screen(0)")
        # Meanwhile: a keyboard unplugged, one plugged, another's mode changed.
        seen = lists.count()
        self.control("unplug k2")
        lists.wait_for(lambda l: l.type == pb.Remove and "sim/k2/kbd" not in paths(l), after=seen)
        self.control("keyboard k3 vendor=0")
        lists.wait_for(lambda l: l.type == pb.Add and "sim/k3/kbd" in paths(l), after=seen)
        self.set_light("k4", 0)
        self.service.wait_for_line(lambda l: l == "LIGHT TYPE  == Music2")
        self.assertNotIn("screen start", self.service.output(), "the display server answered while stopped")
        # Once it answers, the keyboard that asked for the screen gets it.
        servers("resume", "display")
        self.service.wait_for_line(lambda l: l == "screen start", timeout=30)
        servers("colour", "203040")
        self.frames_until("k1", lambda fs: any(f[:4] == bytes([SCREEN, 0x20, 0x30, 0x40]) for f in fs), timeout=15)

    def test_a_receiver_asleep_at_plug_in_keeps_the_clients_mode_when_it_wakes(self):
        lists = self.watch()
        self.control("receiver r1 power=off effect=16 vendor=0")  # it would report music, were it awake
        lists.wait_for(lambda l: "sim/r1/kbd" in paths(l))
        self.set_light("r1", 1)
        self.service.wait_for_line(lambda l: l == "screen start", timeout=30)
        self.control("power r1 on")
        lists.wait_for(lambda l: any(d.path == "sim/r1/kbd" and d.is_online and d.id for d in l.dev_list), timeout=12)
        # Its id is read on waking; its mode is the client's still: colours, and no music. (A
        # colour in the second after that reading is skipped: the screen changes till one comes.)
        self.control("clear r1")
        wanted = bytes([SCREEN, 0x0A, 0x0B, 0x0C])
        deadline = time.monotonic() + 15
        while not any(f[:4] == wanted for f in self.control.frames("r1")):
            self.assertLess(time.monotonic(), deadline, f"no colour reached the keyboard: {self.service.output()}")
            for colour in ("000000", "0a0b0c"):
                servers("colour", colour)
                time.sleep(0.1)
        modes = [l for l in self.service.output() if l.startswith("LIGHT TYPE  == ")]
        self.assertEqual(modes, ["LIGHT TYPE  == Other", "LIGHT TYPE  == Screen(0)"])
        self.assertFalse(any(f[0] == MUSIC for f in self.control.frames("r1")))


def paths(device_list):
    return [d.path for d in device_list.dev_list]


if __name__ == "__main__":
    unittest.main(verbosity=2)
