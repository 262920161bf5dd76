#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, one after another,
# and fails when any of them found a crash or a broken invariant.
#   scripts/run-fuzz.sh [build dir]       FUZZ_SECONDS per target (default 60)
# Each target starts from its seeds (fuzz/corpus/<target>/, the kept crashes in
# fuzz/regressions/<target>/ and, for the text formats, the test data files);
# what it learns goes to <build>/corpus/<target>/, what breaks it to
# <build>/artifacts/<target>/, its output to <build>/logs/<target>.log.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=(sensor_packet frame_decode point_group_decode config_json velocity_correction reflectance_scale
         socket_address data_log pcap_replay)

declare -A test_data=(
  [config_json]=tests/data/config
  [velocity_correction]=tests/data/velocity_correction
  [reflectance_scale]=tests/data/reflectance_scale
)

failed=()
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  artifacts=$build/artifacts/$t
  log=$build/logs/$t.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  seeds=("$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && seeds+=("$root/fuzz/regressions/$t")
  [ -n "${test_data[$t]:-}" ] && seeds+=("$root/${test_data[$t]}")
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "$root/fuzz/$t.dict" ] && options+=(-dict="$root/fuzz/$t.dict")

  echo "== fuzz_$t for ${seconds} s"
  if UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/fuzz_$t" "${options[@]}" "$work" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "   ok: ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-cov: ?}"
  else
    failed+=("$t")
    echo "   FAILED (log: $log):"
    grep -E -A30 '^==[0-9]+==ERROR|invariant broken|runtime error|Test unit written' "$log" | head -60 | sed 's/^/   /'
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]}"
  exit 1
fi
echo "Every fuzz target ran ${seconds} s without a finding."
