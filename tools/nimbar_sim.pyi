"""The simulated Nimbar sensor's datagram stream, generated in memory for tests."""

PEAKS_DATAGRAM_SIZE: int
HEARTBEAT_DATAGRAM_SIZE: int
RAMP_PERIOD_NS: int

def scene_names() -> list[str]: ...
def stream(
    frames: int = 1,
    *,
    scene: str = "wall",
    range: float = 10.0,
    velocity: float = 2.0,
    background: float = 40.0,
    snr: float = 200.0,
    nme: int = 25600,
    peaks_per_frame: int = 6144,
    real_only_channels: list[int] = [],
    first_frame: int = 1,
    first_mirror_dir: int = 1,
    first_sequence: int = 0,
    start_time_ns: int = 1767225600000000000,
    seed: int = 1,
    loss: float = 0.0,
    duplicate: float = 0.0,
    reorder: float = 0.0,
    corrupt: float = 0.0,
    truncate: float = 0.0,
    lost_heartbeats: list[int] = [],
    restart_at: int | None = None,
    restart_frame: int = 0,
    reorder_distance: int = 1,
    reorder_across_heartbeats: bool = False,
) -> tuple[list[bytes], dict[str, int]]: ...
