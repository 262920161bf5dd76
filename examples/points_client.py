"""A TamsioClient on the simulated sensor's point-group stream: starts
`nimbar-sim --point-groups` on loopback, prints frames per second, points per
frame and the share of valid points for a few seconds, then releases the client
and ends the simulator.

    pip install .          # installs tamsio_api and nimbar-sim
    python examples/points_client.py
"""
import shutil
import subprocess
import sys
import time

import tamsio_api

GROUP, PORT = "239.255.42.1", 5678

tamsio_api.init_tamsio_logging()
# Joined on loopback, where the simulator sends. The noise filter is on and
# only valid points enter frames (the defaults).
client = tamsio_api.TamsioClient(f"{GROUP}:{PORT}", GROUP, "127.0.0.1")

simulator = subprocess.Popen([shutil.which("nimbar-sim") or "nimbar-sim", "--point-groups", "--scene", "room",
                              "--group", GROUP, "--port", str(PORT), "--seconds", "6"])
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
