#!/bin/sh
# Map transfer benchmark: uploads and downloads a large map image with `orvel maps` against the
# local simulator, and makes the same transfers with the curl command to and from the same file
# system, reporting each one's throughput and peak resident memory side by side.
#
#   bench/maps.sh BUILD_DIR [SIZE_MIB] [ROUNDS]      (a Release build; defaults 256 MiB, 3 rounds)
#
# The tool runs with a throwaway home found through nss_wrapper; the real home is never touched.
# Times are the best of ROUNDS runs, memory the highest peak seen.

set -eu

build=${1:?usage: bench/maps.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}
size_mib=${2:-256}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_tools "$build" curl
bench_start maps

mkdir -p "$work/up" "$work/store"
bench_enrol --map-store="$work/store" --map-dir=maps

echo "generating a ${size_mib} MiB image..." >&2
dd if=/dev/urandom of="$work/up/floor.pgm" bs=1M count="$size_mib" status=none
cat >"$work/up/map.yaml" <<'YAML'
image: floor.pgm
resolution: 0.05
origin: [-10.0, -10.0, 0.0]
mode: trinary
negate: 0
occupied_thresh: 0.65
free_thresh: 0.196
YAML
printf 'fleet: demo\n' >"$work/orvel.yaml"
bytes=$((size_mib * 1024 * 1024))

# measure DIR COMMAND...: runs the command in DIR under GNU time; prints "microseconds peak_kib".
measure() {
  dir=$1
  shift
  # Every transfer starts without the write-back left over from the one before.
  sync
  start=$(date +%s%N)
  if ! (cd "$dir" && /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/out" 2>&1); then
    echo "failed: $*" >&2
    cat "$work/out" >&2
    return 1
  fi
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(tail -n 1 "$work/rss")"
}

orvel_up() { measure "$work/up" "$in_home" maps -mode up -path map.yaml; }
curl_up() {
  measure "$work/up" curl -sS -f -o /dev/null -H "X-Orvel-Setup-Token: $token" \
    -F "image=@floor.pgm;type=application/octet-stream" "$url/t/upload/"
}
# Each download goes into a fresh directory, so that the tool finds no stored version.
orvel_down() {
  rm -rf "$work/down" && mkdir -p "$work/down/maps"
  measure "$work/down" "$in_home" maps -mode down -path "$work/orvel.yaml"
}
curl_down() {
  rm -rf "$work/down" && mkdir -p "$work/down/maps"
  measure "$work/down" curl -sS -f -o maps/orvel_map_gen.pgm -H "X-Orvel-Setup-Token: $token" \
    "$url/t/gen.pgm"
}
# The tool syncs the image before it replaces the old one; curl followed by a sync of the file
# does the same durable work.
curl_sync_down() {
  rm -rf "$work/down" && mkdir -p "$work/down/maps"
  measure "$work/down" sh -c 'curl -sS -f -o maps/orvel_map_gen.pgm -H "X-Orvel-Setup-Token: $1" "$2" &&
    sync maps/orvel_map_gen.pgm' sh "$token" "$url/t/gen.pgm"
}

# best TRANSFER: runs it ROUNDS times; sets $us to the best time and $kib to the highest peak.
best() {
  us=
  kib=0
  for _ in $(seq "$rounds"); do
    "$1" >"$work/one" || exit 1
    read -r one_us one_kib <"$work/one"
    if [ -z "$us" ] || [ "$one_us" -lt "$us" ]; then us=$one_us; fi
    if [ "$one_kib" -gt "$kib" ]; then kib=$one_kib; fi
  done
}

report() {
  awk -v l="$1" -v us="$2" -v kib="$3" -v b="$bytes" 'BEGIN {
    printf "%-11s %7.3f s %8.1f MiB/s   peak RSS %7.1f MiB\n", l, us / 1e6, b / 1048576 / (us / 1e6), kib / 1024
  }'
}

ratio() {
  awk -v tool="$1" -v ref="$2" -v what="$3" \
    'BEGIN { printf "  orvel %s throughput: %.0f%% of the reference\n", what, 100 * ref / tool }'
}

best orvel_up
ou_us=$us ou_kib=$kib
best curl_up
cu_us=$us cu_kib=$kib
best orvel_down
od_us=$us od_kib=$kib
if ! cmp -s "$work/up/floor.pgm" "$work/down/maps/orvel_map_gen.pgm"; then
  echo "the downloaded image differs from the uploaded one" >&2
  exit 1
fi
best curl_down
cd_us=$us cd_kib=$kib
best curl_sync_down
cs_us=$us cs_kib=$kib

echo "map image ${size_mib} MiB, best of ${rounds}, simulator at $url"
report "orvel up" "$ou_us" "$ou_kib"
report "curl up" "$cu_us" "$cu_kib"
ratio "$ou_us" "$cu_us" "up"
report "orvel down" "$od_us" "$od_kib"
report "curl down" "$cd_us" "$cd_kib"
report "curl+sync" "$cs_us" "$cs_kib"
ratio "$od_us" "$cd_us" "down"
ratio "$od_us" "$cs_us" "down (durable)"
