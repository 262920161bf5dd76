#!/usr/bin/env bash
# Runs every benchmark and prints each as a ratio against its baseline of the
# same run. Usage: run-bench.sh <bench build dir> (make bench passes build/bench).
set -euo pipefail
build=${1:?usage: run-bench.sh <bench build dir>}
here=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
json=$(mktemp)
trap 'rm -f "$json"' EXIT

"$build/bench/tamsio_bench" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json

echo
echo "Frame codec, 23,040-point test frame (median of 3), against memcpy of the encoded bytes:"
"$python" - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
base = runs["BM_Memcpy"]
print(f"  {'BM_Memcpy':18} {base / 1e3:9.1f} us  1.00x")
for name in ("BM_EncodeFrame", "BM_SerializeInto", "BM_DecodeFrame"):
    print(f"  {name:18} {runs[name] / 1e3:9.1f} us  {runs[name] / base:.2f}x")
PY

echo
echo "Python column arrays against a NumPy copy of the same shape:"
"$python" "$here/bench/bench_columns.py"

echo
echo "Point generation against the sensor's pair rate (30,518 pairs/s):"
"$build/bench/bench_point_generation" --benchmark_min_time=0.5

echo
echo "Pipeline (bridge, filter, interpolator, assembler) against the sensor's message rate (61,035/s):"
"$build/bench/bench_pipeline" --benchmark_min_time=0.5

echo
echo "Point-stream client (decode, noise filter, assembly) against a sensor's 23,040-point frames at 10 Hz (7,200 groups/s);"
echo "point-group decode against copying the same datagrams into a receive buffer (median of 3):"
"$build/bench/bench_points_client" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json >/dev/null
"$python" - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
copy = runs["BM_CopyDatagrams"]["cpu_time"]
for name in ("BM_CopyDatagrams", "BM_DecodeGroups", "BM_PointsClientWithoutNoiseFilter", "BM_PointsClientDefault"):
    b = runs[name]
    print(f"  {name:34} {b['cpu_time']:8.3f} ms per 3 frames  {b['cpu_time'] / copy:6.2f}x the copy  "
          f"{b['x_sensor_rate']:8.1f}x sensor rate")
PY

echo
echo "Raw sensor datagrams to points, per second of CPU time on one core (median of 3), against a peer decoder"
echo "for another sensor (velodyne-decoder StreamDecoder, synthetic VLP-16 packets; aim 0.7x or more):"
"$build/bench/bench_raw_to_points" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json >/dev/null
peer_venv="$build/peer-venv"
peer_pin=$(sed -n 's/^PINNED = "\(.*\)"/\1/p' "$here/bench/bench_peer_decoder.py")
if [ ! -x "$peer_venv/bin/python" ] || ! "$peer_venv/bin/python" -m pip show -q "${peer_pin%%==*}" >/dev/null 2>&1; then
  "$python" -m venv "$peer_venv" && "$peer_venv/bin/python" -m pip install -q "$peer_pin" 2>"$build/peer-venv.log" || true
fi
peer=$("$peer_venv/bin/python" "$here/bench/bench_peer_decoder.py" 2>&1) || peer="unavailable: ${peer##*$'\n'}"
"$python" - "$json" "$peer" "$peer_pin" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
ours = runs["BM_RawToPoints"]["points_per_s"]
print(f"  tamsio (decoder + default pipeline)  {ours / 1e6:6.2f} M points/s  "
      f"({runs['BM_RawToPoints']['points_per_frame']:.0f} points per frame)")
print(f"  point generation alone               {runs['BM_PointGenerationOnly']['points_per_s'] / 1e6:6.2f} M points/s")
try:
    peer = float(sys.argv[2])
except ValueError:
    print(f"  {sys.argv[3]}: {sys.argv[2]}")
else:
    print(f"  {sys.argv[3]:35}  {peer / 1e6:6.2f} M points/s")
    print(f"  ratio                                {ours / peer:6.2f}x")
