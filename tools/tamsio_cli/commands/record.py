"""`tamsio record`: the sensor's frames to data log files, with a progress line and a summary."""
import sys
from pathlib import Path

from tamsio_cli import source, values
from tamsio_cli.errors import CliError


class Record(source.SensorRun):
    def __init__(self, client, args, recorder, out):
        import tamsio_api

        super().__init__(client, args.seconds, args.frames, getattr(args, "listening_on", None))
        self.stop_status = tamsio_api.RecordStatus.STOP
        self.recorder = recorder
        self.out = out
        self.tty = sys.stdout.isatty()
        self.last = None
        self.skipped = 0
        self.stopped = False  # a recorder limit ended the run

    def recorded_files(self):
        """The files of this recording so far, in the order they were created."""
        return [Path(p) for p in self.recorder.paths]

    def on_frame(self, frame):
        status = self.recorder.record_frame(frame)
        if self.last is not None and frame.frame_index > self.last + 1:
            self.skipped += frame.frame_index - self.last - 1
        self.last = frame.frame_index
        if status == self.stop_status:
            self.stopped = True
            return False
        return True

    def on_second(self, elapsed):
        counts = self.losses.read()
        size = sum(p.stat().st_size for p in self.recorded_files()) / source.MB
        lost = f", {counts[0]} datagrams lost, {counts[1]} dropped"
        line = (f"recording: {self.recorder.frames_recorded} frames, {size:.1f} MB, {elapsed:.0f} s, "
                f"{self.skipped} frame indices skipped{lost}")
        print(("\r" + line) if self.tty else line, end="" if self.tty else "\n", flush=True)


def last_file(session, recorder):
    """The file the recorder was writing (the newest of the run's), for naming a failure."""
    try:
        recorder.finalize()
    except OSError:
        pass
    files = session.recorded_files()
    return files[-1] if files else session.out


def run(args):
    import tamsio_api

    out = Path(args.out)
    if out.suffix not in (".tmso", ".bin"):
        raise CliError(f"{out}: a recording's name ends in .tmso or .bin")
    limits = {k: v for k, v in {
        "frames_per_file": args.frames_per_file, "duration_per_file": args.duration_per_file,
        "size_per_file_mb": args.size_per_file, "max_total_frames": args.max_frames,
        "max_total_duration": args.max_duration, "max_total_size_mb": args.max_size}.items() if v is not None}
    client = source.make_client(args)  # a bad address fails before any file exists
    try:
        recorder = tamsio_api.TamsioRecorder(str(out), timestamp_filename=args.timestamp, **limits)
    except (OSError, OverflowError) as e:
        client.stop()
        raise CliError(f"{out}: " + " ".join(str(e).split("\n"))) from None
    session = Record(client, args, recorder, out)
    try:
        frames, took = session.run()
        recorded = recorder.frames_recorded
        recorder.finalize()
    except OSError as e:
        # A full or failing disk: what was recorded before stays a playable recording.
        raise CliError(f"{last_file(session, recorder)}: {e.strerror or ' '.join(str(e).splitlines())} "
                       "(the frames recorded before it are kept)") from None
    finally:
        try:
            recorder.finalize()  # a second call does nothing
        except OSError:
            pass
    if session.tty:
        print()
    files = session.recorded_files()
    if recorded == 0:
        # A recording without frames is no recording: its file goes unless asked for.
        if not args.keep_empty:
            for p in files:
                p.unlink(missing_ok=True)
        kept = f"kept {', '.join(map(str, files))}" if args.keep_empty else "no file kept (--keep-empty keeps it)"
        heard = f" on {session.listening_on}" if session.listening_on and session.nothing_received() else ""
        raise CliError(f"no frame recorded{heard} in {took:.1f} s; {kept}")
    size = sum(p.stat().st_size for p in files) / source.MB
    why = ", a recorder limit was reached" if session.stopped else ""
    print(f"recorded {recorded} frames ({size:.1f} MB) in {took:.1f} s to "
          f"{', '.join(str(p) for p in files)}; {session.skipped} frame indices skipped{why}")
    return 0


def register(sub):
    s = sub.add_parser("record", help="record the sensor's frames to a data log file",
                       description="Records the frames of a NimbarClient to OUT (.tmso or .bin) through "
                       "TamsioRecorder, with a progress line and a summary. Ctrl+C ends it with a complete file.")
    s.add_argument("out", metavar="OUT")
    s.add_argument("--keep-empty", action="store_true",
                   help="keep the file when no frame was recorded (by default it is removed)")
    source.add_sensor_options(s)
    g = s.add_argument_group(
        "recorder limits",
        "--seconds and --frames say when this command stops listening; --max-* are the recorder's own limits "
        "on the whole recording, and --*-per-file start a new file (OUT's name with .000, .001, ...) when "
        "one is reached. Sizes are in MB of 1,048,576 bytes, durations in seconds.")
    g.add_argument("--timestamp", action="store_true", help="add the start time to the file names")
    for flag, high, metavar, what in (
            ("--frames-per-file", values.MAX_FRAMES, "N", "start a new file after this many frames"),
            ("--duration-per-file", values.MAX_SECONDS, "SECONDS", "start a new file after this many seconds"),
            ("--size-per-file", values.MAX_MEGABYTES, "MB", "start a new file once one reaches this size"),
            ("--max-frames", values.MAX_FRAMES, "N", "end the recording after this many frames"),
            ("--max-duration", values.MAX_SECONDS, "SECONDS", "end the recording after this many seconds"),
            ("--max-size", values.MAX_MEGABYTES, "MB", "end the recording once all its files reach this size")):
        g.add_argument(flag, type=values.count(flag, high=high), metavar=metavar, help=what)
    s.set_defaults(run=run)
