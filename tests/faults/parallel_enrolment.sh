#!/usr/bin/env bash
# Enrols a fleet of simulated robots at once against a slow service: every robot must end up
# enrolled with a record that verifies, none lost to an answer that came too late.
#
#   parallel_enrolment.sh ORVEL FMS_SIM [ROBOTS [AT_ONCE [DELAY_SECONDS]]]
#
# Defaults: 100 robots, 50 at once, each enrolment answered 20 s late. Prints the figures: robots
# enrolled (and of those, any whose record did not verify), lost, the slowest init and the whole
# run's time.
set -euo pipefail

orvel=$1
sim=$2
robots=${3:-100}
at_once=${4:-50}
delay=${5:-20}

work=$(mktemp -d /tmp/orvel-enrolment-XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/fleet_sim.sh"
start_fleet_sim "$sim" "$work" --robots="$robots" --enrol-delay="$delay"

# One robot: its own home, init with its PIN, then verify. Prints "name status seconds".
enrol_one() {
  local name=$1 pin=$2 home=$work/$1 start status=0
  robot_user "$home"
  run() { as_robot "$home" "$orvel" "$@"; }
  start=$EPOCHREALTIME
  run init -pin "$pin" >"$home.init" 2>&1 || status=$?
  local took
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  if [ "$status" -eq 0 ]; then
    run verify >"$home.verify" 2>&1 || status=verify
  fi
  echo "$name $status $took"
}
export -f enrol_one robot_user as_robot
export work address orvel

start=$EPOCHREALTIME
xargs -P "$at_once" -L 1 bash -c 'enrol_one "$0" "$1"' <"$work/pins" >"$work/results"
took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')

enrolled=$(awk '$2 == "0" || $2 == "verify"' "$work/results" | wc -l)
unverified=$(awk '$2 == "verify"' "$work/results" | wc -l)
lost=$((robots - enrolled))
slowest=$(sort -k3 -n -r "$work/results" | head -1 | awk '{print $3}')
printf '%d robots, %d at once, service delay %s s: %d enrolled (%d of them not verified), %d lost; slowest init %.1f s, all %.1f s\n' \
  "$robots" "$at_once" "$delay" "$enrolled" "$unverified" "$lost" "$slowest" "$took"
if [ "$lost" -ne 0 ] || [ "$unverified" -ne 0 ]; then
  awk '$2 != "0"' "$work/results" | head -5 | while read -r name status _; do
    echo "$name: $status"
    head -c 600 "$work/$name.init"
    [ -f "$work/$name.verify" ] && head -c 600 "$work/$name.verify"
  done
  exit 1
fi
