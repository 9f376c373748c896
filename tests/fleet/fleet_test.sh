#!/usr/bin/env bash
# The Ansible collection against a simulated fleet on this machine: N robots, each a local host
# with its own fake home (nss_wrapper) and workspace, all served by one `fms-sim --robots=N`
# whose vendor integration takes its agent from a local repository.
#
#   run 1: every host changed, every robot enrolled with its files written
#   run 2: nothing changed, nothing failed
#   run 3: after one robot's fleet configuration changed in the simulator, exactly that host
#   run 4: a robot whose PIN is wrong fails with the tool's message; the others go on
#   check mode changes nothing; the doctor task file passes; a direct run of the tool on a robot
#   keeps every file the collection wrote (the same bytes); no secret in any -vvv output;
#   ansible-lint's production profile finds nothing in the collection.
#
# Usage: fleet_test.sh <source dir> <orvel binary> <fms-sim binary> [robots] [forks]
# With FLEET_TIMES=<file>, the wall time of runs 1 to 3 is appended to it (bench/fleet.sh), and
# the checks that do not concern timing (lint, check mode, doctor, wrong PIN) are left out.
set -euo pipefail

src=$(cd "${1:?usage}" && pwd)
orvel=${2:?usage}
sim=${3:?usage}
robots=${4:-20}
forks=${5:-10}
times_file=${FLEET_TIMES:-}

scratch=$(mktemp -d /tmp/orvel-fleet-XXXXXX)
sim_pid=""
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [[ -z ${FLEET_KEEP:-} ]]; then rm -rf "$scratch"; else echo "kept $scratch"; fi
}
trap cleanup EXIT

failures=0
passed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# The controller lives in the scratch directory too: nothing of the real home is read or written,
# and no proxy of the caller's environment is used for the loopback traffic.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export HOME=$scratch/controller
export ANSIBLE_HOME=$scratch/controller/.ansible
export ANSIBLE_LOCAL_TEMP=$scratch/controller/tmp-local
export ANSIBLE_REMOTE_TEMP=$scratch/controller/tmp-remote
export ANSIBLE_COLLECTIONS_PATH=$scratch/collections
export ANSIBLE_FORKS=$forks
export ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_LOCALHOST_WARNING=0
export ANSIBLE_GATHERING=explicit
export ANSIBLE_CONFIG=$scratch/controller/ansible.cfg
mkdir -p "$HOME" "$ANSIBLE_HOME" "$ANSIBLE_LOCAL_TEMP" "$ANSIBLE_REMOTE_TEMP" \
  "$ANSIBLE_COLLECTIONS_PATH/ansible_collections/orvel"
ln -s "$src/ansible" "$ANSIBLE_COLLECTIONS_PATH/ansible_collections/orvel/fleet"
# No configuration of the machine or the caller is read.
printf '[defaults]\n' >"$ANSIBLE_CONFIG"

# ---- the simulated fleet ----
"$sim" --port=0 --robots="$robots" --pins-file="$scratch/pins" --integration-type=KEENON \
  --vehicles=2 --mqtt-id=fleet-mqtt --map-store="$scratch/sim-maps" >"$scratch/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "one-time PINs" "$scratch/sim.log" 2>/dev/null && break
  sleep 0.1
