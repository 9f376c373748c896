#!/usr/bin/env bash
# Fleet benchmark: the orvel.fleet collection against N robots simulated on this machine, with
# FORKS hosts at a time. Runs the fleet test's three runs (everything new; nothing new; one
# robot's configuration changed) and, right beside run 2, `ansible all -m ping` on the same
# inventory with the same forks and settings: the cost of Ansible itself reaching every host once.
# Reports each run's wall time, changed and failed hosts (from the recap), and the unchanged
# rerun's ratio to ping.
#
#   bench/fleet.sh N FORKS [BUILD_DIR]       (BUILD_DIR defaults to build/)
#
# FORKS is one number or a comma-separated list (10,50): one fleet per value. Ping and the
# unchanged rerun are timed in turns, FLEET_BENCH_REPEAT times each (default 3), and the best of
# each is compared, so that the machine's load weighs on both alike. The test's own run 2 is at
# -vvv (it looks for secrets in the output); the turns are at the default verbosity.
# With FLEET_BENCH_KEEP=DIR, every run's output is kept in DIR/forks-<F>/. FLEET_BENCH_PROFILE=1
# adds one more unchanged rerun that prints where its time went, task by task (profile.log, from
# bench/fleet_profile); FLEET_BENCH_HOLD=1 holds the fleet after run 2 for measurements by hand
# (see bench/fleet_playbook.sh).
#
# The robots are local hosts with throwaway homes found through nss_wrapper; the controller's
# home and Ansible's directories are throwaway too. The real home is never touched.
set -euo pipefail

usage="usage: bench/fleet.sh N FORKS[,FORKS...] [BUILD_DIR]"
robots=${1:?$usage}
forks_list=${2:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${3:-$here/../build}" && pwd)
repeat=${FLEET_BENCH_REPEAT:-3}
real=$(command -v ansible-playbook) || { echo "ansible-playbook not found" >&2; exit 1; }
command -v ansible >/dev/null || { echo "ansible not found" >&2; exit 1; }

work=$(mktemp -d /tmp/orvel-fleet-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$here/fleet_playbook.sh" "$work/bin/ansible-playbook"

# "<changed hosts> <failed hosts>" of a playbook's recap, or of an ad hoc run's lines.
counts() {
  local log=$1
  if grep -q '^PLAY RECAP' "$log"; then
    sed -n 's/^[a-z0-9-]* *: ok=[0-9]* *changed=\([0-9]*\) *unreachable=\([0-9]*\) *failed=\([0-9]*\).*/\1 \2 \3/p' "$log" |
      awk '{c += ($1 > 0); f += ($2 + $3 > 0)} END {print c + 0, f + 0}'
  else
    awk '/ \| CHANGED/ {c++} / \| (FAILED|UNREACHABLE)/ {f++} END {print c + 0, f + 0}' "$log"
  fi
}

status=0
summary=$work/summary
for forks in ${forks_list//,/ }; do
  out=$work/forks-$forks
  times=$out/times
  mkdir -p "$out"
  : >"$times"
  # (The test appends its own times to FLEET_TIMES: run 2's would count the turns beside it, so
  # the stand-in's times are the ones reported.)
  echo "== fleet test, $robots robots, $forks forks" >&2
  PATH=$work/bin:$PATH FLEET_BENCH_REAL=$real FLEET_BENCH_OUT=$out FLEET_BENCH_REPEAT=$repeat \
    FLEET_BENCH_ROBOTS=$robots FLEET_TIMES=$out/test-times \
    bash "$here/../tests/fleet/fleet_test.sh" "$here/.." "$build/orvel" "$build/fms-sim" \
    "$robots" "$forks" >&2 || status=1

  {
    echo "fleet of $robots robots, $forks forks ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '  %-8s %-36s %9s %13s %8s %7s\n' run what "wall (s)" "per host (ms)" changed failed
    declare -A seen=()
    while read -r name n _ seconds; do
      case $name in
      run1) what="everything new (enrol, clone, write)" ;;
      run2) what="nothing new (-vvv, the test's)" ;;
      run3) what="one robot changed" ;;
      ping) what="ansible all -m ping" ;;
      rerun) what="nothing new" ;;
      *) what=$name ;;
      esac
      # (Repetitions are numbered in the order they were timed.)
      log=$out/$name.log
      case $name in ping | rerun)
        seen[$name]=${seen[$name]:-}x
        log=$out/$name-${#seen[$name]}.log
        ;;
      esac
      read -r changed failed < <(if [[ -f $log ]]; then counts "$log"; else echo "? ?"; fi)
      printf '  %-8s %-36s %9.1f %13.0f %8s %7s\n' "$name" "$what" "$seconds" \
        "$(echo "$seconds * 1000 / $n" | bc -l)" "$changed" "$failed"
    done <"$times"
    ping=$(awk '$1 == "ping" {print $4}' "$times" | sort -g | head -1)
    rerun=$(awk '$1 == "rerun" {print $4}' "$times" | sort -g | head -1)
    if [[ -n $ping && -n $rerun ]]; then
      printf '  best of %d: unchanged rerun %.1f s, ping %.1f s, ratio %.2f (goal: at most 3)\n' \
        "$repeat" "$rerun" "$ping" "$(echo "$rerun / $ping" | bc -l)"
    fi
  } | tee -a "$summary"
  if [[ -n ${FLEET_BENCH_KEEP:-} ]]; then
    mkdir -p "$FLEET_BENCH_KEEP"
    cp -r "$out" "$FLEET_BENCH_KEEP/"
  fi
done
exit $status
