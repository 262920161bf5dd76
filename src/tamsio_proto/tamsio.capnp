# Messages of the frame model: whole frames (TamsioFrame) for callers, the
# recorder and playback, and point groups of 32 points (PointGroup) on the
# point stream. Field order fixes the byte positions; do not reorder.
@0xddfe6294e07e8773;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tamsio::schema");

enum MessageType {
  unknown @0;
  pointGroup @1;
  tamsioFrame @2;
  heartbeat @3;
}

# Stored validity code of a point; 1 = valid.
enum DropCode {
  unknown @0;
  valid @1;
  invalidPeak @2;
  reserved3 @3;
  invalidPeakZeroNme @4;
  reserved5 @5;
  reserved6 @6;
  reserved7 @7;
  reserved8 @8;
  invalidInterpolation @9;
  reserved10 @10;
  reserved11 @11;
  azimuthBoundsExceeded @12;
  elevationBoundsExceeded @13;
  invalidPeakSnrThreshold @14;
  reserved15 @15;
  outlierRejection @16;
  reserved17 @17;
  reserved18 @18;
  reserved19 @19;
  timestampMismatch @20;
  rejected @21;
}

struct Timestamp {
  seconds @0 :Int64;       # byte 0
  nanoseconds @1 :Int32;   # byte 8
}

struct Version {
  major @0 :UInt8;         # byte 0
  minor @1 :UInt8;         # byte 1
  patch @2 :UInt8;         # byte 2
  kindStage @3 :UInt8;     # byte 3: kind * 16 + stage
}

struct FrameHeader {
  messageType @0 :MessageType;   # byte 0
  timestamp @1 :Timestamp;       # pointer 0
  frameIndex @2 :UInt32;         # byte 4
  deviceType @3 :Int8;           # byte 2
  deviceSerial @4 :UInt16;       # byte 8
  protoVersion @5 :Version;      # pointer 1
  apiVersion @6 :Version;        # pointer 2
  firmwareVersion @7 :Version;   # pointer 3
  hdlVersion @8 :Version;        # pointer 4
}

struct FrameConfig {
  text @0 :Text;
}

# Data section identical to the first 42 bytes of the in-memory point record.
struct Point {
  nanosecsSinceFrame @0 :Int32;      # byte 0
  pointIndex @1 :UInt32;             # byte 4
  x @2 :Float32;                     # byte 8
  y @3 :Float32;                     # byte 12
  z @4 :Float32;                     # byte 16
  radialVel @5 :Float32;             # byte 20
  snrLinear @6 :Float32;             # byte 24
  calibratedReflectance @7 :Float32; # byte 28
  noiseMeanEstimate @8 :Float32;     # byte 32
  minRampSnr @9 :Float32;            # byte 36
  dropReason @10 :DropCode;          # byte 40
}

struct TamsioFrame {
  header @0 :FrameHeader;
  config @1 :FrameConfig;
  points @2 :List(Point);
}

struct PointGroupInfo {
  sequence @0 :UInt32;   # byte 0: sender's running message number
  aux0 @1 :UInt32;       # byte 4: not interpreted
  aux1 @2 :UInt32;       # byte 8: not interpreted
}

# The points of receive channels 0 to 7.
struct PointBlock {
  channel0 @0 :Point;
  channel1 @1 :Point;
  channel2 @2 :Point;
  channel3 @3 :Point;
  channel4 @4 :Point;
  channel5 @5 :Point;
  channel6 @6 :Point;
  channel7 @7 :Point;
}

struct PointGroup {
  header @0 :FrameHeader;
  info @1 :PointGroupInfo;
  block0 @2 :PointBlock;
  block1 @3 :PointBlock;
  block2 @4 :PointBlock;
  block3 @5 :PointBlock;
}
