"""Runs the service (or the simulator) as a child process and talks to it over gRPC."""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import grpc
from grpc_tools import protoc

ADDRESS = "localhost:3814"
_HERE = os.path.dirname(os.path.abspath(__file__))
_PROTO_DIR = os.path.join(_HERE, "..", "..", "proto")


_stubs = None


def load_stubs():
    """Generates the Python message and stub modules for driver.proto (once) into a temp dir
    that every user may read; child processes find it through QV_DRIVER_STUBS."""
    global _stubs
    if _stubs:
        return _stubs
    out = os.environ.get("QV_DRIVER_STUBS")
    if not out:
        out = tempfile.mkdtemp(prefix="driver_proto_")
        os.chmod(out, 0o755)
        status = protoc.main(["protoc", f"-I{_PROTO_DIR}", f"--python_out={out}", f"--grpc_python_out={out}",
                              os.path.join(_PROTO_DIR, "driver.proto")])
        if status != 0:
            raise RuntimeError("protoc failed")
        os.environ["QV_DRIVER_STUBS"] = out
    sys.path.insert(0, out)
    import driver_pb2
    import driver_pb2_grpc
    _stubs = driver_pb2, driver_pb2_grpc
    return _stubs


def socket_unit_sockets():
    """Port 3814 on both loopback addresses, listening, as the service's socket unit holds it."""
    sockets = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind((host, 3814))
        sock.listen(16)
        sockets.append(sock)
    return sockets


def resident_kib(pid):
    """A process's resident memory (VmRSS), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def wait_until(predicate, what, timeout=30.0):
    """The predicate's first true value, asked again every 50 ms until `timeout` seconds have passed.
    `what` says what was awaited; a function is asked at the end, to tell how far it got."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what() if callable(what) else what}: not within {timeout} s")
        time.sleep(0.05)


class Service:
    """The executable under test, with its standard output collected line by line.
    `wrapper`: a command that runs it in place of itself (prlimit, setpriv, unshare), so
    that the process is the service's all the same."""

    def __init__(self, executable, args=(), env=None, wrapper=(), pass_fds=()):
        self.process = subprocess.Popen([*wrapper, executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1, env=env, pass_fds=pass_fds)
        self.stopped = False  # by stop(), not by itself
        self.lines = []
        self.error_lines = []
        self._new_lines = queue.Queue()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # Read as it comes: a full pipe would stall the service in its next write there.
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()
        self.started_at = time.monotonic()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            with self._lock:
                self.lines.append(line)
            self._new_lines.put(line)

    def _read_errors(self):
        for line in self.process.stderr:
            with self._lock:
                self.error_lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def errors(self):
        with self._lock:
            return list(self.error_lines)

    def wait_for_line(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        for line in self.output():
            if predicate(line):
                return line
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no matching line within {timeout} s; output so far: {self.output()}")
            try:
                line = self._new_lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if predicate(line):
                return line

    def wait_for_count(self, predicate, count, timeout=10.0):
        """Waits until `count` lines of the output match; returns the matching lines."""
        deadline = time.monotonic() + timeout
        while True:
            matching = [line for line in self.output() if predicate(line)]
            if len(matching) >= count:
                return matching
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"{len(matching)} of {count} matching lines within {timeout} s; "
                                     f"output so far: {self.output()}")
            try:
                self._new_lines.get(timeout=remaining)
            except queue.Empty:
                pass

    def channel(self, address=ADDRESS):
        channel = grpc.insecure_channel(address)
        grpc.channel_ready_future(channel).result(timeout=10)
        return channel

    def resident_kib(self):
        return resident_kib(self.process.pid)

    def stop(self):
        self.stopped = True
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=5)
        self._error_reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()


