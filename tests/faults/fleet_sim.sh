# Sourced by the fault scripts: the simulator with a fleet of robots, and runs of the tool as a
# robot user whose home is a directory of the test's (nss_wrapper), never the real one.

# start_fleet_sim SIM WORK [SIM OPTIONS...]: starts the simulator with its robots' PINs in
# WORK/pins; sets sim_pid and address. The caller stops it (kill "$sim_pid").
start_fleet_sim() {
  local sim=$1 work=$2
  shift 2
  start_sim "$sim" "$work/sim.log" --pins-file="$work/pins" "$@"
}

# start_sim SIM LOG [SIM OPTIONS...]: starts the simulator with its output in LOG, once it has
# told its PIN or where its PINs went; sets sim_pid and address.
start_sim() {
  local sim=$1 log=$2
  shift 2
  "$sim" --port=0 "$@" >"$log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "one-time PIN" "$log" 2>/dev/null && break
    sleep 0.1
  done
  address=$(sed -n 's/^fms-sim listening on //p' "$log")
  [ -n "$address" ] || { cat "$log" >&2; return 1; }
}

# robot_user HOME: a user "robot" whose home is HOME, in HOME.passwd and HOME.group.
robot_user() {
  mkdir -p "$1"
  echo "robot:x:$(id -u):$(id -g):Robot:$1:/bin/sh" >"$1.passwd"
  echo "robot:x:$(id -g):" >"$1.group"
}

# as_robot HOME COMMAND...: runs COMMAND as that user, against the simulator at $address, with
# nothing else of this environment.
as_robot() {
  local home=$1 nss
  shift
  nss=$(ls /usr/lib/*/libnss_wrapper.so 2>/dev/null | head -1)
  [ -n "$nss" ] || { echo "libnss_wrapper.so not found" >&2; return 127; }
  env -i PATH=/usr/bin:/bin LD_PRELOAD="$nss" NSS_WRAPPER_PASSWD="$home.passwd" \
    NSS_WRAPPER_GROUP="$home.group" HOME="$home" ORVEL_HOST_OVERRIDE="$address" "$@"
}
