"""`tamsio info`: what data log files hold."""
import json
import os
import time

from tamsio_api.recording import Recording
from tamsio_cli import source


def file_info(path):
    recording = Recording(path)
    index = recording.index
    points = valid = 0
    readable = []  # (record number, frame index)
    for record, frame in recording.records():
        points += frame.n_points
        valid += frame.n_valid_points
        readable.append((record, frame.frame_index))
    indices = [i for _, i in readable]
    # Skipped invalid frames between two readable ones account for as many frame indices.
    steps = [(a, b, rb - ra - 1) for (ra, a), (rb, b) in zip(readable, readable[1:])]
    gaps = [[a, b] for a, b, skipped in steps if b != a + 1 + skipped]
    missing = sum(b - a - 1 - skipped for a, b, skipped in steps if b > a + 1 + skipped)
    stamps = recording.timestamps()
    records = index.records[recording.frames_at]
    stamps_ns = [int(s) * 1_000_000_000 + int(ns)
                 for s, ns in zip(records["timestamp_seconds"], records["timestamp_nanoseconds"])]
    first = stamps[0] if stamps else None
    last = stamps[-1] if stamps else None
    span = (last - first) if stamps else 0.0
    versions = sorted({index.version_text(v) for v in set(records["message_version"].tolist())})
    return {
        "file": str(path),
        "size_bytes": os.path.getsize(path),
        "frames": len(stamps),
        "frames_readable": len(indices),
        "first_timestamp": first,
        "last_timestamp": last,
        "first_timestamp_ns": stamps_ns[0] if stamps_ns else None,
        "last_timestamp_ns": stamps_ns[-1] if stamps_ns else None,
        "duration_s": span,
        "mean_rate_hz": (len(stamps) - 1) / span if span > 0 else None,
        "first_frame_index": indices[0] if indices else None,
        "last_frame_index": indices[-1] if indices else None,
        "frame_index_gaps": gaps,
        "frame_indices_missing": missing,
        "skipped_invalid_records": recording.skipped,
        "cut_short": recording.cut_short,
        "points": points,
        "valid_points": valid,
        "valid_share": valid / points if points else None,
        "created": index.created_seconds + index.created_nanoseconds * 1e-9,
        "api_version": index.version_text(index.api_version),
        "message_versions": versions,
    }


def stamp(t):
    if t is None:
        return "-"
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)) + f".{int(round((t % 1) * 1000)) % 1000:03d}"
    except (OverflowError, OSError, ValueError):  # beyond the dates this platform can show
        return f"{t:.3f} s since 1970-01-01"


def run(args):
    infos = [file_info(p) for p in args.files]
    if args.json:
        print(json.dumps(infos if len(infos) > 1 else infos[0], indent=2))
        return 0
    for i in infos:
        rate = f"{i['mean_rate_hz']:.2f} frames/s" if i["mean_rate_hz"] else "-"
        share = f"{i['valid_share']:.1%}" if i["valid_share"] is not None else "-"
        gaps = ", ".join(f"{a}->{b}" for a, b in i["frame_index_gaps"][:10]) or "none"
        if len(i["frame_index_gaps"]) > 10:
            gaps += f", ... ({len(i['frame_index_gaps'])} in all)"
        bad = i["skipped_invalid_records"]
        skipped = "none"
        if bad:
            many = "s" if len(bad) > 1 else ""
            skipped = (f"{len(bad)} invalid frame{many} (record{many} {', '.join(map(str, bad[:10]))}"
                       f"{', ...' if len(bad) > 10 else ''})")
        numbers = "" if i["first_frame_index"] is None else \
            f" (frame index {i['first_frame_index']} to {i['last_frame_index']})"
        print(f"{i['file']}\n"
              f"  size            {i['size_bytes'] / source.MB:.2f} MB ({i['size_bytes']} bytes)\n"
              f"  frames          {i['frames']}{numbers}\n"
              f"  time            {stamp(i['first_timestamp'])} to {stamp(i['last_timestamp'])}\n"
              f"  duration        {i['duration_s']:.3f} s, mean rate {rate}\n"
              f"  points          {i['points']} ({share} valid, "
              f"{i['points'] / i['frames_readable'] if i['frames_readable'] else 0:.0f} per frame)\n"
              f"  index gaps      {gaps} ({i['frame_indices_missing']} frame indices missing)\n"
              f"  skipped         {skipped}\n"
              f"  versions        written by API {i['api_version']}, frame messages "
              f"{', '.join(i['message_versions']) or '-'}\n"
              f"  created         {stamp(i['created'])}")
    return 0


def register(sub):
    s = sub.add_parser("info", help="what data log files hold",
                       description="Frames, time span, duration, mean rate, points and valid share, frame index "
                       "gaps, skipped invalid frames, versions and file size of each data log file. A file cut "
                       "short inside its last record (a recorder stopped mid-write) is described by its complete "
                       "frames, with a warning.")
    s.add_argument("files", metavar="FILE", nargs="+")
    s.add_argument("--json", action="store_true", help="one JSON object per file (a list for several)")
    s.set_defaults(run=run)
