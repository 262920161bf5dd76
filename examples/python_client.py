"""A NimbarClient on the simulated sensor: starts nimbar-sim on loopback, prints
frames per second, points per frame and the valid share for a few seconds, and
the client's loss counts at the end; then stops the client and the simulator.

    pip install .          # installs tamsio_api and nimbar-sim
    python examples/python_client.py
"""
import shutil
import subprocess
import sys
import time

import tamsio_api

GROUP, PORT = "239.255.42.1", 5678

config = tamsio_api.NimbarConfig()  # or NimbarConfig.from_json("examples/nimbar_config.json")
config.set_bind_addr(f"{GROUP}:{PORT}")
config.set_group_addr(GROUP)
config.set_interface_addr("127.0.0.1")  # the simulator sends on loopback

simulator = subprocess.Popen([shutil.which("nimbar-sim") or "nimbar-sim", "--scene", "room",
                              "--group", GROUP, "--port", str(PORT), "--seconds", "6"])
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
