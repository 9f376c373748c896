#!/bin/sh
# pull-schedules next to curl on the same wire: an answer of COUNT schedules is served from memory
# over loopback in more than one way, and `orvel pull-schedules` (formats json and smach) and
# `curl -o /dev/null` each download it, timed as whole processes, in turn round by round, so that
# a machine whose speed drifts slows all of them alike. Given a second build, its figures stand
# beside the first's (for example the build before a change).
#
#   bench/schedules_wire.sh BUILD_DIR [BEFORE_BUILD_DIR]      (Release builds)
#
# Settings, from the environment:
#   COUNT=100000   schedules in the answer (about 80 MiB in either format)
#   ROUNDS=5       runs of each command; the best time is shown, as is the median of the
#                  round-by-round ratios to curl, which holds better on a busy machine
#   SERVE="sim chunked"  the ways of serving, any of
#                  sim      the simulator: Content-Length, the body in one write
#                  length   bench/body_server.py: Content-Length, the body in one write
#                  chunked  bench/body_server.py: chunked, in chunks of 16 KiB
#                  close    bench/body_server.py: HTTP/1.0, the body ends with the connection
#   OUTPUT=kept    kept: the schedule file stays between runs (after the first run the tool finds
#                  it unchanged, as repeated pulls do); fresh: it is removed before each run (not
#                  timed), so that every run writes and syncs a new file
#
# Peak RSS is the highest of the runs. curl writes to /dev/null: written to a file it takes
# about twice as long here, which makes the tool look twice as close to it.
# The tool runs with a throwaway home found through nss_wrapper; the real home is never touched.

set -eu

build=${1:?usage: bench/schedules_wire.sh BUILD_DIR [BEFORE_BUILD_DIR]}
before=${2:-}
count=${COUNT:-100000}
rounds=${ROUNDS:-5}
serve=${SERVE:-sim chunked}
output=${OUTPUT:-kept}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_tools "$build" curl python3
if [ -n "$before" ]; then
  before=$(cd "$before" && pwd)
  [ -x "$before/orvel" ] || { echo "missing: $before/orvel" >&2; exit 1; }
fi
bench_start schedules-wire
servers=

wire_cleanup() {
  for pid in $servers; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_cleanup
}
trap wire_cleanup EXIT

echo "making the answers of $count schedules..." >&2
python3 "$here/schedules.py" body json "$count" "$work/json.body"
python3 "$here/schedules.py" body smach "$count" "$work/smach.body"
bench_enrol --schedules="$work/json.body" --smach-schedules="$work/smach.body"

# serve_python FORMAT MODE: starts body_server.py on the format's answer (stopped at exit); sets
# way_url to its address. Not run in a subshell, so that the server is known to wire_cleanup.
serve_python() {
  python3 "$here/body_server.py" "$work/$1.body" "$2" >"$work/server-$1-$2.out" 2>&1 &
  servers="$servers $!"
  for _ in $(seq 300); do
    if grep -q '^listening on ' "$work/server-$1-$2.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  way_url=$(sed -n 's/^listening on //p' "$work/server-$1-$2.out")
}

# tool_in_home BUILD URL NAME: a wrapper that execs BUILD's tool in the throwaway home with URL as
# its service, so that GNU time measures the tool's own process.
tool_in_home() {
  {
    echo '#!/bin/sh'
    echo "exec env LD_PRELOAD='$nss' NSS_WRAPPER_PASSWD='$work/passwd'" \
      "NSS_WRAPPER_GROUP='$work/group' HOME='$home' ORVEL_HOST_OVERRIDE='$2' '$1/orvel' \"\$@\""
  } >"$work/$3"
  chmod +x "$work/$3"
}

file_of() { if [ "$1" = json ]; then echo "$home/.orvel/tasks.yaml"; else echo "$home/.orvel/tasks.smach.json"; fi; }

# run_round FORMAT URL: one run of curl, then of each build; appends "label us kib cpu" lines.
run_round() {
  measure curl -sS -f -o /dev/null -H "X-Orvel-Setup-Token: $token" \
    "$2/r/schedules/?data_format=$1" >"$work/one" || exit 1
  echo "curl $(cat "$work/one")" >>"$work/runs"
  for label in after before; do
    [ -x "$work/tool-$label" ] || continue
    if [ "$output" = fresh ]; then rm -f "$(file_of "$1")"; fi
    measure "$work/tool-$label" pull-schedules -format "$1" >"$work/one" || exit 1
    echo "$label $(cat "$work/one")" >>"$work/runs"
  done
}

# summary: the figures of the runs in $work/runs, curl first.
summary() {
  awk -v rounds="$rounds" '
    { n[$1]++; us[$1, n[$1]] = $2; cpu[$1, n[$1]] = $4; if ($3 > kib[$1]) kib[$1] = $3 }
    function best(l,   i, b, at) { b = -1; for (i = 1; i <= n[l]; i++) if (b < 0 || us[l, i] < b) { b = us[l, i]; at = i }; bestAt = at; return b }
    function median(a, k,   i, j, t) {
      for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    END {
      c = best("curl")
      printf "    %-26s %7.3f s wall  %6.3f s cpu  peak RSS %6.1f MiB\n", "curl -o /dev/null", c / 1e6, cpu["curl", bestAt], kib["curl"] / 1024
      split("after before", labels, " ")
      for (k = 1; k <= 2; k++) {
        l = labels[k]
        if (!(l in n)) continue
        b = best(l)
        for (i = 1; i <= n[l]; i++) r[i] = us[l, i] / us["curl", i]
        name = l == "after" ? "orvel pull-schedules" : "orvel (before)"
        printf "    %-26s %7.3f s wall  %6.3f s cpu  peak RSS %6.1f MiB   %4.1fx curl (best), %4.1fx (median of rounds)\n", name, b / 1e6, cpu[l, bestAt], kib[l] / 1024, b / c, median(r, n[l])
      }
    }' "$work/runs"
}

echo "pull-schedules next to curl, $count schedules, best of $rounds, output $output"
for format in json smach; do
  awk -v f="$format" -v b="$(wc -c <"$work/$format.body")" \
    'BEGIN { printf "format %s: answer %.1f MiB\n", f, b / 1048576 }'
  for way in $serve; do
    if [ "$way" = sim ]; then
      way_url=$url
      described="simulator, Content-Length, one write"
    else
      serve_python "$format" "$way"
      [ -n "$way_url" ] || { echo "the Python server did not start" >&2; exit 1; }
      case $way in
        length) described="Python server, Content-Length, one write" ;;
        chunked) described="Python server, chunked, 16 KiB chunks" ;;
        *) described="Python server, HTTP/1.0 without a length" ;;
      esac
    fi
    rm -f "$work/tool-after" "$work/tool-before"
    tool_in_home "$build" "$way_url" tool-after
    if [ -n "$before" ]; then tool_in_home "$before" "$way_url" tool-before; fi
    echo "  served by the $described"
    : >"$work/runs"
    for _ in $(seq "$rounds"); do run_round "$format" "$way_url"; done
    summary
  done
done
