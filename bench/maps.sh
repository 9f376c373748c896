#!/bin/sh
# Map transfer benchmark: uploads and downloads a large map image with `orvel maps` against the
# local simulator, and makes the same transfers with the curl command to and from the same file
# system, reporting each one's throughput and peak resident memory side by side.
#
#   bench/maps.sh BUILD_DIR [SIZE_MIB] [ROUNDS]      (a Release build; defaults 256 MiB, 3 rounds)
#
# The tool runs with a throwaway home found through nss_wrapper; the real home is never touched.
# Each figure is the best of ROUNDS runs.

set -eu

build=${1:?usage: bench/maps.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}
size_mib=${2:-256}
rounds=${3:-3}
build=$(cd "$build" && pwd)
orvel=$build/orvel
sim=$build/fms-sim
for tool in "$orvel" "$sim" /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
nss=
for candidate in /usr/lib/x86_64-linux-gnu/libnss_wrapper.so /usr/lib/aarch64-linux-gnu/libnss_wrapper.so; do
  [ -r "$candidate" ] && nss=$candidate
done
[ -n "$nss" ] || { echo "libnss_wrapper.so not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-bench-maps.XXXXXX")
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

home=$work/home
mkdir -p "$home" "$work/up" "$work/store"
printf 'bench:x:%s:%s:Bench:%s:/bin/sh\n' "$(id -u)" "$(id -g)" "$home" >"$work/passwd"
printf 'bench:x:%s:\n' "$(id -g)" >"$work/group"

"$sim" --port=0 --map-store="$work/store" --map-dir=maps >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 50); do
  grep -q 'one-time PIN' "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^fms-sim listening on \(http[^ ]*\).*/\1/p' "$work/sim.out")
pin=$(sed -n 's/^fms-sim one-time PIN: \(.*\)/\1/p' "$work/sim.out")
[ -n "$url" ] && [ -n "$pin" ] || { echo "simulator did not start" >&2; cat "$work/sim.err" >&2; exit 1; }

# Runs a command with the fake home and the simulator as the service.
in_home() {
  env LD_PRELOAD="$nss" NSS_WRAPPER_PASSWD="$work/passwd" NSS_WRAPPER_GROUP="$work/group" \
    HOME="$home" ORVEL_HOST_OVERRIDE="$url" "$@"
}

in_home "$orvel" init -pin "$pin" >/dev/null
token=$(sed -n 's/^token: //p' "$home/.orvel/cfg.yaml")
[ -n "$token" ] || { echo "enrolment failed" >&2; exit 1; }

echo "generating a ${size_mib} MiB image..." >&2
dd if=/dev/urandom of="$work/up/floor.pgm" bs=1M count="$size_mib" status=none
printf 'image: floor.pgm\nresolution: 0.05\norigin: [-10.0, -10.0, 0.0]\nnegate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n' >"$work/up/map.yaml"
printf 'fleet: demo\n' >"$work/orvel.yaml"
bytes=$((size_mib * 1024 * 1024))

# measure NAME DIR COMMAND...: runs it under GNU time, prints "seconds peak_kib".
measure() {
  dir=$1
  shift
  start=$(date +%s%N)
  (cd "$dir" && /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/out" 2>&1) || {
    echo "failed: $*" >&2
    cat "$work/out" >&2
    exit 1
  }
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(tail -n 1 "$work/rss")"
}

# best ROUNDS results of a measured command: prints "best_microseconds max_peak_kib".
best_of() {
  best_us=
  peak=0
  for _ in $(seq "$rounds"); do
    "$@" >"$work/one"
    read -r us kib <"$work/one"
    if [ -z "$best_us" ] || [ "$us" -lt "$best_us" ]; then best_us=$us; fi
    if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
  done
  echo "$best_us $peak"
}

orvel_up() { measure "$work/up" in_home "$orvel" maps -mode up -path map.yaml; }
curl_up() {
  measure "$work/up" curl -sS -f -o /dev/null -H "X-Orvel-Setup-Token: $token" \
    -F "image=@floor.pgm;type=application/octet-stream" "$url/t/upload/"
}
orvel_down() {
  rm -rf "$work/down" && mkdir -p "$work/down/maps"
  measure "$work/down" in_home "$orvel" maps -mode down -path "$work/orvel.yaml"
}
curl_down() {
  rm -rf "$work/down" && mkdir -p "$work/down/maps"
  measure "$work/down" curl -sS -f -o maps/orvel_map_gen.pgm -H "X-Orvel-Setup-Token: $token" \
    "$url/t/gen.pgm"
}

report() {
  label=$1
  us=$2
  kib=$3
  awk -v l="$label" -v us="$us" -v kib="$kib" -v b="$bytes" \
    'BEGIN { printf "%-16s %8.3f s %9.1f MiB/s   peak RSS %7.1f MiB\n", l, us / 1e6, b / 1048576 / (us / 1e6), kib / 1024 }'
}

ratio() {
  awk -v a="$1" -v b="$2" -v what="$3" 'BEGIN { printf "  orvel throughput %s: %.0f%% of curl\n", what, 100 * b / a }'
}

set -- $(best_of orvel_up)
ou_us=$1 ou_kib=$2
set -- $(best_of curl_up)
cu_us=$1 cu_kib=$2
set -- $(best_of orvel_down)
od_us=$1 od_kib=$2
cmp -s "$work/up/floor.pgm" "$work/down/maps/orvel_map_gen.pgm" || { echo "downloaded image differs" >&2; exit 1; }
set -- $(best_of curl_down)
cd_us=$1 cd_kib=$2

echo "map image: ${size_mib} MiB, best of ${rounds}, simulator at $url"
report "orvel up" "$ou_us" "$ou_kib"
report "curl up" "$cu_us" "$cu_kib"
ratio "$ou_us" "$cu_us" "up"
report "orvel down" "$od_us" "$od_kib"
report "curl down" "$cd_us" "$cd_kib"
ratio "$od_us" "$cd_us" "down"
