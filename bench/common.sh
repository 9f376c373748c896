# Sourced by the benchmark scripts (POSIX sh): the throwaway home found through nss_wrapper, the
# work directory and its clean-up, and the simulator with that home enrolled against it. The real
# home is never touched.

# bench_tools BUILD_DIR [TOOL...]: sets build (made absolute), orvel and sim from the build
# directory; fails unless they, GNU time and each TOOL are there.
bench_tools() {
  build=$(cd "$1" && pwd)
  shift
  orvel=$build/orvel
  sim=$build/fms-sim
  for tool in "$orvel" "$sim" /usr/bin/time "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

# bench_start NAME: sets nss and work (a new directory, removed with the simulator at exit).
bench_start() {
  nss=
  for candidate in /usr/lib/x86_64-linux-gnu/libnss_wrapper.so \
    /usr/lib/aarch64-linux-gnu/libnss_wrapper.so; do
    if [ -r "$candidate" ]; then nss=$candidate; fi
  done
  [ -n "$nss" ] || { echo "libnss_wrapper.so not found" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-bench-$1.XXXXXX")
  sim_pid=
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# bench_enrol [SIMULATOR_OPTION...]: starts $sim with the options and enrols a throwaway home with
# $orvel; sets home, url, in_home (the tool in that home, with the simulator as its service) and
# token.
bench_enrol() {
  home=$work/home
  mkdir -p "$home"
  printf 'bench:x:%s:%s:Bench:%s:/bin/sh\n' "$(id -u)" "$(id -g)" "$home" >"$work/passwd"
  printf 'bench:x:%s:\n' "$(id -g)" >"$work/group"

  "$sim" --port=0 "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    if grep -q 'one-time PIN' "$work/sim.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  url=$(sed -n 's/^fms-sim listening on \(http[^ ]*\).*/\1/p' "$work/sim.out")
  pin=$(sed -n 's/^fms-sim one-time PIN: \(.*\)/\1/p' "$work/sim.out")
  if [ -z "$url" ] || [ -z "$pin" ]; then
    echo "simulator did not start" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi

  # The wrapper execs the tool, so GNU time measures the tool's own process.
  in_home=$work/orvel-in-home
  {
    echo '#!/bin/sh'
    echo "exec env LD_PRELOAD='$nss' NSS_WRAPPER_PASSWD='$work/passwd'" \
      "NSS_WRAPPER_GROUP='$work/group' HOME='$home' ORVEL_HOST_OVERRIDE='$url' '$orvel' \"\$@\""
  } >"$in_home"
  chmod +x "$in_home"

  "$in_home" init -pin "$pin" >/dev/null
  token=$(sed -n 's/^token: //p' "$home/.orvel/cfg.yaml")
  [ -n "$token" ] || { echo "enrolment failed" >&2; exit 1; }
}

# measure COMMAND...: runs the command under GNU time; prints "microseconds peak_kib cpu_seconds"
# (the processor time, user and system, which a busy machine inflates less than the wall time).
measure() {
  start=$(date +%s%N)
  if ! /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" >"$work/out" 2>&1; then
    echo "failed: $*" >&2
    cat "$work/out" >&2
    return 1
  fi
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(tail -n 1 "$work/rss" | awk '{ print $1, $2 + $3 }')"
}
