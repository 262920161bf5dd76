"""Frames per second the live 3D view's sink takes, against the sensor's 10 Hz.

Each frame goes through `tamsio_api.sinks.rerun.FrameLogger` (the velocity colouring and the three other
colourings, the invalid points by drop reason, the range image, the loss counters) into a rerun
recording that writes a .rrd file, keeps it in memory, or serves it over gRPC as `tamsio viz --web`
does (no viewer connected). A run logs the frames and waits until the recording has taken them
all (flush); the figure is the median of the runs. Frames: 23,040-point test frames with a centre
region of invalid points, 0.1 s apart. The aim is at least twice the sensor's rate.

    python bench/bench_viz.py [--frames N] [--runs R]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

SENSOR_HZ = 10.0
AIM = 2.0
# A port for the gRPC sink that no test uses.
GRPC_PORT = 47480


def frames_of(n):
    import tamsio_api

    start = 1_700_000_000_000_000_000
    frames = []
    for i in range(n):
        s, ns = divmod(start + i * 100_000_000, 1_000_000_000)
        frames.append(tamsio_api.create_test_frame(timestamp_seconds=s, timestamp_nanoseconds=ns, frame_index=i,
                                                   drop_center=True))
    return frames


def one_run(sink, frames, folder):
    """Seconds to log `frames` into a new recording with `sink` and flush it."""
    import rerun as rr

    from tamsio_api.sinks import rerun as viz

    rec = rr.RecordingStream("tamsio-bench")
    if sink == "file":
        rec.save(os.path.join(folder, "bench.rrd"))
    elif sink == "memory":
        memory = rec.memory_recording()
    else:
        rec.serve_grpc(grpc_port=GRPC_PORT)
    logger = viz.FrameLogger(recording=rec)
    logger.start()
    counters = {"peaks_lost": 0, "backpressure_drops": 0, "ramps_dropped": 0, "frames_skipped": 0, "skipped": 0}
    started = time.perf_counter()
    for frame in frames:
        logger.log_frame(frame, counters)
    rec.flush()
    took = time.perf_counter() - started
    if sink == "memory":
        memory.drain_as_bytes()
    rec.disconnect()
    return took


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=60)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args(argv)
    os.environ.setdefault("RUST_LOG", "warn")
    try:
        import rerun  # noqa: F401
    except ImportError:
        print("  rerun: skipped (pip install 'tamsio_api[viz]')")
        return 0
    frames = frames_of(args.frames)
    points = frames[0].n_points
    print(f"  load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.frames} frames of "
          f"{points} points, median of {args.runs} runs")
    with tempfile.TemporaryDirectory() as folder:
        one_run("memory", frames[:3], folder)  # the SDK's own start-up, once
        for sink, what in (("file", "a .rrd file"), ("memory", "memory"), ("grpc", "gRPC server (--web)")):
            took = statistics.median(one_run(sink, frames, folder) for _ in range(args.runs))
            fps = args.frames / took
            print(f"  rerun to {what:20} {fps:7.1f} frames/s = {fps / SENSOR_HZ:5.1f}x the sensor's {SENSOR_HZ:g} Hz "
                  f"(aim {AIM:g}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
