"""`tamsio listen`: a line per second about what the sensor sends."""
from tamsio_cli import source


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


class Listen(source.SensorRun):
    def __init__(self, client, args):
        super().__init__(client, args.seconds, args.frames, getattr(args, "listening_on", None))
        self.window = Window()
        self.last = None
        self.previous = (0, 0)

    def on_frame(self, frame):
        self.window.add(frame, self.last)
        self.last = frame.frame_index
        return True

    def on_second(self, elapsed):
        w = self.window
        counts = self.losses.read()
        lost, dropped = counts[0] - self.previous[0], counts[1] - self.previous[1]
        self.previous = counts
        per_frame = w.points / w.frames if w.frames else 0.0
        share = w.valid / w.points if w.points else 0.0
        print(f"{elapsed:5.1f}s {w.frames:5d} {per_frame:13.0f} {share:7.1%} {w.skipped:8d} {lost:>8} {dropped:>8}",
              flush=True)
        self.window = Window()


def run(args):
    client = source.make_client(args)  # a bad address or configuration fails before the table starts
    print(f"{'time':>6} {'fps':>5} {'points/frame':>13} {'valid':>7} {'skipped':>8} {'lost':>8} {'dropped':>8}",
          flush=True)
    frames, took = Listen(client, args).run()
    print(f"{frames} frames in {took:.1f} s")
    return 0


def register(sub):
    s = sub.add_parser("listen", help="watch the sensor: a line per second",
                       description="Watches the sensor through a NimbarClient and prints a line per second: frames "
                       "per second, points per frame, valid share, frame indices skipped, datagrams lost and "
                       "dropped (when the client keeps statistics).")
    source.add_sensor_options(s)
    s.set_defaults(run=run)
