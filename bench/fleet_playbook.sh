#!/usr/bin/env bash
# Stands in for ansible-playbook while bench/fleet.sh runs the fleet test (it is first on PATH as
# "ansible-playbook"). Every call runs the real ansible-playbook unchanged, then keeps a copy of
# the run's output. Right after the test's run 2 (the unchanged rerun), while the test's simulator
# still serves the fleet, it times, in turns, `ansible all -m ping` and the same unchanged rerun,
# FLEET_BENCH_REPEAT times each: same inventory, same forks, same environment (the test's
# ANSIBLE_* settings, pipelining included, are inherited), same verbosity for both.
#
# Set by bench/fleet.sh: FLEET_BENCH_REAL (the real ansible-playbook), FLEET_BENCH_OUT (where the
# copies, the extra runs' output and FLEET_BENCH_OUT/times go: "name robots forks seconds" of each
# run, the test's runs timed here so that the extra runs are not counted in run 2),
# FLEET_BENCH_REPEAT, FLEET_BENCH_ROBOTS. With FLEET_BENCH_PROFILE set, one more unchanged rerun
# prints where its time went task by task (profile.log). With FLEET_BENCH_HOLD set, the fleet is
# held after run 2 (the simulator up) until FLEET_BENCH_OUT/hold is removed, and
# FLEET_BENCH_OUT/rerun.sh reruns run 2 by hand with the test's settings: for profiling.
#
# What it relies on in the fleet test: it calls `ansible-playbook` through PATH with `-i
# <inventory>`, its ANSIBLE_* settings are exported, and each run's output is redirected to a file
# named after the run (run2.log); when the output is no such file, the n-th call is run n.
set -uo pipefail

out=$FLEET_BENCH_OUT
mkdir -p "$out"
count_file=$out/calls
calls=$(($(cat "$count_file" 2>/dev/null || echo 0) + 1))
echo "$calls" >"$count_file"

timed() {
  local label=$1
  shift
  local start end status=0
  start=$(date +%s.%N)
  "$@" || status=$?
  end=$(date +%s.%N)
  echo "$label $FLEET_BENCH_ROBOTS ${ANSIBLE_FORKS:-5} $(echo "$end - $start" | bc)" >>"$out/times"
  return $status
}

status=0
start=$(date +%s.%N)
"$FLEET_BENCH_REAL" "$@" || status=$?
end=$(date +%s.%N)

log=$(readlink /proc/$$/fd/1 || true)
name=$(basename "$log" .log)
if [[ $log != *.log || ! -f $log ]]; then
  name=run$calls
  log=""
fi
[[ -z $log ]] || cp "$log" "$out/$name.log"
echo "$name $FLEET_BENCH_ROBOTS ${ANSIBLE_FORKS:-5} $(echo "$end - $start" | bc)" >>"$out/times"

if [[ $name == run2 ]]; then
  inventory=""
  args=()
  prev=""
  for arg in "$@"; do
    [[ $prev != -i ]] || inventory=$arg
    prev=$arg
    # The extra runs are at the default verbosity, like the ping beside them.
    [[ $arg == -v* ]] || args+=("$arg")
  done
  ansible_bin=$(dirname "$FLEET_BENCH_REAL")/ansible
  for ((i = 1; i <= FLEET_BENCH_REPEAT; i++)); do
    timed ping "$ansible_bin" all -i "$inventory" -m ansible.builtin.ping >"$out/ping-$i.log" 2>&1
    timed rerun "$FLEET_BENCH_REAL" "${args[@]}" >"$out/rerun-$i.log" 2>&1
  done
  profile=(env ANSIBLE_CALLBACK_PLUGINS="$(dirname "$(readlink -f "$0")")/fleet_profile"
    ANSIBLE_CALLBACKS_ENABLED=fleet_profile "$FLEET_BENCH_REAL" "${args[@]}")
  if [[ -n ${FLEET_BENCH_PROFILE:-} ]]; then
    "${profile[@]}" >"$out/profile.log" 2>&1
  fi
  if [[ -n ${FLEET_BENCH_HOLD:-} ]]; then
    {
      echo "# The test's settings, and run 2 again (at the default verbosity, with the profile)."
      export -p | grep -E '^declare -x (ANSIBLE_|HOME=|PATH=)'
      printf '%q ' "${profile[@]}"
      echo '"$@"'
    } >"$out/rerun.sh"
    touch "$out/hold"
    echo "holding the fleet: $out/rerun.sh; rm $out/hold to go on" >&2
    while [[ -e $out/hold ]]; do sleep 1; done
  fi
fi
exit "$status"
