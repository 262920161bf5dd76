"""Sinks that show frames as they come, each importing its optional library only when it is used:

    rerun      the rerun viewer: log_frame(frame), send_blueprint() (needs rerun-sdk)
    foxglove   Foxglove channels, a server or an MCAP file: log_frame(frame, stats) (needs foxglove-sdk)
    figure     a matplotlib picture of one frame: frame_figure(frame) (needs matplotlib)

Import them by name: `from tamsio_api.sinks import rerun as viz`.
"""
