"""tamsio: everyday jobs with a Nimbar sensor and its recordings, without writing a program.

Every failure of the input (a bad address, a missing or damaged file, an unknown
format) ends the command with one line on standard error naming what and where,
and exit status 2. Files appear under their final name only once complete.
"""
import argparse
import ipaddress
import json
import os
import shutil
import sys
import time
from pathlib import Path

from tamsio_cli import datalog
from tamsio_cli import export as exporters

DEFAULT_GROUP = "239.255.42.1"
DEFAULT_PORT = 5678
DEFAULT_INTERFACE = "127.0.0.1"
MB = 1_048_576


class CliError(Exception):
    """Ends the command with its text on one line and exit status 2."""


# ---- the sensor client -------------------------------------------------------------------


def add_source_options(p, length=True):
    g = p.add_argument_group("sensor")
    g.add_argument("--group", help=f"multicast group the sensor sends to (default {DEFAULT_GROUP})")
    g.add_argument("--port", type=int, help=f"UDP port (default {DEFAULT_PORT})")
    g.add_argument("--interface", help=f"local interface to join the group on (default {DEFAULT_INTERFACE})")
    g.add_argument("--config", metavar="FILE", help="client configuration (JSON); --group, --port and "
                   "--interface override its receiver addresses")
    g.add_argument("--valid-only", action="store_true", help="drop invalid points in the client")
    if length:
        g.add_argument("--seconds", type=float, help="stop after this many seconds (default: Ctrl+C)")
        g.add_argument("--frames", type=int, help="stop after this many frames")


def make_client(args):
    import tamsio_api

    if args.config:
        if not os.path.isfile(args.config):
            raise CliError(f"{args.config}: no such configuration file")
        try:
            config = tamsio_api.NimbarConfig.from_json(args.config)
        except ValueError as e:
            raise CliError(f"{args.config}: {str(e).splitlines()[0]}") from None
    else:
        config = tamsio_api.NimbarConfig()
    if not args.config or args.group or args.port or args.interface:
        group = args.group or DEFAULT_GROUP
        port = DEFAULT_PORT if args.port is None else args.port
        interface = args.interface or DEFAULT_INTERFACE
        try:
            if not ipaddress.IPv4Address(group).is_multicast:
                raise ValueError("not a multicast group")
            ipaddress.IPv4Address(interface)
        except ValueError:
            bad = group if args.group and not _is_ipv4(group, multicast=True) else interface
            what = "--group" if bad == group else "--interface"
            raise CliError(f"{what} {bad}: not an IPv4 {'multicast group' if what == '--group' else 'address'}") \
                from None
        if not 0 < port < 65536:
            raise CliError(f"--port {port}: not a port number (1 to 65535)")
        config.set_bind_addr(f"{group}:{port}")
        config.set_group_addr(group)
        config.set_interface_addr(interface)
    config.set_keep_invalid_points(not args.valid_only)
    try:
        client = tamsio_api.NimbarClient(config)
        client.start()
    except OSError as e:
        raise CliError(str(e).splitlines()[0]) from None
    return client


def _is_ipv4(text, multicast=False):
    try:
        a = ipaddress.IPv4Address(text)
    except ValueError:
        return False
    return a.is_multicast or not multicast


def next_frame(client, timeout):
    """The next frame the client hands out, or None after `timeout` seconds."""
    if hasattr(client, "receive_frame"):
        return client.receive_frame(timeout)
    deadline = time.monotonic() + timeout
    while client.is_running():
        frame = client.try_receive_frame()
        if frame is not None:
            return frame
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.002)
    return None


class Losses:
    """Datagrams lost and dropped so far, from the client's statistics where it keeps them."""

    def __init__(self, client):
        self.client = client
        self.available = hasattr(client, "stats")

    def read(self):
        if not self.available:
            return None
        s = self.client.stats()
        lost = s.peaks_lost + s.heartbeats_lost
        dropped = s.backpressure_drops + s.ramps_dropped + s.undecodable
        return lost, dropped


