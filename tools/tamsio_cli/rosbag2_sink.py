"""Moved: ROS 2 bags are tamsio_api.export.rosbag2 (Rosbag2File, point_cloud2, ...). Its names still
work from here for one release, with a DeprecationWarning."""
from tamsio_cli.deprecated import forward

__getattr__ = forward(__name__, "tamsio_api.export.rosbag2")