class Control:
    """The simulator's control port: one command line in, one answer line out."""

    def __init__(self, port=3815, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self._file = self._socket.makefile("rw", encoding="ascii", newline="\n")

    def __call__(self, line):
        self._file.write(line + "\n")
        self._file.flush()
        answer = self._file.readline().rstrip("\n")
        if not answer.startswith("ok"):
            raise AssertionError(f"{line!r}: {answer}")
        return answer[3:]

    def burst(self, lines):
        """Sends every line at once, then takes their answers."""
        self._file.write("".join(line + "\n" for line in lines))
        self._file.flush()
        for line in lines:
            answer = self._file.readline().rstrip("\n")
            if not answer.startswith("ok"):
                raise AssertionError(f"{line!r}: {answer}")

    def frames(self, name):
        return [bytes.fromhex(frame) for frame in self(f"frames {name}").split()]

    def close(self):
        self._file.close()
        self._socket.close()


class StreamReader:
    """Reads a server stream on a thread of its own, so that a test can wait for items."""

    def __init__(self, call):
        self.call = call
        self.items = []
        self._times = []  # time.monotonic() of each item's arrival
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            for item in self.call:
                with self._changed:
                    self.items.append(item)
                    self._times.append(time.monotonic())
                    self._changed.notify_all()
        except grpc.RpcError:
            pass

    def wait_for(self, predicate, timeout=10.0, after=0):
        """The first item (in arrival order, from the item numbered `after` on) that satisfies predicate."""
        with self._changed:
            deadline = time.monotonic() + timeout
            while True:
                for item in self.items[after:]:
                    if predicate(item):
                        return item
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no matching item within {timeout} s; got {len(self.items)}, the last: "
                                         f"{self.items[-5:]}")
                self._changed.wait(remaining)

    def snapshot(self):
        with self._changed:
            return list(self.items)

    def times(self):
        with self._changed:
            return list(self._times)

    def count(self):
        with self._changed:
            return len(self.items)

    def cancel(self):
        self.call.cancel()
        self._thread.join(timeout=5)


def config_environment(config_home):
    """The environment with XDG_CONFIG_HOME at a folder of the test's own, so that no
    device table file of the machine's user counts."""
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = config_home
    return env


class SimulatorCase(unittest.TestCase):
    """A fresh simulator for each test (QV_DRIVER_SIM), its control port and a gRPC stub.
    A subclass may give the simulator arguments, and table files through write_tables."""

    simulator_args = ()

    def write_tables(self, folder):
        """Writes device table files into FOLDER ($XDG_CONFIG_HOME/qv-driver) before the start."""

    def setUp(self):
        pb, pb_grpc = load_stubs()
        self.pb = pb
        self.config_home = tempfile.mkdtemp(prefix="qv_config_")
        self.addCleanup(shutil.rmtree, self.config_home, True)
        os.makedirs(os.path.join(self.config_home, "qv-driver"))
        self.write_tables(os.path.join(self.config_home, "qv-driver"))
        self.env = config_environment(self.config_home)
        self.service = Service(os.environ["QV_DRIVER_SIM"], self.simulator_args, env=self.env)
        self.service.wait_for_line(lambda l: l.startswith("addr :: "))
        self.control = Control()
        self.channel = self.service.channel()
        self.stub = pb_grpc.DriverGrpcStub(self.channel)
        self.streams = []

    def tearDown(self):
        died = None if self.service.stopped else self.service.process.poll()
        for stream in self.streams:
            stream.cancel()
        self.channel.close()
        self.control.close()
        self.service.stop()
        if died is not None:
            self.fail(f"the service ended by itself (status {died}); its error output: "
                      f"{self.service.error_lines[-40:]}")

    def frames_until(self, name, predicate, timeout=8.0):
        """The frames keyboard `name` received, once they satisfy predicate."""
        deadline = time.monotonic() + timeout
        while True:
            frames = self.control.frames(name)
            if predicate(frames):
                return frames
            if time.monotonic() > deadline:
                raise AssertionError(f"{name}: no matching frames within {timeout} s; got {[f[:8].hex() for f in frames]}; "
                                     f"the service said {self.service.output()[-15:]}, "
                                     f"on its error output {self.service.errors()[-15:]}")
            time.sleep(0.05)

    def watch(self, method="watchDevList"):
        stream = StreamReader(getattr(self.stub, method)(self.pb.Empty()))
        self.streams.append(stream)
        return stream


def run_probe(address, wrapper=()):
    """Runs probe.py under `wrapper` (another user, another network namespace) from a
    folder every user may read; its outcomes, method by method."""
    load_stubs()
    script = os.path.join(os.environ["QV_DRIVER_STUBS"], "probe.py")
    shutil.copyfile(os.path.join(_HERE, "probe.py"), script)
    os.chmod(script, 0o644)
    done = subprocess.run([*wrapper, sys.executable, script, address], capture_output=True, text=True, timeout=60,
                          cwd="/")
    if done.returncode != 0:
        raise AssertionError(f"probe failed ({done.returncode}): {done.stderr}")
    return json.loads(done.stdout)