def run_source(client, args, on_frame, on_second):
    """Runs a started client until Ctrl+C, --seconds or --frames, calling
    on_frame for every frame and on_second once a second; stops it; gives
    (frames, seconds)."""
    started = time.monotonic()
    report_at = started + 1.0
    count = 0
    try:
        while client.is_running():
            now = time.monotonic()
            if args.seconds is not None and now - started >= args.seconds:
                break
            if args.frames is not None and count >= args.frames:
                break
            frame = next_frame(client, min(0.1, max(0.0, report_at - now)))
            if frame is not None:
                count += 1
                if on_frame(frame) is False:
                    break
            if time.monotonic() >= report_at:
                on_second(client, time.monotonic() - started)
                report_at += 1.0
    except KeyboardInterrupt:
        pass
    finally:
        client.stop()
    return count, time.monotonic() - started


class Window:
    """Frames, points and skipped frame indices since the last report."""

    def __init__(self):
        self.frames = self.points = self.valid = self.skipped = 0

    def add(self, frame, last_index):
        self.frames += 1
        self.points += frame.n_points
        self.valid += frame.n_valid_points
        if last_index is not None and frame.frame_index > last_index + 1:
            self.skipped += frame.frame_index - last_index - 1


def cmd_listen(args):
    state = {"window": Window(), "last": None, "losses": None, "total": 0, "previous": (0, 0)}
    print(f"{'time':>6} {'fps':>5} {'points/frame':>13} {'valid':>7} {'skipped':>8} {'lost':>8} {'dropped':>8}",
          flush=True)

    def on_frame(frame):
        state["window"].add(frame, state["last"])
        state["last"] = frame.frame_index
        state["total"] += 1

    def on_second(client, elapsed):
        w = state["window"]
        if state["losses"] is None:
            state["losses"] = Losses(client)
        counts = state["losses"].read()
        if counts is None:
            lost = dropped = "-"
        else:
            lost, dropped = counts[0] - state["previous"][0], counts[1] - state["previous"][1]
            state["previous"] = counts
        per_frame = w.points / w.frames if w.frames else 0.0
        share = w.valid / w.points if w.points else 0.0
        print(f"{elapsed:5.1f}s {w.frames:5d} {per_frame:13.0f} {share:7.1%} {w.skipped:8d} {lost:>8} {dropped:>8}",
              flush=True)
        state["window"] = Window()

    frames, took = run_source(make_client(args), args, on_frame, on_second)
    print(f"{frames} frames in {took:.1f} s")
    return 0


def cmd_record(args):
    import tamsio_api

    out = Path(args.out)
    if out.suffix not in (".tmso", ".bin"):
        raise CliError(f"{out}: a recording's name ends in .tmso or .bin")
    limits = {k: v for k, v in {
        "frames_per_file": args.frames_per_file, "duration_per_file": args.duration_per_file,
        "size_per_file_mb": args.size_per_file, "max_total_frames": args.max_frames,
        "max_total_duration": args.max_duration, "max_total_size_mb": args.max_size}.items() if v is not None}
    client = make_client(args)  # a bad address fails before any file exists
    try:
        recorder = tamsio_api.TamsioRecorder(str(out), timestamp_filename=args.timestamp, **limits)
    except OSError as e:
        client.stop()
        raise CliError(f"{out}: " + " ".join(str(e).split("\n"))) from None
    tty = sys.stdout.isatty()
    state = {"bytes": 0, "last": None, "skipped": 0, "losses": None, "stopped": False}

    def on_frame(frame):
        status = recorder.record_frame(frame)
        if state["last"] is not None and frame.frame_index > state["last"] + 1:
            state["skipped"] += frame.frame_index - state["last"] - 1
        state["last"] = frame.frame_index
        if status == tamsio_api.RecordStatus.STOP:
            state["stopped"] = True
            return False
        return True

    def on_second(client, elapsed):
        if state["losses"] is None:
            state["losses"] = Losses(client)
        counts = state["losses"].read()
        size = sum(p.stat().st_size for p in recorded_files()) / MB
        lost = f", {counts[0]} datagrams lost, {counts[1]} dropped" if counts else ""
        line = (f"recording: {recorder.frames_recorded} frames, {size:.1f} MB, {elapsed:.0f} s, "
                f"{state['skipped']} frame indices skipped{lost}")
        print(("\r" + line) if tty else line, end="" if tty else "\n", flush=True)

    started_at = time.time()

    def recorded_files():
        pattern = f"{out.stem}*{out.suffix}"
        return [p for p in out.parent.glob(pattern) if p.stat().st_mtime >= started_at - 1]

    try:
        frames, took = run_source(client, args, on_frame, on_second)
    finally:
        recorded = recorder.frames_recorded
        recorder.finalize()
    if tty:
        print()
    files = sorted(recorded_files())
    size = sum(p.stat().st_size for p in files) / MB
    why = ", a recorder limit was reached" if state["stopped"] else ""
    print(f"recorded {recorded} frames ({size:.1f} MB) in {took:.1f} s to "
          f"{', '.join(str(p) for p in files)}; {state['skipped']} frame indices skipped{why}")
    return 0


