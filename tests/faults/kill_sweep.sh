#!/usr/bin/env bash
# Kills the tool at each of its file system calls, one at a time, as SIGKILL, the OOM killer or
# a power cut would, and then runs the same command again. After every killed run each file the
# command writes holds its whole earlier bytes or its whole new ones; after the run that follows,
# no temporary file is left beside it.
#
#   kill_sweep.sh ORVEL FMS_SIM [COMMAND...]
#
# COMMAND is one of init, setup, schedules, maps (all four when none is named). It prints, per
# command, the calls tried, the runs the kill ended, the temporary files those runs left and the
# ones still there after the next run, and fails on a torn file or a temporary file that stayed.
# SWEEP_CALLS="rename fsync" narrows the sweep to those system calls.
set -euo pipefail

orvel=$1
sim=$2
shift 2

# A machine that forbids tracing (a container without ptrace) cannot run the sweep: say so and
# let ctest report it skipped (status 77), not passed.
if ! strace -f -qq -o /dev/null true 2>/dev/null; then
  echo "kill_sweep: strace cannot trace processes here; skipped"
  exit 77
fi
commands=("$@")
[ ${#commands[@]} -gt 0 ] || commands=(init setup schedules maps)

# The file system calls of a write, from the directory listing that looks for leftovers to the
# sync after the rename; reads and status lookups included, since a write is made of them too.
calls=(${SWEEP_CALLS:-openat read write pread64 close fstat newfstatat fsync fchmod fchown flock rename renameat2
  unlink unlinkat mkdir getdents64})

work=$(mktemp -d /tmp/orvel-kill-sweep-XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "${KEEP_SWEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/fleet_sim.sh"
home=$work/home
robot_user "$home"
mkdir -p "$work/maps-up" "$work/run"
run() { as_robot "$home" env ORVEL_CONNECT_TIMEOUT=10 ORVEL_STALL_TIMEOUT=10 "$@"; }

# A few hundred PINs: every init, killed or not, uses one up.
start_fleet_sim "$sim" "$work" --integration-type=KEENON --vehicles=2 --mqtt-id=sweep-mqtt \
  --robots=999 --map-store="$work/store"
echo 1 >"$work/next-pin"
pin() {
  local n
  n=$(cat "$work/next-pin")
  echo $((n + 1)) >"$work/next-pin"
  sed -n "${n}p" "$work/pins" | cut -d' ' -f2
}

(cd "$work/run" && run "$orvel" init -pin "$(pin)" >/dev/null)
(cd "$work/run" && run "$orvel" setup -sim >/dev/null)
printf 'P5\n4 4\n255\n' >"$work/maps-up/plant.pgm"
head -c 16 /dev/zero | tr '\0' '\376' >>"$work/maps-up/plant.pgm"
printf 'image: plant.pgm\nresolution: 0.05\norigin: [-10.0, -10.0, 0.0]\nnegate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n' \
  >"$work/maps-up/plant.yaml"
(cd "$work/maps-up" && run "$orvel" maps -mode up -path plant.yaml >/dev/null)

# Per command: its arguments, and the files it writes (the map's directory is the one the service
# names, below the working directory).
args_of() {
  case $1 in
    init) echo "init -pin $(pin)" ;;
    setup) echo "setup -sim" ;;
    schedules) echo "pull-schedules" ;;
    maps) echo "maps -mode down -path $home/.orvel/config.yaml" ;;
  esac
}
targets_of() {
  case $1 in
    init) echo "$home/.orvel/cfg.yaml" ;;
    setup) echo "$home/.orvel/config.yaml $home/.orvel/device_configuration.yaml" ;;
    schedules) echo "$home/.orvel/tasks.yaml" ;;
    maps) echo "$work/run/maps/orvel_map_gen.pgm $work/run/maps/orvel_map_gen.yaml" ;;
  esac
}
leftovers() {
  local n=0 t
  for t in "$@"; do
    n=$((n + $(find "$(dirname "$t")" -maxdepth 1 -name ".$(basename "$t").tmp-*" | wc -l)))
  done
  echo "$n"
}
# Every target holds "earlier", so that a run must replace each of them; but the map's
# description goes, so that the download is not refused as one it cannot read.
reset_targets() {
  local t
  for t in "$@"; do
    mkdir -p "$(dirname "$t")"
    case $t in
      */orvel_map_gen.yaml) rm -f "$t" ;;
      *) printf 'earlier\n' >"$t" ;;
    esac
  done
}
# Whether a file after a killed run holds what it held before, or the whole new file.
whole_or_earlier() {
  [ ! -e "$1" ] || [ "$(cat "$1")" = earlier ] || cmp -s "$1" "$1.whole"
}

failed=0
for command in "${commands[@]}"; do
  read -r -a targets <<<"$(targets_of "$command")"
  # The whole new files, from a run that nothing disturbs. A new enrolment brings new keys, so
  # init's record is checked by loading it instead.
  reset_targets "${targets[@]}"
  read -r -a args <<<"$(args_of "$command")"
  (cd "$work/run" && run "$orvel" "${args[@]}" >"$work/out" 2>&1) ||
    { echo "$command: the undisturbed run failed:"; head -c 2000 "$work/out"; exit 1; }
  for t in "${targets[@]}"; do cp "$t" "$t.whole"; done

  tried=0 killed=0 left=0 stayed=0 torn=0
  for call in "${calls[@]}"; do
    for n in $(seq 1 2000); do
      reset_targets "${targets[@]}"
      read -r -a args <<<"$(args_of "$command")"
      tried=$((tried + 1))
      status=0
      (cd "$work/run" && run strace -f -qq -o /dev/null -e trace="$call" \
        -e inject="$call:signal=KILL:when=$n" "$orvel" "${args[@]}" >"$work/out" 2>&1) || status=$?
      if [ "$status" -ne 137 ]; then
        tried=$((tried - 1))
        break # the command ran to its end: every call of this kind was tried
      fi
      killed=$((killed + 1))
      for t in "${targets[@]}"; do
        if [ "$command" != init ] && ! whole_or_earlier "$t"; then
          torn=$((torn + 1))
          echo "$command: $call #$n left $t torn"
        fi
      done
      left=$((left + $(leftovers "${targets[@]}")))
      read -r -a args <<<"$(args_of "$command")"
      (cd "$work/run" && run "$orvel" "${args[@]}" >"$work/out" 2>&1) ||
        { echo "$command: the run after $call #$n failed:"; head -c 2000 "$work/out"; failed=1; }
      now=$(leftovers "${targets[@]}")
      if [ "$now" -ne 0 ]; then
        stayed=$((stayed + now))
        echo "$command: $call #$n: $now temporary file(s) stayed after the next run:"
        for t in "${targets[@]}"; do
          find "$(dirname "$t")" -maxdepth 1 -name ".$(basename "$t").tmp-*" -printf '  %f %s bytes\n'
          rm -f "$(dirname "$t")/.$(basename "$t").tmp-"*
        done
        head -c 1000 "$work/out"
      fi
      if [ "$command" = init ]; then
        run "$orvel" verify >"$work/out" 2>&1 ||
          { echo "init: the record written after $call #$n does not verify"; failed=1; }
      fi
    done
  done
  echo "$command: $tried calls tried, $killed runs killed, $left temporary files left by them," \
    "$stayed still there after the next run, $torn torn files"
  [ "$stayed" -eq 0 ] && [ "$torn" -eq 0 ] || failed=1
done
exit "$failed"
