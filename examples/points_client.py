"""A TamsioClient on the simulated sensor's point-group stream: starts
`nimbar-sim --point-groups` on loopback, prints frames per second, points per
frame and the share of valid points for a few seconds, then releases the client
and ends the simulator.

    pip install .          # installs tamsio_api and nimbar-sim
    python examples/points_client.py [--group 239.255.42.1] [--port 5678] [--interface 127.0.0.1]
"""
import argparse
import shutil
import subprocess
import sys
import time

import tamsio_api

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--group", default="239.255.42.1", help="multicast group (default 239.255.42.1)")
parser.add_argument("--port", type=int, default=5678, help="UDP port (default 5678)")
parser.add_argument("--interface", default="127.0.0.1",
                    help="address the simulator sends from and the client joins on (default 127.0.0.1, loopback)")
args = parser.parse_args()

tamsio_api.init_tamsio_logging()
# Joined where the simulator sends. The noise filter is on and only valid
# points enter frames (the defaults).
client = tamsio_api.TamsioClient(f"{args.group}:{args.port}", args.group, args.interface)

simulator = subprocess.Popen([shutil.which("nimbar-sim") or "nimbar-sim", "--point-groups", "--scene", "room",
                              "--group", args.group, "--port", str(args.port), "--bind", args.interface,
                              "--seconds", "6"])
try:
    end = time.monotonic() + 5
    second, frames, points = time.monotonic() + 1, 0, 0
    while time.monotonic() < end:
        frame = client.try_receive_frame()
        if frame is None:
            time.sleep(0.002)
            continue
        frames, points = frames + 1, points + frame.n_points
        if time.monotonic() >= second:
            xyz = frame.xyz()
            print(f"frame {frame.frame_index} from {frame.device_id}: {frames} fps, {points // frames} points/frame, "
                  f"nearest point {float(((xyz ** 2).sum(axis=1) ** 0.5).min()) if len(xyz) else 0:.2f} m")
            second, frames, points = second + 1, 0, 0
except KeyboardInterrupt:
    pass
finally:
    del client  # logs its summary; waits for its threads, not for the traffic
    simulator.terminate()
    simulator.wait()
sys.exit(0)
