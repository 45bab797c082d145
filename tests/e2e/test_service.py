"""The service end to end: the real executable, a real gRPC client over TCP."""

import os
import sys
import threading
import time
import unittest

import grpc

from harness import Service, load_stubs

EXECUTABLE = os.environ["QV_DRIVER"]
pb, pb_grpc = load_stubs()
METHOD = "/driver.DriverGrpc/"


def raw_unary(channel, method):
    return channel.unary_unary(METHOD + method, request_serializer=None, response_deserializer=None)


def raw_stream(channel, method):
    return channel.unary_stream(METHOD + method, request_serializer=None, response_deserializer=None)


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(EXECUTABLE)
        cls.service.wait_for_line(lambda l: l.startswith("addr :: "))
        cls.channel = cls.service.channel()
        cls.stub = pb_grpc.DriverGrpcStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.service.stop()

    def test_address_line_names_loopback(self):
        self.assertEqual(self.service.output()[0], "addr :: [::1]:3814")

    def test_second_instance_fails_to_bind_and_exits_1(self):
        second = Service(EXECUTABLE)
        try:
            self.assertEqual(second.process.wait(timeout=10), 1)
            second.wait_for_line(lambda l: l.startswith("err ==== "))
            lines = second.output()
            self.assertEqual(lines[0], "addr :: [::1]:3814")
            self.assertTrue(lines[1].startswith("err ==== "), lines)
            self.assertIn("Address already in use", lines[1])
        finally:
            second.stop()

    def test_system_info_arrives_every_two_seconds_with_plausible_figures(self):
        stream = self.stub.watchSystemInfo(pb.Empty())
        try:
            first = next(stream)
            second = next(stream)
        finally:
            stream.cancel()
        for sample in (first, second):
            self.assertGreater(sample.memory_usage, 0.0)
            self.assertLessEqual(sample.memory_usage, 100.0)
            self.assertGreaterEqual(sample.cpu_usage, 0.0)
            self.assertLessEqual(sample.cpu_usage, 100.0)
            self.assertTrue(sample.disk_usage != sample.disk_usage or 0.0 <= sample.disk_usage <= 100.0)

    def test_cancelled_stream_gives_one_sender_error_at_the_next_sample(self):
        keep = self.stub.watchSystemInfo(pb.Empty())
        cancelled = self.stub.watchSystemInfo(pb.Empty())
        next(keep)
        next(cancelled)
        before = self.service.output().count("sender errrrr channel closed")
        cancelled.cancel()
        next(keep)  # the next sample finds the closed stream
        next(keep)
        keep.cancel()
        closed = lambda l: l == "sender errrrr channel closed"
        self.assertEqual(len(self.service.wait_for_count(closed, before + 1)) - before, 1)

    def test_vender_stream_stays_open_and_silent(self):
        stream = self.stub.watchVender(pb.Empty())
        got = []
        def read():
            try:
                got.extend(stream)
            except grpc.RpcError:
                pass  # cancelled below

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout=1.5)
        self.assertTrue(reader.is_alive(), "the server ended the stream")
        self.assertEqual(got, [])
        stream.cancel()
        reader.join(timeout=5)

    def test_unknown_method_answers_unimplemented(self):
        for path in ("/driver.DriverGrpc/noSuchMethod", "/other.Service/watchVender"):
            with self.assertRaises(grpc.RpcError) as caught:
                self.channel.unary_unary(path)(b"", timeout=5)
            self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED, path)

    def test_undecodable_request_answers_internal_with_the_fixed_prefix(self):
        cases = {
            "truncated varint": b"\x08\xff",
            "field number 0": b"\x00\x01",
            "bad wire type": b"\x0f\x01",
        }
        for name, body in cases.items():
            stream = raw_stream(self.channel, "watchSystemInfo")(body, timeout=5)
            with self.assertRaises(grpc.RpcError) as caught:
                next(stream)
            self.assertEqual(caught.exception.code(), grpc.StatusCode.INTERNAL, name)
            self.assertTrue(caught.exception.details().startswith("failed to decode Protobuf message: "), name)

    def test_unknown_fields_in_an_empty_request_are_ignored(self):
        stream = raw_stream(self.channel, "watchSystemInfo")(b"\x08\x01\x12\x03abc", timeout=10)
        self.assertIsNotNone(next(stream))
        stream.cancel()

    def test_compressed_request_answers_unimplemented_and_writes_nothing(self):
        # gRPC sends a message that compression would not shrink as it is: these shrink.
        padded = bytes([0x2A, 0xC8, 0x01]) + bytes(200)  # an unknown field of 200 zeros
        calls = {
            "stream": lambda c: next(raw_stream(self.channel, "watchSystemInfo")(padded, compression=c, timeout=5)),
            "unary": lambda c: self.stub.sendMsg(pb.SendMsg(device_path="nowhere", msg=bytes(64)), compression=c,
                                                 timeout=5),
        }
        for name, call in calls.items():
            for algorithm in (grpc.Compression.Gzip, grpc.Compression.Deflate):
                with self.assertRaises(grpc.RpcError) as caught:
                    call(algorithm)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED, (name, algorithm))
                self.assertEqual(caught.exception.details(), "Message compressed, compression support not enabled.")
        # No client's request gets a line onto the service's error console.
        self.assertEqual(self.service.errors(), [])


class StartupTest(unittest.TestCase):
    def test_first_sample_comes_about_two_seconds_after_start(self):
        service = Service(EXECUTABLE)
        try:
            channel = service.channel()
            stream = pb_grpc.DriverGrpcStub(channel).watchSystemInfo(pb.Empty())
            first = next(stream)
            elapsed = time.monotonic() - service.started_at
            stream.cancel()
            channel.close()
        finally:
            service.stop()
        self.assertGreater(elapsed, 1.8)
        self.assertLess(elapsed, 4.0)
        # The first sample spans only the moment between two back-to-back readings.
        self.assertEqual((first.net_sent, first.net_received), (0, 0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