# ---- info ------------------------------------------------------------------------------------


def file_info(path):
    if not os.path.exists(path):
        raise CliError(f"{path}: no such file")
    try:
        header, records = datalog.walk(path)
        points = valid = 0
        indices = []
        for frame in datalog.frames(path):
            points += frame.n_points
            valid += frame.n_valid_points
            indices.append(frame.frame_index)
    except datalog.Damaged as e:
        raise CliError(f"{path}: damaged: {e}") from None
    except OSError as e:
        raise CliError(f"{path}: {e}") from None
    gaps = [[a, b] for a, b in zip(indices, indices[1:]) if b != a + 1]
    first = records[0].timestamp if records else None
    last = records[-1].timestamp if records else None
    span = (last - first) if records else 0.0
    api, _ = datalog.unpack_version(header["api_version"])
    versions = sorted({datalog.unpack_version(r.message_version)[0] for r in records})
    return {
        "file": str(path),
        "size_bytes": os.path.getsize(path),
        "frames": len(records),
        "frames_readable": len(indices),
        "first_timestamp": first,
        "last_timestamp": last,
        "duration_s": span,
        "mean_rate_hz": (len(records) - 1) / span if span > 0 else None,
        "first_frame_index": indices[0] if indices else None,
        "last_frame_index": indices[-1] if indices else None,
        "frame_index_gaps": gaps,
        "frame_indices_missing": sum(b - a - 1 for a, b in gaps if b > a),
        "points": points,
        "valid_points": valid,
        "valid_share": valid / points if points else None,
        "created": header["created"],
        "api_version": api,
        "message_versions": versions,
    }


def stamp(t):
    if t is None:
        return "-"
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)) + f".{int(round((t % 1) * 1000)) % 1000:03d}"


def cmd_info(args):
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
        print(f"{i['file']}\n"
              f"  size            {i['size_bytes'] / MB:.2f} MB ({i['size_bytes']} bytes)\n"
              f"  frames          {i['frames']} (frame index {i['first_frame_index']} to {i['last_frame_index']})\n"
              f"  time            {stamp(i['first_timestamp'])} to {stamp(i['last_timestamp'])}\n"
              f"  duration        {i['duration_s']:.3f} s, mean rate {rate}\n"
              f"  points          {i['points']} ({share} valid, "
              f"{i['points'] / i['frames'] if i['frames'] else 0:.0f} per frame)\n"
              f"  index gaps      {gaps} ({i['frame_indices_missing']} frame indices missing)\n"
              f"  versions        written by API {i['api_version']}, frame messages "
              f"{', '.join(i['message_versions']) or '-'}\n"
              f"  created         {stamp(i['created'])}")
    return 0


# ---- export ----------------------------------------------------------------------------------


def progress(total, enabled):
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="frame", disable=None if enabled else True, file=sys.stderr)


