#!/usr/bin/env bash
# Fleet benchmark: the orvel.fleet collection against N robots simulated on this machine, with
# FORKS hosts at a time. Times the three runs of the fleet test (everything new; nothing new; one
# robot's configuration changed) and reports each run's wall time and the time per host.
#
#   bench/fleet.sh N FORKS [BUILD_DIR]       (BUILD_DIR defaults to build/)
#
# The robots are local hosts with throwaway homes found through nss_wrapper; the controller's
# home and Ansible's directories are throwaway too. The real home is never touched.
set -euo pipefail

robots=${1:?usage: bench/fleet.sh N FORKS [BUILD_DIR]}
forks=${2:?usage: bench/fleet.sh N FORKS [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${3:-$here/../build}" && pwd)
times=$(mktemp /tmp/orvel-fleet-times-XXXXXX)
trap 'rm -f "$times"' EXIT

FLEET_TIMES=$times bash "$here/../tests/fleet/fleet_test.sh" "$here/.." "$build/orvel" \
  "$build/fms-sim" "$robots" "$forks" >&2

echo "fleet of $robots robots, $forks forks ($(nproc) cores)"
printf '%-6s %-34s %10s %14s\n' run what "wall (s)" "per host (ms)"
while read -r name n _ seconds; do
  case $name in
  run1) what="everything new (enrol, clone, write)" ;;
  run2) what="nothing new" ;;
  run3) what="one robot changed" ;;
  *) what=$name ;;
  esac
  printf '%-6s %-34s %10.1f %14.0f\n' "$name" "$what" "$seconds" "$(echo "$seconds * 1000 / $n" | bc -l)"
done <"$times"
