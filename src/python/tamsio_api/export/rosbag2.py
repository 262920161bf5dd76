"""ROS 2 bags: frames as ROS 2 messages. `point_cloud2(frame)` builds a sensor_msgs/msg/PointCloud2 of
every point field, and Rosbag2File writes a ROS 2 bag (MCAP storage, the metadata.yaml that
`ros2 bag info` reads) of one such message per frame, through the rosbags package (no ROS
installation). A notebook's own loop can do the same:

    with Rosbag2File("out/run.rosbag2") as bag:
        for frame in playback:
            bag.add_frame(frame)
"""
import os
import shutil

import numpy as np

from tamsio_api.errors import OutputError
from tamsio_api.export.columns import PointTable, kit_version
from tamsio_api.outputs import Writer

TOPIC = "/nimbar/points"
MSGTYPE = "sensor_msgs/msg/PointCloud2"
# The coordinate frame the points are given in: the sensor's own.
FRAME_ID = "nimbar"
# Metadata version of the bag: the one ROS 2 Jazzy and later read and write.
BAG_VERSION = 8
# PointField datatype of each NumPy type a frame's points have.
POINT_FIELD_TYPES = {"<f4": "FLOAT32", "<f8": "FLOAT64", "<i4": "INT32", "<u4": "UINT32", "<i2": "INT16",
                     "<u2": "UINT16", "|i1": "INT8", "|u1": "UINT8"}
# The times a ROS 2 stamp holds: whole seconds in an int32, and never before 1970 (bag times are
# unsigned nanoseconds).
MAX_STAMP_NS = 2**31 * 1_000_000_000


def typestore():
    """The message types of ROS 2 Jazzy, as rosbags carries them."""
    from rosbags.typesys import Stores, get_typestore

    return get_typestore(Stores.ROS2_JAZZY)


class PointCloud2Maker:
    """Builds the PointCloud2 messages of frames with one typestore's types. A point is the frame's
    own packed, little-endian record (TamsioFrame.structured_dtype(): every field, its type and
    offset), so the message's data is the bytes of the frame's to_structured()."""

    def __init__(self, store=None, frame_id=FRAME_ID):
        import tamsio_api

        self.store = store or typestore()
        types = self.store.types
        self.PointCloud2 = types[MSGTYPE]
        self.Header = types["std_msgs/msg/Header"]
        self.Time = types["builtin_interfaces/msg/Time"]
        PointField = types["sensor_msgs/msg/PointField"]
        self.frame_id = frame_id
        self.dtype = tamsio_api.TamsioFrame.structured_dtype()
        self.fields = [PointField(name=name, offset=offset,
                                  datatype=getattr(PointField, POINT_FIELD_TYPES[kind.str]), count=1)
                       for name, (kind, offset) in self.dtype.fields.items()]

    def message(self, table, frame):
        """The PointCloud2 of `table` (a PointTable, or the frame's to_structured() array) of `frame`:
        height 1, the stamp the frame's exact time, is_dense when every point has finite x, y and z."""
        stamp = frame.timestamp_ns
        if not 0 <= stamp < MAX_STAMP_NS:
            raise OutputError(f"--format rosbag2: frame {frame.frame_index}: time {frame.timestamp:.0f} s is beyond the "
                           "years 1970 to 2038 that a ROS 2 time holds")
        sec, nanosec = divmod(stamp, 1_000_000_000)
        points = table.points if isinstance(table, PointTable) else table
        points = np.ascontiguousarray(points, dtype=self.dtype)
        dense = bool(np.isfinite(points["x"]).all() and np.isfinite(points["y"]).all()
                     and np.isfinite(points["z"]).all())
        step = self.dtype.itemsize
        return self.PointCloud2(
            header=self.Header(stamp=self.Time(sec=sec, nanosec=nanosec), frame_id=self.frame_id),
            height=1, width=len(points), fields=self.fields, is_bigendian=False, point_step=step,
            row_step=step * len(points), data=points.view(np.uint8).reshape(-1), is_dense=dense)


def point_cloud2(frame, valid_only=True, store=None):
    """The frame's points (only the valid ones unless `valid_only` is False) as a rosbags
    sensor_msgs/msg/PointCloud2 of the ROS 2 Jazzy types (or those of `store`)."""
    return PointCloud2Maker(store).message(frame.to_structured(valid_only=valid_only), frame)


class Rosbag2File:
    """A ROS 2 bag at `path` (a new folder: metadata.yaml and the MCAP file), one PointCloud2 on
    TOPIC per frame added, logged at the frame's exact time. close() writes the metadata."""

    def __init__(self, path, frame_id=FRAME_ID):
        from rosbags.rosbag2 import StoragePlugin
        from rosbags.rosbag2 import Writer as BagWriter

        self.maker = PointCloud2Maker(frame_id=frame_id)
        self.bag = BagWriter(path, version=BAG_VERSION, storage_plugin=StoragePlugin.MCAP)
        self.bag.set_custom_data("tamsio_api_version", kit_version())
        self.bag.open()
        self.connection = self.bag.add_connection(TOPIC, MSGTYPE, typestore=self.maker.store)
        self.device_ids = []

    def add(self, table, frame, message_version=None):
        message = self.maker.message(table, frame)
        if frame.device_id and frame.device_id not in self.device_ids:
            self.device_ids.append(frame.device_id)
        self.bag.write(self.connection, frame.timestamp_ns, self.maker.store.serialize_cdr(message, MSGTYPE))

    def add_frame(self, frame, valid_only=True):
        self.add(frame.to_structured(valid_only=valid_only), frame)

    def close(self):
        if self.bag is None:
            return
        bag, self.bag = self.bag, None
        if self.device_ids:
            bag.set_custom_data("device_id", ",".join(self.device_ids))
        bag.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        elif self.bag is not None:
            bag, self.bag = self.bag, None
            bag.abort()


class BagFolderWriter(Writer):
    """Writer of a bag folder: the bag is written as `temp`, named as `path` without its suffix, inside
    a hidden part folder beside `path` (out/run.rosbag2 holds run.mcap); close() moves it into place,
    replacing an earlier bag there, abort() removes the part folder."""

    folder = True

    def __init__(self, path):
        super().__init__(path)
        self.part = self.temp
        self.temp = os.path.join(self.part, os.path.splitext(os.path.basename(path))[0])

    def close(self):
        if os.path.lexists(self.path):
            if not os.path.isfile(os.path.join(self.path, "metadata.yaml")):
                raise OSError("not a ROS 2 bag (no metadata.yaml): not replaced")
            shutil.rmtree(self.path)
        os.replace(self.temp, self.path)
        os.rmdir(self.part)

    def abort(self):
        shutil.rmtree(self.part, ignore_errors=True)


File = Rosbag2File
# A bag is a folder, put into place as one.
Output = BagFolderWriter