def cmd_export(args):
    path = args.file
    if args.format not in exporters.FORMATS:
        raise CliError(f"--format {args.format}: unknown format (one of {', '.join(exporters.FORMATS)})")
    if not os.path.exists(path):
        raise CliError(f"{path}: no such file")
    try:
        exporters.require(args.format)
    except exporters.MissingLibrary as e:
        raise CliError(str(e)) from None
    out_dir = Path(args.out or ".")
    if not out_dir.is_dir():
        raise CliError(f"--out {out_dir}: no such folder")
    try:
        _, records = datalog.walk(path)
    except datalog.Damaged as e:
        raise CliError(f"{path}: damaged: {e}") from None
    except OSError as e:
        raise CliError(f"{path}: {e}") from None
    stem = Path(path).stem
    per_frame = args.per_frame or args.format in exporters.PER_FRAME_ONLY
    wanted = lambda f: ((args.first is None or f.frame_index >= args.first)
                        and (args.last is None or f.frame_index <= args.last))

    def target(name):
        p = out_dir / name
        if p.exists() and not args.force:
            raise CliError(f"{p}: already exists (--force replaces it)")
        return p

    written, frames, points = [], 0, 0
    bar = progress(len(records), not args.quiet)
    stream = None
    try:
        if not per_frame:
            stream_path = target(f"{stem}.{args.format}")
            stream_writer = exporters.Writer(str(stream_path))
            stream = (stream_writer, exporters.STREAM_WRITERS[args.format](stream_writer.temp))
        for frame in datalog.frames(path):
            if bar is not None:
                bar.update(1)
            if not wanted(frame):
                continue
            table = exporters.point_table(frame, valid_only=not args.all)
            frames += 1
            points += len(table)
            if stream is not None:
                stream[1].add(table, frame)
                continue
            p = target(f"{stem}_{frame.frame_index:06d}.{args.format}")
            w = exporters.Writer(str(p))
            try:
                if args.format in exporters.SINGLE_WRITERS:
                    exporters.SINGLE_WRITERS[args.format](w.temp, table, frame)
                else:
                    one = exporters.STREAM_WRITERS[args.format](w.temp)
                    one.add(table, frame)
                    one.close()
                w.close()
            except BaseException:
                w.abort()
                raise
            written.append(p)
        if stream is not None:
            stream[1].close()
            stream[0].close()
            written.append(stream_path)
            stream = None
    except datalog.Damaged as e:
        raise CliError(f"{path}: damaged: {e}") from None
    except OSError as e:
        raise CliError(f"{getattr(e, 'filename', None) or path}: {e.strerror or e}") from None
    finally:
        if bar is not None:
            bar.close()
        if stream is not None:
            try:
                stream[1].close()
            except Exception:
                pass
            stream[0].abort()
    where = str(written[0]) if len(written) == 1 else f"{len(written)} files in {out_dir}"
    print(f"exported {frames} frames, {points} points ({'all' if args.all else 'valid only'}) to {where}")
    return 0


# ---- view ------------------------------------------------------------------------------------


def cmd_view(args):
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("view needs the Python package matplotlib (pip install matplotlib, "
                       "or pip install 'tamsio_api[view]')") from None
    from tamsio_cli.view import frame_figure

    out = Path(args.out)
    if out.suffix.lower() != ".png":
        raise CliError(f"--out {out}: the picture's name ends in .png")
    if not out.parent.is_dir():
        raise CliError(f"--out {out}: folder {out.parent} does not exist")
    try:
        width, height = (int(v) for v in args.size.lower().split("x"))
        if width < 100 or height < 100:
            raise ValueError
    except ValueError:
        raise CliError(f"--size {args.size}: expected WIDTHxHEIGHT in pixels, each at least 100") from None
    frame = None
    if args.source == "live":
        args.seconds = args.frames = None
        got = []
        skip = args.frame if args.frame is not None else 0
        client = make_client(args)
        try:
            deadline = time.monotonic() + args.timeout
            while len(got) <= skip and time.monotonic() < deadline and client.is_running():
                f = next_frame(client, 0.1)
                if f is not None:
                    got.append(f)
        except KeyboardInterrupt:
            pass
        finally:
            client.stop()
        if len(got) <= skip:
            raise CliError(f"live: no frame within {args.timeout:g} s on the sensor's group")
        frame = got[skip]
    else:
        if not os.path.exists(args.source):
            raise CliError(f"{args.source}: no such file")
        try:
            datalog.walk(args.source)
            for i, f in enumerate(datalog.frames(args.source)):
                if args.frame is None or f.frame_index == args.frame:
                    frame = f
                    break
        except datalog.Damaged as e:
            raise CliError(f"{args.source}: damaged: {e}") from None
        except OSError as e:
            raise CliError(f"{args.source}: {e}") from None
        if frame is None:
            raise CliError(f"{args.source}: no frame with frame index {args.frame}")
    dpi = 100
    fig = frame_figure(frame, width / dpi, height / dpi, dpi)
    w = exporters.Writer(str(out))
    try:
        fig.savefig(w.temp, format="png", dpi=dpi)
        w.close()
    except BaseException:
        w.abort()
        raise
    print(f"frame {frame.frame_index} ({frame.n_valid_points} valid points) drawn to {out} ({width}x{height})")
    return 0


