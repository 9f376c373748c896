#!/bin/sh
# Schedules benchmark: makes a schedules answer of COUNT schedules (the same bytes on every run),
# serves it from the local simulator, and runs `orvel pull-schedules` on it in both formats next
# to the curl command downloading the same answer (the floor) and to a Python reference doing
# the same conversion (json.loads, then yaml.dump with PyYAML's C dumper), reporting each one's
# wall time and peak resident memory.
#
#   bench/schedules.sh BUILD_DIR [COUNT] [ROUNDS]     (a Release build; defaults 100000, 3)
#
# For the "smach" format the Python reference is run twice: with yaml.dump as above, and with
# json.dump, which is the conversion the tool makes for that format.
# The tool runs with a throwaway home found through nss_wrapper; the real home is never touched.
# Times are the best of ROUNDS runs (the Python reference runs once), memory the highest peak.

set -eu

build=${1:?usage: bench/schedules.sh BUILD_DIR [COUNT] [ROUNDS]}
count=${2:-100000}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_tools "$build" curl python3
python3 -c 'import yaml; yaml.CSafeDumper' 2>/dev/null || { echo "missing: PyYAML with its C dumper" >&2; exit 1; }
bench_start schedules

echo "making the answers of $count schedules..." >&2
python3 "$here/schedules.py" body json "$count" "$work/json.body"
python3 "$here/schedules.py" body smach "$count" "$work/smach.body"

bench_enrol --schedules="$work/json.body" --smach-schedules="$work/smach.body"

orvel_pull() { measure "$in_home" pull-schedules -format "$format"; }
curl_get() {
  measure curl -sS -f -o "$work/curl.out" -H "X-Orvel-Setup-Token: $token" \
    "$url/r/schedules/?data_format=$format"
}
python_yaml() { measure python3 "$here/schedules.py" convert json "$work/$format.body" "$work/py.out"; }
python_json() { measure python3 "$here/schedules.py" convert smach "$work/$format.body" "$work/py.out"; }

# best RUNS COMMAND: runs it RUNS times; sets $us to the best time, $cpu to that run's processor
# time and $kib to the highest peak.
best() {
  us=
  kib=0
  for _ in $(seq "$1"); do
    "$2" >"$work/one" || exit 1
    read -r one_us one_kib one_cpu <"$work/one"
    if [ -z "$us" ] || [ "$one_us" -lt "$us" ]; then us=$one_us cpu=$one_cpu; fi
    if [ "$one_kib" -gt "$kib" ]; then kib=$one_kib; fi
  done
}

report() {
  awk -v l="$1" -v us="$2" -v kib="$3" -v cpu="$4" 'BEGIN {
    printf "  %-22s %8.3f s wall  %8.3f s cpu   peak RSS %7.1f MiB\n", l, us / 1e6, cpu, kib / 1024
  }'
}

ratio() {
  awk -v what="$1" -v tool="$2" -v ref="$3" 'BEGIN { printf "  %s: %.1fx\n", what, ref / tool }'
}

echo "pull-schedules, $count schedules, best of $rounds (Python: one run), simulator at $url"
for format in json smach; do
  bytes=$(wc -c <"$work/$format.body")
  awk -v f="$format" -v b="$bytes" 'BEGIN { printf "format %s: answer %.1f MiB\n", f, b / 1048576 }'
  best "$rounds" orvel_pull
  o_us=$us o_kib=$kib o_cpu=$cpu
  best "$rounds" curl_get
  c_us=$us c_kib=$kib c_cpu=$cpu
  best 1 python_yaml
  py_us=$us py_kib=$kib py_cpu=$cpu
  report "orvel pull-schedules" "$o_us" "$o_kib" "$o_cpu"
  report "curl (download only)" "$c_us" "$c_kib" "$c_cpu"
  report "python json+yaml.dump" "$py_us" "$py_kib" "$py_cpu"
  if [ "$format" = smach ]; then
    best 1 python_json
    pj_us=$us pj_kib=$kib pj_cpu=$cpu
    report "python json+json.dump" "$pj_us" "$pj_kib" "$pj_cpu"
  fi
  ratio "orvel time / curl time" "$c_us" "$o_us"
  ratio "python json+yaml.dump time / orvel time" "$o_us" "$py_us"
  if [ "$format" = smach ]; then ratio "python json+json.dump time / orvel time" "$o_us" "$pj_us"; fi
done
