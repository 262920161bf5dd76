"""Python playback and recording of the 23,040-point test frame against plain
file reads and buffered writes of the same bytes, in the same run (CPU time,
page cache; each ratio the median of three rounds)."""
import os
import statistics
import sys
import tempfile
import time

import tamsio_api

FRAMES = 100


def cpu(fn):
    start = time.process_time()
    fn()
    return time.process_time() - start


def record(directory, frame):
    recorder = tamsio_api.TamsioRecorder(os.path.join(directory, "rec.tmso"), timestamp_filename=False)
    for _ in range(FRAMES):
        recorder.record_frame(frame)
    recorder.finalize()


def plain_write(path, payload):
    with open(path, "wb") as out:
        for _ in range(FRAMES):
            out.write(payload)


def playback(path):
    player = tamsio_api.TamsioPlayback(filter_points=False)
    player.open(path)
    for _ in player:
        pass


def plain_read(path, size):
    with open(path, "rb", buffering=0) as f:
        while f.read(size):
            pass


def main():
    frame = tamsio_api.create_test_frame()
    payload = frame.to_bytes()
    rows = {"record_frame vs buffered write": [], "playback vs plain read": []}
    for _ in range(3):
        with tempfile.TemporaryDirectory() as d:
            t_record = cpu(lambda: record(d, frame))
            t_write = cpu(lambda: plain_write(os.path.join(d, "plain"), payload))
            path = os.path.join(d, "rec.tmso")
            playback(path)  # warm the page cache
            t_play = cpu(lambda: playback(path))
            t_read = cpu(lambda: plain_read(path, len(payload) + 26))
        rows["record_frame vs buffered write"].append((t_record, t_write))
        rows["playback vs plain read"].append((t_play, t_read))
    print(f"  {FRAMES} frames of {len(payload)} bytes; speed as a share of the plain file operation's:")
    for label, rounds in rows.items():
        ours = statistics.median(t for t, _ in rounds)
        plain = statistics.median(b for _, b in rounds)
        share = statistics.median(b / t for t, b in rounds)
        print(f"  {label:32} {ours * 1e3:8.1f} ms CPU against {plain * 1e3:8.1f} ms: {share:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