# ---- capture and replay ------------------------------------------------------------------------


def find_tool(name):
    beside = Path(sys.executable).parent / name
    if beside.exists():
        return str(beside)
    found = shutil.which(name)
    if found:
        return found
    repo = Path(__file__).resolve().parent.parent.parent
    for built in sorted(repo.glob(f"build/*/tools/{name}")):
        return str(built)
    raise CliError(f"{name} not found beside {sys.executable} or on PATH: run `pip install .` first")


def cmd_pcap(args):
    tool = find_tool("tamsio-pcap")
    argv = [tool, args.command, args.file]
    for opt in ("group", "port", "interface", "bind", "ttl", "seconds", "datagrams", "idle", "rate", "only_port"):
        value = getattr(args, opt, None)
        if value is not None:
            argv += [f"--{opt.replace('_', '-')}", str(value)]
    if getattr(args, "loop", False):
        argv.append("--loop")
    sys.stdout.flush()
    env = dict(os.environ, TAMSIO_PCAP_NAME=f"tamsio {args.command}")
    os.execve(tool, argv, env)


# ---- the parser ------------------------------------------------------------------------------


def parser():
    p = argparse.ArgumentParser(prog="tamsio", description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    s = sub.add_parser("listen", help="watch the sensor: a line per second",
                       description="Watches the sensor through a NimbarClient and prints a line per second: frames "
                       "per second, points per frame, valid share, frame indices skipped, datagrams lost and "
                       "dropped (when the client keeps statistics).")
    add_source_options(s)
    s.set_defaults(run=cmd_listen)

    s = sub.add_parser("record", help="record the sensor's frames to a data log file",
                       description="Records the frames of a NimbarClient to OUT (.tmso or .bin) through "
                       "TamsioRecorder, with a progress line and a summary. Ctrl+C ends it with a complete file.")
    s.add_argument("out", metavar="OUT")
    add_source_options(s)
    g = s.add_argument_group("recorder limits (sizes in MB of 1,048,576 bytes, durations in seconds)")
    g.add_argument("--timestamp", action="store_true", help="add the start time to the file names")
    g.add_argument("--frames-per-file", type=int)
    g.add_argument("--duration-per-file", type=int)
    g.add_argument("--size-per-file", type=int, metavar="MB")
    g.add_argument("--max-frames", type=int)
    g.add_argument("--max-duration", type=int)
    g.add_argument("--max-size", type=int, metavar="MB")
    s.set_defaults(run=cmd_record)

    s = sub.add_parser("info", help="what data log files hold",
                       description="Frames, time span, duration, mean rate, points and valid share, frame index "
                       "gaps, versions and file size of each data log file.")
    s.add_argument("files", metavar="FILE", nargs="+")
    s.add_argument("--json", action="store_true", help="one JSON object per file (a list for several)")
    s.set_defaults(run=cmd_info)

    s = sub.add_parser("export", help="frames to PLY, PCD, LAS, CSV or Parquet",
                       description="Exports frames of a data log file. Every point keeps x, y, z, radial_vel, "
                       "snr_linear, calibrated_reflectance, noise_mean_estimate, min_ramp_snr, "
                       "nanosecs_since_frame, drop_reason and point_index. PLY, PCD and LAS get one file per frame "
                       "(LAS: the fields beyond x, y, z as extra dimensions, GPS time from the frame's time); CSV "
                       "and Parquet one file for all frames with frame_index and timestamp columns (Parquet: one "
                       "row group per frame), or one per frame with --per-frame. LAS needs laspy, Parquet pyarrow.")
    s.add_argument("file", metavar="FILE")
    s.add_argument("--format", required=True, metavar="|".join(exporters.FORMATS))
    s.add_argument("--out", metavar="DIR", help="output folder (default: the current folder)")
    s.add_argument("--first", type=int, metavar="INDEX", help="first frame index to export")
    s.add_argument("--last", type=int, metavar="INDEX", help="last frame index to export")
    s.add_argument("--all", action="store_true", help="all points, not only the valid ones")
    s.add_argument("--per-frame", action="store_true", help="csv, parquet: one file per frame")
    s.add_argument("--force", action="store_true", help="replace existing files")
    s.add_argument("--quiet", action="store_true", help="no progress bar")
    s.set_defaults(run=cmd_export)

    s = sub.add_parser("view", help="a picture of one frame",
                       description="Draws a frame to a PNG: a bird's-eye view coloured by radial velocity beside "
                       "a range image. SOURCE is a data log file or `live` (the sensor). Needs matplotlib.")
    s.add_argument("source", metavar="FILE|live")
    s.add_argument("--out", required=True, metavar="PICTURE.png")
    s.add_argument("--frame", type=int, help="file: the frame index to draw (default the first frame); "
                   "live: how many frames to let pass first (default 0)")
    s.add_argument("--size", default="1200x500", metavar="WxH", help="picture size in pixels (default 1200x500)")
    s.add_argument("--timeout", type=float, default=10.0, help="live: seconds to wait for a frame (default 10)")
    add_source_options(s, length=False)
    s.set_defaults(run=cmd_view)

    s = sub.add_parser("capture", help="raw sensor datagrams to a pcap file",
                       description="Writes every datagram sent to the sensor's group to a pcap file (arrival "
                       "times in nanoseconds, raw IPv4 link type), which tcpdump and Wireshark open. Ends on Ctrl+C "
                       "or after --seconds, --datagrams or --idle.")
    s.add_argument("file", metavar="OUT.pcap")
    s.add_argument("--group", help=f"multicast group (default {DEFAULT_GROUP})")
    s.add_argument("--port", type=int, help=f"UDP port (default {DEFAULT_PORT})")
    s.add_argument("--interface", help=f"local interface to join on (default {DEFAULT_INTERFACE})")
    s.add_argument("--seconds", type=float, help="stop after this many seconds")
    s.add_argument("--datagrams", type=int, help="stop after this many datagrams")
    s.add_argument("--idle", type=float, help="stop once nothing has arrived for this many seconds")
    s.set_defaults(run=cmd_pcap)

    s = sub.add_parser("replay", help="send a pcap file's datagrams to a multicast group",
                       description="Sends the UDP payloads of a pcap file, in order, to a multicast group from "
                       "127.0.0.1, paced as recorded or at a multiple, so a NimbarClient reprocesses them.")
    s.add_argument("file", metavar="IN.pcap")
    s.add_argument("--group", help=f"multicast group (default {DEFAULT_GROUP})")
    s.add_argument("--port", type=int, help=f"UDP port (default {DEFAULT_PORT})")
    s.add_argument("--bind", help="local address to send from (default 127.0.0.1)")
    s.add_argument("--ttl", type=int, help="multicast time to live (default 1)")
    s.add_argument("--rate", type=float, help="pace as recorded times this (default 1; 0: as fast as possible)")
    s.add_argument("--loop", action="store_true", help="start over at the end, until Ctrl+C")
    s.add_argument("--only-port", type=int, help="send only datagrams whose destination port was this")
    s.set_defaults(run=cmd_pcap)
    return p


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    try:
        return args.run(args)
    except CliError as e:
        print(f"tamsio {args.command}: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:  # the reader went away (`tamsio info ... | head`)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
