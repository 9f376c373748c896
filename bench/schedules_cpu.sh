#!/bin/sh
# The CPU time of `orvel pull-schedules` (formats json and smach), two builds side by side: on a
# machine shared with other work the wall-clock ratios of schedules_wire.sh swing by more than a
# change to the conversion moves them, while the tool's own CPU time (perf stat's task-clock, all
# its threads) holds. The builds run in turn, round by round, against the simulator; the file is
# kept between runs, as repeated pulls find it.
#
#   bench/schedules_cpu.sh BUILD_DIR BEFORE_BUILD_DIR      (Release builds)
#
# Settings, from the environment: COUNT=100000 schedules, ROUNDS=9 runs of each build.

set -eu

after_dir=${1:?usage: bench/schedules_cpu.sh BUILD_DIR BEFORE_BUILD_DIR}
before_dir=${2:?usage: bench/schedules_cpu.sh BUILD_DIR BEFORE_BUILD_DIR}
count=${COUNT:-100000}
rounds=${ROUNDS:-9}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_tools "$after_dir" perf python3
before_dir=$(cd "$before_dir" && pwd)
[ -x "$before_dir/orvel" ] || { echo "missing: $before_dir/orvel" >&2; exit 1; }
bench_start schedules-cpu

echo "making the answers of $count schedules..." >&2
python3 "$here/schedules.py" body json "$count" "$work/json.body"
python3 "$here/schedules.py" body smach "$count" "$work/smach.body"
bench_enrol --schedules="$work/json.body" --smach-schedules="$work/smach.body"

# task_clock BUILD FORMAT: the milliseconds of CPU of one pull by BUILD's tool.
task_clock() {
  env LD_PRELOAD="$nss" NSS_WRAPPER_PASSWD="$work/passwd" NSS_WRAPPER_GROUP="$work/group" \
    HOME="$home" ORVEL_HOST_OVERRIDE="$url" \
    perf stat -x, -e task-clock -o "$work/stat" "$1/orvel" pull-schedules -format "$2" >/dev/null
  awk -F, '$3 == "task-clock" { printf "%.0f\n", $1 }' "$work/stat"
}

echo "pull-schedules CPU time, $count schedules, $rounds runs of each build, file kept"
: >"$work/runs"
for format in json smach; do
  "$in_home" pull-schedules -format "$format" >/dev/null
  for _ in $(seq "$rounds"); do
    echo "$format after $(task_clock "$build" "$format")" >>"$work/runs"
    echo "$format before $(task_clock "$before_dir" "$format")" >>"$work/runs"
  done
done
sort -k1,1 -k2,2 -k3,3n "$work/runs" | awk '
  { k = $1 " " $2; n[k]++; ms[k, n[k]] = $3 }
  END {
    for (f = 1; f <= 2; f++) {
      format = f == 1 ? "json" : "smach"
      for (b = 1; b <= 2; b++) {
        k = format " " (b == 1 ? "after" : "before")
        printf "  %-6s %-7s least %5d ms  median %5d ms\n", format, (b == 1 ? "after" : "before"),
          ms[k, 1], ms[k, int((n[k] + 1) / 2)]
      }
    }
  }'
