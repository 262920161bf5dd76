"""A NimbarClient on the simulated sensor: starts nimbar-sim on loopback, prints
frames per second, points per frame and the valid share for a few seconds, and
the client's loss counts at the end; then stops the client and the simulator.

    pip install .          # installs tamsio_api and nimbar-sim
    python examples/python_client.py [--group 239.255.42.1] [--port 5678] [--interface 127.0.0.1]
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

config = tamsio_api.NimbarConfig()  # or NimbarConfig.from_json(tamsio_api.example_config())
config.set_bind_addr(f"{args.group}:{args.port}")
config.set_group_addr(args.group)
config.set_interface_addr(args.interface)

simulator = subprocess.Popen([shutil.which("nimbar-sim") or "nimbar-sim", "--scene", "room", "--group", args.group,
                              "--port", str(args.port), "--bind", args.interface, "--seconds", "6"])
try:
    with tamsio_api.NimbarClient(config) as client:  # started here, stopped at the end of the block
        end = time.monotonic() + 5
        second, frames, points, valid = time.monotonic() + 1, 0, 0, 0
        # Each step sleeps until a frame is assembled; Ctrl+C ends the loop (the client takes it).
        for frame in client.frames(timeout=1.0):
            frames, points, valid = frames + 1, points + frame.n_points, valid + frame.n_valid_points
            if time.monotonic() >= second:
                print(f"frame {frame.frame_index}: {frames} fps, {points // frames} points/frame, "
                      f"{valid / max(points, 1):.1%} valid")
                second, frames, points, valid = second + 1, 0, 0, 0
            if time.monotonic() >= end:
                break
    print(client.stats())  # kept after stop
finally:
    simulator.terminate()
    simulator.wait()
sys.exit(0)