done
address=$(sed -n 's/^fms-sim listening on //p' "$scratch/sim.log")
[[ $address == http://127.0.0.1:* ]] || {
  echo "the simulator did not start:"
  cat "$scratch/sim.log"
  exit 1
}

repo=$scratch/keenon-agent.git
git init -q --bare -b main "$repo"
git clone -q "$repo" "$scratch/agent" 2>/dev/null
printf 'keenon agent\n' >"$scratch/agent/README.md"
git -C "$scratch/agent" add README.md
git -C "$scratch/agent" -c user.name=Fleet -c user.email=fleet@example.com \
  -c commit.gpgsign=false commit -q -m "Agent"
git -C "$scratch/agent" push -q origin main

nss=$(ls /usr/lib/*/libnss_wrapper.so | head -1)
access_token=fleet-access-token-secret-$RANDOM$RANDOM
mir_password=fleet-mir-password-secret-$RANDOM$RANDOM

# ---- the inventory: one local host per robot ----
inventory() {
  local out=$1 bad_robot=${2:-}
  {
    echo "all:"
    echo "  children:"
    echo "    robots:"
    echo "      hosts:"
    while read -r name pin; do
      local dir=$scratch/robots/$name
      if [[ $name == "$bad_robot" ]]; then
        dir=$scratch/robots/$name-fresh
        pin=000000
      fi
      mkdir -p "$dir/home" "$dir/ws"
      echo "robot:x:$(id -u):$(id -g):Robot:$dir/home:/bin/sh" >"$dir/passwd"
      echo "robot:x:$(id -g):" >"$dir/group"
      cat <<HOST
        $name:
          ansible_connection: local
          ansible_python_interpreter: /usr/bin/python3
          orvel_robot_binary: $orvel
          orvel_robot_workdir: $dir
          orvel_robot_pin: "$pin"
          orvel_robot_access_token: $access_token
          orvel_robot_mir_vehicles:
            robot-1: {user: admin, password: $mir_password}
          orvel_robot_environment:
            LD_PRELOAD: $nss
            NSS_WRAPPER_PASSWD: $dir/passwd
            NSS_WRAPPER_GROUP: $dir/group
            HOME: $dir/home
            ORVEL_HOST_OVERRIDE: $address
            KEENON_REPO_HTTP_URL: file://$repo
            PACKAGE_PATH: $dir/ws
            CONFIG_PATH: config
HOST
    done <"$scratch/pins"
  } >"$out"
}
inventory "$scratch/inventory.yml"

cat >"$scratch/site.yml" <<'PLAY'
---
- name: Roll orvel out to the robots
  hosts: robots
  gather_facts: false
  roles:
    - role: orvel.fleet.robot
PLAY
cat >"$scratch/doctor.yml" <<'PLAY'
---
- name: Check the robots
  hosts: robots
  gather_facts: false
  tasks:
    - name: Run the doctor
      ansible.builtin.include_role:
        name: orvel.fleet.robot
        tasks_from: doctor
PLAY

# Runs a playbook at -vvv; its output goes to $scratch/<name>.log, its time to times_file.
play() {
  local name=$1
  shift
  local start end status=0
  start=$(date +%s.%N)
  ansible-playbook -vvv -i "$scratch/inventory.yml" "$@" >"$scratch/$name.log" 2>&1 || status=$?
  end=$(date +%s.%N)
  if [[ -n $times_file ]]; then
    echo "$name $robots $forks $(echo "$end - $start" | bc)" >>"$times_file"
  fi
  return $status
}

# "<host> <changed> <failed>" for every host of the run's recap.
recap() {
  sed -n 's/^\([a-z0-9-]*\) *: ok=[0-9]* *changed=\([0-9]*\) *unreachable=[0-9]* *failed=\([0-9]*\).*/\1 \2 \3/p' \
    "$scratch/$1.log"
}
changed_hosts() { recap "$1" | awk '$2 > 0 {print $1}' | sort | paste -sd' '; }
failed_hosts() { recap "$1" | awk '$3 > 0 {print $1}' | sort | paste -sd' '; }
host_count() { recap "$1" | wc -l; }
all_hosts=$(cut -d' ' -f1 "$scratch/pins" | sort | paste -sd' ')

# Every regular file of a robot's home and workspace (not the clone's .git), with inode and
# modification time.
robot_files() {
  local dir=$scratch/robots/$1
  find "$dir/home" "$dir/ws" -name .git -prune -o -type f -printf '%p %i %T@\n' | sort
}
fleet_files() {
  local name
  for name in $all_hosts; do robot_files "$name"; done
}

# ---- run 1: everything new ----
play run1 "$scratch/site.yml" || true
check "run 1 reports every host" [ "$(host_count run1)" -eq "$robots" ]
check "run 1: every host changed" [ "$(changed_hosts run1)" == "$all_hosts" ]
check "run 1: no host failed" [ -z "$(failed_hosts run1)" ]
enrolled=0
for name in $all_hosts; do
  dir=$scratch/robots/$name
  [[ -s $dir/home/.orvel/cfg.yaml && -s $dir/home/.orvel/device_configuration.yaml &&
    -s $dir/ws/keenon/config/config.yaml && -d $dir/ws/keenon/.git ]] && enrolled=$((enrolled + 1))
done
check "run 1: every robot enrolled and its files written" [ "$enrolled" -eq "$robots" ]
check "the simulator enrolled every robot once" \
  [ "$(grep -c 'enrolled system .* as robot-' "$scratch/sim.log")" -eq "$robots" ]

# ---- run 2: nothing new ----
before=$(fleet_files)
play run2 "$scratch/site.yml" || true
check "run 2 reports every host" [ "$(host_count run2)" -eq "$robots" ]
check "run 2: no host changed" [ -z "$(changed_hosts run2)" ]
check "run 2: no host failed" [ -z "$(failed_hosts run2)" ]
check "run 2 left every file as it was (inode, modification time)" [ "$(fleet_files)" == "$before" ]

# ---- run 3: one robot's fleet configuration changed ----
changed_robot=robot-$(printf '%03d' $(((robots + 1) / 2)))
curl -sf --noproxy '*' -d '' "$address/sim/robots/$changed_robot/revision" >/dev/null
play run3 "$scratch/site.yml" || true
check "run 3: exactly $changed_robot changed" [ "$(changed_hosts run3)" == "$changed_robot" ]
check "run 3: no host failed" [ -z "$(failed_hosts run3)" ]
check "run 3 rewrote $changed_robot's configuration with the new revision" \
  grep -q 'revision: 2' "$scratch/robots/$changed_robot/ws/keenon/config/config.yaml"

# ---- no secret in any output ----
secrets=$scratch/secrets
{
  cut -d' ' -f2 "$scratch/pins"
  echo "$access_token"
  echo "$mir_password"
  for name in $all_hosts; do
    record=$scratch/robots/$name/home/.orvel/cfg.yaml
    # The setup token and every line of the private key (its armour lines are no secret).
    sed -n 's/^token: *//p' "$record" | tr -d '"'"'"
    python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["privateKey"])' "$record" |
      grep -v -e '-----' -e '^$'
  done
} | sed '/^$/d' >"$secrets"
check "the secrets to look for were found" [ "$(wc -l <"$secrets")" -gt $((robots * 10)) ]
leaked=$(cat "$scratch"/run[123].log | grep -F -o -f "$secrets" | sort -u | head -3 || true)
check "no secret in the -vvv output of runs 1 to 3${leaked:+ (found: ${leaked:0:12}...)}" [ -z "$leaked" ]