PY

echo
echo "Simulator send rate on loopback against the sensor's rate (61,035 datagrams/s):"
"$build/bench/bench_sim" --benchmark_min_time=0.5

echo
echo "Raw data receiver over loopback multicast against the sensor's rate:"
"$build/bench/bench_receiver"

echo
echo "Sensor client end to end over loopback multicast against the sensor's rate:"
"$build/bench/bench_client"

echo
echo "Sensor client process beside the simulator, idle and busy host, against a plain receiver plus the pipeline alone:"
"$python" "$here/bench/bench_client_load.py" "$build" ${BENCH_LOAD_SECONDS:+--seconds "$BENCH_LOAD_SECONDS"}

echo
echo "Recording and playback of the 23,040-point test frame (median of 3), as a share of the speed of"
echo "plain buffered file writes and reads of the same bytes (aims: recording 0.8x, playback 0.7x):"
"$build/bench/bench_recording" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json >/dev/null
"$python" - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for name, base in (("BM_Record", "BM_PlainWrite"), ("BM_Playback", "BM_PlainRead")):
    ours, plain = runs[name], runs[base]
    print(f"  {name:12} {ours['real_time']:7.0f} us against {base:13} {plain['real_time']:7.0f} us: "
          f"{plain['real_time'] / ours['real_time']:.2f}x (CPU time {plain['cpu_time'] / ours['cpu_time']:.2f}x)")
PY

echo
echo "The tamsio command: export per format against its library's own write of the same data (median of 3);"
echo "capture against datagrams sent:"
"$python" "$here/bench/bench_cli.py"

echo
echo "The sensor client against network faults, each row beside the fault-free one (frames and points per frame):"
"$python" "$here/bench/bench_stream_faults.py" --seconds 2

echo
echo "Python playback and record_frame of the 23,040-point test frame against a plain read and a plain"
echo "buffered write of the same file's bytes (CPU, page cache, median of 3; aims 0.9x):"
"$python" "$here/bench/bench_python_files.py"

echo
echo "ROS 2 bag export (sensor_msgs/msg/PointCloud2 in MCAP storage) of the test frame against the sensor's"
echo "frame rate (median of 3):"
"$python" "$here/bench/bench_rosbag2.py"

echo
echo "Foxglove sinks on the simulator's moving scene, frames per second against the sensor's 10 (aims: MCAP"
echo "export 10x, the server with one client subscribed 2x):"
"$python" "$here/bench/bench_foxglove.py"

echo
echo "Record index of a 1 GB recording of the 23,040-point test frame (written to a temporary directory and"
echo "removed afterwards; page cache, median of 3) against reading its record headers with plain reads (aim 0.8x):"
"$build/bench/bench_record_index" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json >/dev/null
"$python" - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
plain = runs["BM_PlainHeaderReads"]
print(f"  {'BM_PlainHeaderReads':22} {plain['real_time']:8.0f} us  {plain['records']:.0f} records")
for name in ("BM_RecordIndexBuild", "BM_PlaybackFrameCount"):
    b = runs[name]
    print(f"  {name:22} {b['real_time']:8.0f} us  {plain['real_time'] / b['real_time']:.2f}x "
          f"(CPU time {plain['cpu_time'] / b['cpu_time']:.2f}x)")
PY

echo
echo "Many recordings to a Parquet dataset on local Dask workers (running clusters of 2 and 1 worker"
echo "processes) against the serial export of one process (rounds alternating the two, median of the rounds'"
echo "ratios; aims 1.6x for 2 workers, 0.8x per worker):"
"$python" "$here/bench/bench_dataset.py"

echo
echo "The live 3D view: frames per second the rerun sink of tamsio viz takes (all its entities per"
echo "23,040-point frame) into a .rrd file, memory and its gRPC server, against the sensor's 10 Hz (aim 2x):"
"$python" "$here/bench/bench_viz.py"
