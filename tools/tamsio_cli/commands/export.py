"""`tamsio export`: the frames of data log files to PLY, PCD, LAS, CSV, Parquet, a ROS 2 bag or MCAP,
one file after the other or (Parquet, --workers) on many processes at once."""
import sys
from pathlib import Path

from tamsio_api import export as exporters
from tamsio_api.recording import Recording, check_input
from tamsio_cli import parallel, selection, values
from tamsio_cli.errors import CliError
from tamsio_cli.export_job import export_file
from tamsio_cli.folders import make_folder, remove_folders


def progress(total, enabled):
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="frame", disable=None if enabled else True, file=sys.stderr)


def check_options(args):
    if args.format not in exporters.FORMATS:
        raise CliError(f"--format {args.format}: unknown format (one of {', '.join(exporters.FORMATS)})")
    if args.first is not None and args.last is not None and args.first > args.last:
        raise CliError(f"--first {args.first} is after --last {args.last}")
    if args.scheduler is not None and args.workers is None:
        raise CliError("--scheduler needs --workers")
    if args.workers is not None and args.format != "parquet":
        raise CliError(f"--workers: --format {args.format} is exported by one process (--workers needs --format "
                       "parquet)")
    for path in args.files:
        check_input(path)
    stems = {}
    for path in args.files:
        if Path(path).stem in stems:
            raise CliError(f"{path}: same output name as {stems[Path(path).stem]}")
        stems[Path(path).stem] = path
    exporters.require(args.format)
    if args.workers is not None:
        parallel.require()


def run(args):
    check_options(args)
    out_dir = Path(args.out or ".")
    recordings = [Recording(path) for path in args.files]
    # Each file's frames, chosen before anything is written: a file with none fails the export here.
    chosen = [selection.positions(args, r) for r in recordings]
    made = make_folder(out_dir)
    bar = progress(sum(len(r) if c is None else len(c) for r, c in zip(recordings, chosen)), not args.quiet)
    jobs = []
    try:
        if args.workers is not None:
            jobs = parallel.export_files(args, recordings, out_dir, bar)
        else:
            for recording in recordings:
                jobs.append(export_file(args, recording, out_dir, None if bar is None else lambda: bar.update(1)))
        for job in jobs:
            job.commit()
    except BaseException:
        for job in jobs:
            job.abort()
        remove_folders(made)
        raise
    finally:
        if bar is not None:
            bar.close()
    written = [p for job in jobs for p in job.written]
    frames, points = sum(job.frames for job in jobs), sum(job.points for job in jobs)
    where = str(written[0]) if len(written) == 1 else f"{len(written)} files in {out_dir}"
    print(f"exported {frames} frames, {points} points ({'all' if args.all else 'valid only'}) to {where}")
    return 0


def register(sub):
    s = sub.add_parser("export", help="frames to PLY, PCD, LAS, CSV, Parquet, a ROS 2 bag or MCAP",
                       description="Exports frames of data log files. Every point keeps x, y, z, radial_vel, "
                       "snr_linear, calibrated_reflectance, noise_mean_estimate, min_ramp_snr, "
                       "nanosecs_since_frame, drop_reason, point_index, azimuth_idx and elevation_idx. PLY, PCD and "
                       "LAS get one file per frame, the frame time (integer nanoseconds since the Unix epoch) in "
                       "the PLY and PCD header comment (LAS: the fields beyond x, y, z as extra dimensions, "
                       "adjusted standard GPS time, intensity from the calibrated reflectance); CSV and Parquet "
                       "one file for all frames with frame_index and timestamp_ns (Parquet: timestamp, "
                       "timestamp[ns, UTC]) columns (Parquet: one row group per frame), or one per frame with "
                       "--per-frame. rosbag2: a ROS 2 bag folder (metadata.yaml and one MCAP file) with one "
                       "sensor_msgs/msg/PointCloud2 per frame on /nimbar/points, every point field packed, "
                       "stamped with the frame's exact time. MCAP: one file for all frames, each a "
                       "foxglove.PointCloud message on /nimbar/points (every field above, drop_reason as uint16) "
                       "with the sensor's transform on /tf and the file's counters on /nimbar/counters, logged at "
                       "the frame's exact time; the Foxglove app opens it. An export where a file has no selected "
                       "frame fails and writes nothing. LAS needs laspy, Parquet pyarrow, rosbag2 rosbags, MCAP foxglove-sdk.")
    s.add_argument("files", nargs="+", metavar="FILE")
    s.add_argument("--format", required=True, metavar="|".join(exporters.FORMATS))
    s.add_argument("--out", metavar="DIR", help="output folder, created when missing (default: the current folder)")
    s.add_argument("--first", type=values.frame_index("--first"), metavar="INDEX", help="first frame index to export")
    s.add_argument("--last", type=values.frame_index("--last"), metavar="INDEX", help="last frame index to export")
    s.add_argument("--all", action="store_true", help="all points, not only the valid ones")
    selection.add_options(s)
    s.add_argument("--per-frame", action="store_true", help="csv, parquet, mcap: one file per frame")
    s.add_argument("--force", action="store_true", help="replace existing files")
    s.add_argument("--quiet", action="store_true", help="no progress bar")
    s.add_argument("--workers", type=values.count("--workers", 1, parallel.MAX_WORKERS, "a number of workers"),
                   metavar="N", help="parquet: export the files on N local worker processes at once (or on the "
                   "cluster of --scheduler), the same files as one process writes; needs dask and distributed")
    s.add_argument("--scheduler", metavar="ADDR", help="with --workers: the address of a running Dask "
                   "scheduler (tcp://HOST:PORT) whose workers export the files; --out must be the same folder "
                   "on each of them")
    s.set_defaults(run=run)
