"""The sensor client on a busy host, process against process, as a user runs it.

`nimbar-sim --scene room --rate R` streams on loopback; a client process
(bench_client_proc client: default configuration, a caller polling 50 times a
second) receives it. For each case it prints the client's CPU time over the
stream's duration as a share of one core, the datagrams lost before the kit
(sequence gaps: kernel or network) and by the kit (batches refused for
backpressure), datagrams sent but never seen, and the frames read. The
busy-host cases add processes that spin at normal priority. The CPU baseline of
the same run is a plain receiver (recvmmsg, drain, 1 ms wait, no decoding) and
the pipeline alone on the same stream; the client's share is reported against
their sum. Last, for each rate, a client whose caller waits for each frame
gives the latency from a frame's last point to the caller reading it.

    python bench/bench_client_load.py BUILD_DIR [--seconds S] [--quick]
"""
import argparse
import json
import re
import os
import shutil
import subprocess
import sys
import time

GROUP = "239.255.45.7"
BASE_PORT = 47470


def spinner():
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def sim_command(rate, seconds, port):
    sim = shutil.which("nimbar-sim")
    if sim is None:
        sys.exit("nimbar-sim is not on PATH: run `make install` first")
    return [sim, "--scene", "room", "--rate", str(rate), "--seconds", str(seconds),
            "--group", GROUP, "--port", str(port), "--bind", "127.0.0.1"]


def run_case(proc, mode, rate, seconds, busy, port, poll_hz=50.0):
    spinners = [spinner() for _ in range(busy)]
    try:
        # The receiving process ends shortly after the stream does (its input
        # is closed then), or after a generous limit.
        limit = str(seconds + 30.0)
        if mode == "client":
            cmd = [proc, "client", GROUP, str(port), limit, str(poll_hz), str(rate)]
        else:
            cmd = [proc, "plain", GROUP, str(port), limit]
        receiver = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        time.sleep(0.4)  # joined and waiting
        sim = subprocess.run(sim_command(rate, seconds, port), check=True, stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)  # the last datagrams through the kit
        receiver.stdin.close()
        out = receiver.stdout.read()
        receiver.wait(timeout=60)
        result = json.loads(out)
        sent = re.search(r"sent (\d+) datagrams", sim.stdout)
        result["sent"] = int(sent.group(1)) if sent else None
        return result
    finally:
        for s in spinners:
            s.kill()
            s.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    seconds = 3.0 if args.quick else args.seconds
    proc = os.path.join(args.build, "bench", "bench_client_proc")
    port = BASE_PORT

    # Baselines of this run, at the sensor's own rate.
    plain = run_case(proc, "plain", 1, seconds, 0, port)
    port += 1
    pipe = json.loads(subprocess.run([proc, "pipeline", str(min(seconds, 10.0))], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout)
    plain_share = plain["cpu_s"] / seconds  # CPU while the stream flows
    pipeline_share = pipe["cpu_s"] / pipe["sensor_s"]
    baseline = plain_share + pipeline_share
    print(f"  baseline at 1x: plain receiver {100 * plain_share:.1f}% + pipeline alone "
          f"{100 * pipeline_share:.1f}% = {100 * baseline:.1f}% of a core "
          f"(pipeline alone runs at {1 / pipeline_share:.0f}x the sensor's rate)")

    cases = [(1, 0), (1, 1), (1, 2), (2, 0), (4, 0), (4, 1), (8, 0)]
    # A datagram sent is counted as received, or found missing by the sequence
    # check (lost before the kit), or is the first of its kind (DSP, heartbeat),
    # which only starts the count; `unseen` is what none of these explains
    # (datagrams lost at the very start or end of the stream).
    print("  rate  busy  client CPU  vs baseline      sent  received  lost (before kit)  dropped (kit)  unseen  frames")
    best = 0
    at_1x = None
    for rate, busy in cases:
        r = run_case(proc, "client", rate, seconds, busy, port)
        port += 1
        share = r["cpu_s"] / seconds
        versus = f"{share / baseline:5.2f}x" if rate == 1 else "     "
        unseen = r["sent"] - r["received"] - r["lost"] - 2 if r["sent"] is not None else 0
        print(f"  {rate:3d}x  {busy:4d}  {100 * share:8.1f}%  {versus:>11}  {r['sent'] or 0:8d}  {r['received']:8d}  "
              f"{r['lost']:17d}  {r['dropped']:13d}  {unseen:6d}  {r['frames']:6d}")
        loss_free = r["lost"] == 0 and r["dropped"] == 0 and unseen == 0
        if busy == 0 and loss_free and rate == (best * 2 if best else 1):
            best = rate
        if rate == 1 and busy == 0:
            at_1x = share
    print(f"  highest loss-free multiple with nothing else running: {best}x")
    print(f"  client CPU at 1x: {100 * at_1x:.1f}% of a core, {at_1x / baseline:.2f}x the baseline (aim: <= 1.5x)")

    # Latency per rate, with a caller that waits for each frame (poll_hz 0).
    print("  latency from a frame's last point to a waiting caller (aim: median under 2 ms):")
    for rate in (1, 2, 4, 8):
        port += 1
        r = run_case(proc, "client", rate, min(seconds, 10.0), 0, port, poll_hz=0.0)
        print(f"  {rate:3d}x  median {r['latency_us_median']:6.0f} us  95th percentile "
              f"{r['latency_us_p95']:6.0f} us  over {r['frames']} frames")


if __name__ == "__main__":
    main()
