#!/usr/bin/env bash
# The simulator's steering routes and its request log, seen through the tool: a new map version or
# new schedules, for the fleet or for one robot, reach exactly the robots they were given to, and
# the request log holds each request the tool made, the same in memory and in the file, and no
# secret.
#
#   steering_test.sh ORVEL FMS_SIM
set -uo pipefail

orvel=$(realpath "$1")
sim=$(realpath "$2")

work=$(mktemp -d /tmp/orvel-steering-XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../faults/fleet_sim.sh"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect DESCRIPTION EXPECTED ACTUAL
expect() {
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

# POST to a steering route, with an empty body unless curl options give one; prints
# "STATUS BODY".
steer() {
  local path=$1
  shift
  [ $# -gt 0 ] || set -- --data-binary ''
  curl -s -o "$work/answer" -w '%{http_code}' "$@" "$address$path"
  printf ' %s' "$(cat "$work/answer")"
}

# run ROBOT ARGS...: the tool as that robot, in its own home and working directory.
run() {
  local robot=$1
  shift
  (cd "$work/$robot/w" && as_robot "$work/$robot" env ORVEL_CONNECT_TIMEOUT=10 "$orvel" "$@")
}
maps_down() { run "$1" maps -mode down -path "$work/$1/.orvel/cfg.yaml"; }
tasks() { cat "$work/$1/.orvel/tasks.yaml"; }
image() { od -An -tx1 "$work/$1/w/site-maps/orvel_map_gen.pgm" | tr -d ' \n'; }
version() { sed -n 's/^version: *"\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$work/$1/w/site-maps/orvel_map_gen.yaml"; }

start_fleet_sim "$sim" "$work" --robots=2 --request-log="$work/requests" \
  --map-dir=site-maps --map-store="$work/store" || exit 1
for robot in robot-001 robot-002; do
  robot_user "$work/$robot"
  mkdir -p "$work/$robot/w/site-maps"
  run "$robot" init -pin "$(sed -n "s/^$robot //p" "$work/pins")" >/dev/null || fail "init $robot"
  run "$robot" pull-schedules >/dev/null || fail "pull-schedules $robot"
done
expect "the built-in schedules, the same for both robots" "$(tasks robot-001)" "$(tasks robot-002)"
builtin_tasks=$(tasks robot-001)

# --- Schedules -------------------------------------------------------------------------------
expect "one robot's new schedules" "200 1" "$(steer /sim/robots/robot-001/schedules)"
for robot in robot-001 robot-002; do run "$robot" pull-schedules >/dev/null; done
[ "$(tasks robot-001)" != "$builtin_tasks" ] || fail "robot-001's schedules did not change"
expect "robot-002's schedules, untouched" "$builtin_tasks" "$(tasks robot-002)"
grep -q "Schedule 1" "$work/robot-001/.orvel/tasks.yaml" || fail "generated schedules: $(tasks robot-001)"

body='[{"uuid":"given-1","name":"Given by the test","time":"09:15","cron":"15 9 * * *","task_preset":null}]'
expect "the fleet's schedules from a body" "200 2" \
  "$(steer '/sim/schedules?data_format=json' --data-binary "$body")"
for robot in robot-001 robot-002; do
  run "$robot" pull-schedules >/dev/null
  grep -q "Given by the test" "$work/$robot/.orvel/tasks.yaml" ||
    fail "$robot did not get the fleet's schedules: $(tasks "$robot")"
done
# The smach schedules were not named: robot-001 still has its own there.
curl_smach() {
  curl -s -H "X-Orvel-Setup-Token: $(sed -n 's/^token: //p' "$work/$1/.orvel/cfg.yaml")" \
    "$address/r/schedules/?data_format=smach"
}
expect "robot-001's own smach schedules, kept" 1 "$(curl_smach robot-001 | grep -c '"schedule 1"')"
expect "robot-002's smach schedules, the built-in ones" 0 "$(curl_smach robot-002 | grep -c '"schedule 1"')"

# Refusals: nothing changes, and no generation number is used up.
expect "a format that does not exist" 400 "$(steer '/sim/schedules?data_format=xml' | cut -d' ' -f1)"
expect "a body without its format" 400 "$(steer /sim/schedules --data-binary "$body" | cut -d' ' -f1)"
expect "a robot that does not exist" "404 unknown robot" "$(steer /sim/robots/robot-999/schedules)"
expect "the next generation" "200 3" "$(steer /sim/schedules)"

# --- Maps ------------------------------------------------------------------------------------
maps_down robot-001 >/dev/null 2>&1 && fail "a map was downloaded before any was given"
printf 'P5\n2 2\n255\n\001\002\003\004' >"$work/given.pgm"
expect "the fleet's map from a body" "200 1" \
  "$(steer /sim/map --data-binary "@$work/given.pgm")"
for robot in robot-001 robot-002; do
  maps_down "$robot" >/dev/null || fail "maps down $robot"
  expect "$robot's image, the bytes given" "$(od -An -tx1 "$work/given.pgm" | tr -d ' \n')" \
    "$(image "$robot")"
  expect "$robot's map version" 1 "$(version "$robot")"
done

expect "one robot's own map" "200 2" "$(steer /sim/robots/robot-002/map)"
expect "robot-001, up to date" "Maps already up to date" "$(maps_down robot-001)"
expect "robot-001's image, untouched" "$(od -An -tx1 "$work/given.pgm" | tr -d ' \n')" \
  "$(image robot-001)"
maps_down robot-002 >/dev/null || fail "maps down robot-002"
expect "robot-002's map version" 2 "$(version robot-002)"
header=$(printf 'P5\n# fms-sim map version 2\n4 4\n255\n' | od -An -tx1 | tr -d ' \n')
expect "robot-002's generated image" "$header" "$(image robot-002 | cut -c1-${#header})"

# A new fleet map reaches every robot, the one with a map of its own as well.
expect "the fleet's next map" "200 3" "$(steer /sim/map)"
for robot in robot-001 robot-002; do
  maps_down "$robot" >/dev/null || fail "maps down $robot"
  expect "$robot's map version after the fleet's change" 3 "$(version "$robot")"
done
expect "both robots' image" "$(image robot-001)" "$(image robot-002)"
expect "an unknown robot's map" "404 unknown robot" "$(steer /sim/robots/robot-000/map)"

# So does a map uploaded by a robot: the uploaded image under the next version.
expect "one robot's own map again" "200 4" "$(steer /sim/robots/robot-002/map)"
printf 'image: plant.pgm\nresolution: 0.05\norigin: [-10.0, -10.0, 0.0]\nnegate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n' \
  >"$work/robot-001/w/plant.yaml"
printf 'P5\n2 1\n255\n\011\012' >"$work/robot-001/w/plant.pgm"
run robot-001 maps -mode up -path plant.yaml >/dev/null || fail "maps up robot-001"
for robot in robot-001 robot-002; do
  maps_down "$robot" >/dev/null || fail "maps down $robot"
  expect "$robot's map version after an upload" 5 "$(version "$robot")"
  expect "$robot's image after an upload" "$(od -An -tx1 "$work/robot-001/w/plant.pgm" | tr -d ' \n')" \
    "$(image "$robot")"
done

# --- Request log -----------------------------------------------------------------------------
logged=$(curl -s "$address/sim/requests")
expect "the log in memory and in the file" "$logged" "$(cat "$work/requests")"
expect "the first requests" "POST /r/system/ 201 robot-001
GET /r/schedules/?data_format=json 200 robot-001
POST /r/system/ 201 robot-002
GET /r/schedules/?data_format=json 200 robot-002" "$(head -4 <<<"$logged")"
grep -q '^GET /r/schedules/?data_format=smach 200 robot-002$' <<<"$logged" ||
  fail "no smach request of robot-002 in the log"
grep -q '^GET /t/details/ 200 robot-001$' <<<"$logged" || fail "no map description request"
grep -q ' /sim/' <<<"$logged" && fail "steering requests were logged"
for secret in $(cut -d' ' -f2 "$work/pins") \
  $(sed -n 's/^token: //p' "$work"/robot-00?/.orvel/cfg.yaml); do
  grep -qF "$secret" "$work/requests" && fail "a secret reached the request log"
done

curl -s -X DELETE "$address/sim/requests" >/dev/null
run robot-002 pull-schedules >/dev/null
maps_down robot-002 >/dev/null
expect "one run's requests" "GET /r/schedules/?data_format=json 200 robot-002
GET /t/details/ 200 robot-002" "$(curl -s "$address/sim/requests")"
expect "the file keeps every line" "$(($(wc -l <<<"$logged") + 2))" "$(wc -l <"$work/requests")"

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null
sim_pid=""

# --- One robot, no fleet ---------------------------------------------------------------------
start_sim "$sim" "$work/single.log" --map-dir=site-maps
robot_user "$work/single"
mkdir -p "$work/single/w/site-maps"
run single init -pin "$(sed -n 's/^fms-sim one-time PIN: //p' "$work/single.log")" >/dev/null ||
  fail "init of the single robot"
run single pull-schedules >/dev/null
before=$(tasks single)
expect "new schedules for the one robot" "200 1" "$(steer /sim/schedules)"
expect "new map for the one robot" "200 1" "$(steer /sim/map)"
run single pull-schedules >/dev/null
[ "$(tasks single)" != "$before" ] || fail "the single robot's schedules did not change"
maps_down single >/dev/null || fail "maps down of the single robot"
expect "the single robot's map version" 1 "$(version single)"
expect "no robot names outside a fleet" "POST /r/system/ 201 -" \
  "$(curl -s "$address/sim/requests" | head -1)"
expect "no robots outside a fleet" "404 unknown robot" "$(steer /sim/robots/robot-001/map)"

[ "$failures" -eq 0 ] || exit 1
echo "steering and request log: all checks passed"