if [[ -n $times_file ]]; then
  echo "fleet runs: $passed passed, $failures failed"
  [[ $failures -eq 0 ]]
  exit
fi

# ---- a direct run of the tool writes the same bytes the collection wrote ----
for name in robot-001 "$changed_robot"; do
  dir=$scratch/robots/$name
  before=$(robot_files "$name")
  (cd "$dir" && env -i PATH=/usr/bin:/bin LD_PRELOAD="$nss" NSS_WRAPPER_PASSWD="$dir/passwd" \
    NSS_WRAPPER_GROUP="$dir/group" HOME="$dir/home" ORVEL_HOST_OVERRIDE="$address" \
    KEENON_REPO_HTTP_URL="file://$repo" PACKAGE_PATH="$dir/ws" CONFIG_PATH=config \
    ACCESS_TOKEN="$access_token" "$orvel" setup >"$scratch/direct-$name.log" 2>&1)
  check "a direct setup on $name keeps every file the collection wrote" [ "$(robot_files "$name")" == "$before" ]
done

# ---- check mode: says what would run, changes nothing ----
before=$(fleet_files)
curl -sf --noproxy '*' -d '' "$address/sim/robots/robot-001/revision" >/dev/null
play check "$scratch/site.yml" --check || true
check "check mode: no host failed" [ -z "$(failed_hosts check)" ]
check "check mode says what would run" grep -q "would run: $orvel setup -json" "$scratch/check.log"
check "check mode changed no file" [ "$(fleet_files)" == "$before" ]

# ---- the doctor task file ----
play doctor "$scratch/doctor.yml" --limit robot-001 || true
check "doctor: robot-001 passes its checks" [ "$(failed_hosts doctor)" == "" ] 
check "doctor ran on robot-001" [ "$(host_count doctor)" -eq 1 ]

# ---- run 4: a wrong PIN fails that host only ----
bad_robot=robot-$(printf '%03d' "$robots")
inventory "$scratch/inventory.yml" "$bad_robot"
play run4 "$scratch/site.yml" || true
check "run 4: only $bad_robot failed" [ "$(failed_hosts run4)" == "$bad_robot" ]
check "run 4: the other hosts went on" [ "$(host_count run4)" -eq "$robots" ]
check "run 4: the failure carries the tool's message" \
  grep -q "Wrong PIN" "$scratch/run4.log"
# (The failed host did create its ~/.orvel directory, and says so.)
check "run 4: of the others, only robot-001 changed (its new revision)" \
  [ "$(changed_hosts run4 | tr ' ' '\n' | grep -vx "$bad_robot" | paste -sd' ')" == "robot-001" ]

# ---- the collection passes ansible-lint's production profile ----
lint_status=0
(cd "$src/ansible" && ansible-lint --offline --profile production --nocolor >"$scratch/lint.log" 2>&1) ||
  lint_status=$?
check "ansible-lint --profile production finds nothing" [ "$lint_status" -eq 0 ]
[[ $lint_status -eq 0 ]] || cat "$scratch/lint.log"

if [[ $failures -ne 0 ]]; then
  for log in run1 run2 run3 run4; do
    echo "---- $log (last lines)"
    tail -n 40 "$scratch/$log.log" 2>/dev/null | grep -F -v -f "$secrets" || true
  done
fi
echo "fleet: $passed passed, $failures failed"
[[ $failures -eq 0 ]]
