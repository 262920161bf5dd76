"""A NimbarClient on the simulated sensor: starts nimbar-sim on loopback, prints
frames per second, points per frame and the valid share for a few seconds,
then stops the client and the simulator.

    pip install .          # installs tamsio_api and nimbar-sim
    python examples/python_client.py
"""
import shutil
import subprocess
import sys
import time

import tamsio_api

GROUP, PORT = "239.255.42.1", 5678

config = tamsio_api.NimbarConfig()
config.set_bind_addr(f"{GROUP}:{PORT}")
config.set_group_addr(GROUP)
config.set_interface_addr("127.0.0.1")  # the simulator sends on loopback
client = tamsio_api.NimbarClient(config)
client.start()

simulator = subprocess.Popen([shutil.which("nimbar-sim") or "nimbar-sim", "--scene", "room",
                              "--group", GROUP, "--port", str(PORT), "--seconds", "6"])
try:
    end = time.monotonic() + 5
    second, frames, points, valid = time.monotonic() + 1, 0, 0, 0
    while client.is_running() and time.monotonic() < end:  # Ctrl+C ends the loop too
        frame = client.try_receive_frame()
        if frame is None:
            time.sleep(0.002)
            continue
        frames, points, valid = frames + 1, points + frame.n_points, valid + frame.n_valid_points
        if time.monotonic() >= second:
            print(f"frame {frame.frame_index}: {frames} fps, {points // frames} points/frame, "
                  f"{valid / max(points, 1):.1%} valid")
            second, frames, points, valid = second + 1, 0, 0, 0
finally:
    client.stop()
    simulator.terminate()
    simulator.wait()
sys.exit(0)
