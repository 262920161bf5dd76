"""A peer decoder for another sensor, for the raw-to-points row of make bench.

velodyne-decoder's StreamDecoder turns synthetic VLP-16 packets (built here:
12 firing blocks of 32 returns each, 1,206 bytes, 75 packets per revolution at
10 Hz) into whole scans, one packet per call, as a driver feeds it. Prints the
points of all scans per second of CPU time, median of the runs. Runs in the
benchmark's own virtual environment (scripts/run-bench.sh makes it with the
pinned version below).
"""

import argparse
import statistics
import struct
import sys
import time

PINNED = "velodyne-decoder==3.1.0"
PACKETS_PER_REVOLUTION = 75
AZIMUTH_STEP = 40  # hundredths of a degree per block: 12 blocks x 75 packets = 360 degrees


def packet(k: int) -> bytes:
    """Packet k of the stream: a room-like scene of ranges 4 to 12 m, strongest return."""
    out = bytearray()
    for block in range(12):
        azimuth = ((k * 12 + block) * AZIMUTH_STEP) % 36000
        out += struct.pack("<HH", 0xEEFF, azimuth)
        for return_ in range(32):
            laser = return_ % 16
            distance = 2000 + (azimuth // 10 + 97 * laser + 13 * (k % 11)) % 4000  # 2 mm units
            out += struct.pack("<HB", distance, 20 + 7 * laser)
    micros = (k * 1327) % 3_600_000_000  # one packet every 1.327 ms
    out += struct.pack("<IBB", micros, 0x37, 0x22)
    assert len(out) == 1206
    return bytes(out)


def run(packets: list[bytes], revolutions: int) -> float:
    import velodyne_decoder as vd

    config = vd.Config()
    config.model = vd.Model.VLP16
    decoder = vd.StreamDecoder(config)
    points = 0
    start = time.process_time()
    stamp = 0.0
    for _ in range(revolutions // (len(packets) // PACKETS_PER_REVOLUTION)):
        for p in packets:
            stamp += 1.327e-3
            result = decoder.decode(stamp, p)
            if result is not None:
                points += len(result[1])
    elapsed = time.process_time() - start
    if points == 0:
        sys.exit("the peer decoder gave no scan")
    return points / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--revolutions", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    packets = [packet(k) for k in range(PACKETS_PER_REVOLUTION * 10)]
    rates = [run(packets, args.revolutions) for _ in range(args.runs)]
    print(f"{statistics.median(rates):.0f}")


if __name__ == "__main__":
    main()
