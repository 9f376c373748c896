#!/bin/sh
# Peak memory of a streamed `orvel pull-schedules` on answers whose size lies between the values
# rather than in them: a list holding only white space, and a list of empty records. The
# simulator serves each answer at full speed; GNU time reports the tool's peak resident memory.
#
#   bench/schedules_memory.sh BUILD_DIR [SPACES_MIB] [RECORDS]   (defaults 300, 14000000)
#
# The request has the agent's 10 s limit: on a loaded machine millions of records may not convert
# within it, and the line then says so (the peak up to that point is still printed).
# The tool runs with a throwaway home found through nss_wrapper; the real home is never touched.

set -eu

build=${1:?usage: bench/schedules_memory.sh BUILD_DIR [SPACES_MIB] [RECORDS]}
spaces_mib=${2:-300}
records=${3:-14000000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_tools "$build" python3
bench_start schedules-memory

echo "making the answers..." >&2
python3 - "$work/spaces.body" "$spaces_mib" "$work/records.body" "$records" <<'PY'
import sys
spaces, mib, records, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with open(spaces, "wb") as f:
    f.write(b"[")
    block = b" " * (1 << 20)
    for _ in range(mib):
        f.write(block)
    f.write(b"]")
with open(records, "wb") as f:
    f.write(b"[")
    chunk = 1 << 16
    for start in range(0, count, chunk):
        n = min(chunk, count - start)
        f.write(b"{}," * (n - 1))
        f.write(b"{}" if start + n == count else b"{},")
    f.write(b"]")
PY

# peak LABEL BODY: serves the body as the schedules of a simulator of its own and runs the tool
# once (format json); prints the peak resident memory and the wall time.
peak() {
  bench_enrol --schedules="$2"
  if /usr/bin/time -f '%M %e' -o "$work/rss" "$in_home" pull-schedules -format json \
    >"$work/out" 2>&1; then
    outcome=converted
  else
    outcome="FAILED: $(tail -n 1 "$work/out" | cut -c 1-160)"
  fi
  bytes=$(wc -c <"$2")
  tail -n 1 "$work/rss" | awk -v l="$1" -v b="$bytes" -v o="$outcome" '{
    printf "  %-34s answer %6.1f MiB   peak RSS %7.1f MiB   %6.2f s   %s\n", l, b / 1048576, $1 / 1024, $2, o
  }'
  kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  rm -rf "$home"
}

echo "pull-schedules -format json, peak memory, answers served at full speed by the simulator"
peak "[ + ${spaces_mib} MiB of spaces + ]" "$work/spaces.body"
peak "[ + ${records} empty records {} ]" "$work/records.body"
