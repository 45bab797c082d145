"""Calls every method of the service once, on one connection, and prints one JSON line:
each method's outcome, "OK" or the status code's name. Run as another user or in another
network namespace, so it needs nothing but Python's grpc and the generated modules (on
PYTHONPATH, or through QV_DRIVER_STUBS).

    probe.py ADDRESS

A stream is OK once it sent a message; watchVender sends none until a keyboard reports,
so an open one ends in DEADLINE_EXCEEDED here."""

import json
import os
import sys

sys.path.insert(0, os.environ.get("QV_DRIVER_STUBS", ""))

import grpc  # noqa: E402
import driver_pb2 as pb  # noqa: E402
import driver_pb2_grpc as pb_grpc  # noqa: E402

CALLS = {
    "watchDevList": (pb.Empty(), 10),
    "watchVender": (pb.Empty(), 1),
    "watchSystemInfo": (pb.Empty(), 10),
    "sendMsg": (pb.SendMsg(device_path="nowhere", msg=b"\x05"), 10),
    "readMsg": (pb.ReadMsg(device_path="nowhere"), 10),
    "setLightType": (pb.SetLight(device_path="nowhere"), 10),
}


def outcome(stub, method, request, timeout):
    try:
        answer = getattr(stub, method)(request, timeout=timeout)
        if method.startswith("watch"):
            next(answer)
            answer.cancel()
        return "OK"
    except grpc.RpcError as error:
        return error.code().name


def main(address):
    with grpc.insecure_channel(address) as channel:
        grpc.channel_ready_future(channel).result(timeout=10)
        stub = pb_grpc.DriverGrpcStub(channel)
        print(json.dumps({method: outcome(stub, method, *call) for method, call in CALLS.items()}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
