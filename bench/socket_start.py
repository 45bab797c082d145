"""Time from a client's connection to a socket-started service until its first answer: the
sockets held as systemd's socket unit holds them, systemd-socket-activate starting the
service at the connection (as the unit does), a sendMsg answered; ROUNDS rounds, each after
the service ended its quiet spell (1 s).

    bench/socket_start.py BUILD_DIR [ROUNDS]     (port 3814 free: run it inside unshare -n)
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import load_stubs, socket_unit_sockets  # noqa: E402

import grpc  # noqa: E402

pb, pb_grpc = load_stubs()


def main(build, rounds):
    sockets = socket_unit_sockets()
    fds = [s.fileno() for s in sockets]
    script = f'exec 3<&{fds[0]} 4<&{fds[1]}; LISTEN_FDS=2 LISTEN_PID=$$ exec systemd-socket-activate "$0" --quiet-exit=1'
    took = []
    for _ in range(rounds):
        service = subprocess.Popen(["bash", "-c", script, os.path.join(build, "qv-driver")], pass_fds=fds,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)  # systemd-socket-activate is waiting; the service is not running
        started = time.monotonic()
        with grpc.insecure_channel("localhost:3814") as channel:
            pb_grpc.DriverGrpcStub(channel).sendMsg(pb.SendMsg(device_path="nowhere"), timeout=30)
        took.append(1000 * (time.monotonic() - started))
        service.wait(timeout=30)
    print(f"connection to first answer, {rounds} starts: median {statistics.median(took):.0f} ms, "
          f"min {min(took):.0f} ms, max {max(took):.0f} ms")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 10)
