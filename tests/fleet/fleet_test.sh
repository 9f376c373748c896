#!/usr/bin/env bash
# The Ansible collection against a simulated fleet on this machine: N robots, each a local host
# with its own fake home (nss_wrapper) and workspace, all served by one `fms-sim --robots=N`
# whose vendor integration takes its agent from a local repository.
#
#   run 1: every host changed, every robot enrolled with its files written
#   run 2: nothing changed, nothing failed, no file touched
#   run 3: one robot's fleet configuration changed in the simulator, and another robot has a wrong
#          PIN: exactly the first changes, exactly the second fails with the tool's message, the
#          others go on
#   no secret in any -vvv output or in any file Ansible leaves on the control machine; a direct
#   run of the tool on a robot keeps every file the collection wrote (the same bytes); check mode
#   says what would run and changes nothing; the doctor task file passes.
#   The package: served over https (a certificate made here) with its SHA-256, it reaches the
#   robot, and again unchanged; an http:// or file:// address and a missing, malformed or wrong
#   SHA-256 are refused, the first three before any request; an untrusted certificate fails.
#   ansible-lint's production profile finds nothing in the collection (run beside the plays).
#
# Usage: fleet_test.sh <source dir> <orvel binary> <fms-sim binary> [robots] [forks]
# With FLEET_TIMES=<file>, the wall time of runs 1 to 3 is appended to it (bench/fleet.sh), and
# the checks that do not concern timing (lint, package, check mode, doctor, wrong PIN) are left
# out. Every phase's wall time is printed at the end.
set -euo pipefail

src=$(cd "${1:?usage}" && pwd)
orvel=${2:?usage}
sim=${3:?usage}
robots=${4:-20}
forks=${5:-10}
times_file=${FLEET_TIMES:-}

scratch=$(mktemp -d /tmp/orvel-fleet-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

# Waits for a line in a background process's output, for as long as the process lives: no
# deadline of its own (the test's overall limit is ctest's).
wait_for() {
  local file=$1 pattern=$2 pid=$3
  until grep -q "$pattern" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
}

# The controller lives in the scratch directory too: nothing of the real home is read or written,
# and no proxy of the caller's environment is used for the loopback traffic.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
unset SSL_CERT_FILE SSL_CERT_DIR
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
# One process per module run instead of a temporary directory, a copy, a chmod and a removal.
export ANSIBLE_PIPELINING=1
export ANSIBLE_CONFIG=$scratch/controller/ansible.cfg
mkdir -p "$HOME" "$ANSIBLE_HOME" "$ANSIBLE_LOCAL_TEMP" "$ANSIBLE_REMOTE_TEMP" \
  "$ANSIBLE_COLLECTIONS_PATH/ansible_collections/orvel"
ln -s "$src/ansible" "$ANSIBLE_COLLECTIONS_PATH/ansible_collections/orvel/fleet"
# No configuration of the machine or the caller is read.
printf '[defaults]\n' >"$ANSIBLE_CONFIG"

phases=$scratch/phases
phase_start=$(date +%s.%N)
phase() {
  local now
  now=$(date +%s.%N)
  printf '%s %.1f\n' "$1" "$(echo "$now - $phase_start" | bc)" >>"$phases"
  phase_start=$now
}

# ---- the collection passes ansible-lint's production profile (in the background) ----
lint_pid=""
if [[ -z $times_file ]]; then
  (cd "$src/ansible" && exec ansible-lint --offline --profile production --nocolor) \
    >"$scratch/lint.log" 2>&1 &
  lint_pid=$!
  pids+=("$lint_pid")
fi

# ---- the simulated fleet ----
"$sim" --port=0 --robots="$robots" --pins-file="$scratch/pins" --integration-type=KEENON \
  --vehicles=2 --mqtt-id=fleet-mqtt --map-store="$scratch/sim-maps" >"$scratch/sim.log" 2>&1 &
pids+=($!)
wait_for "$scratch/sim.log" "one-time PINs" "${pids[-1]}" || true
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
phase "start (simulator, agent repository)"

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
      # The enrolment wait is the tool's own limit (ORVEL_ENROL_TIMEOUT), set to the test's: a busy
      # machine makes an enrolment slow, never lost.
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
            ORVEL_ENROL_TIMEOUT: "600"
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

# Runs a playbook (-i and options in "$@"); its output goes to $scratch/<name>.log, its wall time
# to the phases and to times_file.
play() {
  local name=$1
  shift
  local start end status=0
  start=$(date +%s.%N)
  ansible-playbook "$@" >"$scratch/$name.log" 2>&1 || status=$?
  end=$(date +%s.%N)
  if [[ -n $times_file ]]; then
    echo "$name $robots $forks $(echo "$end - $start" | bc)" >>"$times_file"
  fi
  phase "$name"
  return $status
}
fleet_play() {
  local name=$1
  shift
  play "$name" -vvv -i "$scratch/inventory.yml" "$@"
}

# "<host> <changed> <failed>" for every host of the run's recap.
recap() {
  sed -n 's/^\([a-z0-9-]*\) *: ok=[0-9]* *changed=\([0-9]*\) *unreachable=[0-9]* *failed=\([0-9]*\).*/\1 \2 \3/p' \
    "$scratch/$1.log"
}
changed_hosts() { recap "$1" | awk '$2 > 0 {print $1}' | sort | paste -sd' '; }
failed_hosts() { recap "$1" | awk '$3 > 0 {print $1}' | sort | paste -sd' '; }
host_count() { recap "$1" | wc -l; }
# The failure a run printed for a host: one line, or at -vvv the lines up to the closing brace.
failure() { awk -v start="fatal: [$2]: FAILED" 'index($0, start) == 1 {p = 1} p {print} p && /}$/ {p = 0}' "$scratch/$1.log"; }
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
fleet_play run1 "$scratch/site.yml" || true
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
fleet_play run2 "$scratch/site.yml" || true
check "run 2 reports every host" [ "$(host_count run2)" -eq "$robots" ]
check "run 2: no host changed" [ -z "$(changed_hosts run2)" ]
check "run 2: no host failed" [ -z "$(failed_hosts run2)" ]
check "run 2 left every file as it was (inode, modification time)" [ "$(fleet_files)" == "$before" ]

# ---- run 3: one robot's fleet configuration changed; another robot's PIN is wrong ----
changed_robot=robot-$(printf '%03d' $(((robots + 1) / 2)))
bad_robot=""
# (The timing runs measure a change alone.)
[[ -n $times_file ]] || bad_robot=robot-$(printf '%03d' "$robots")
inventory "$scratch/inventory.yml" "$bad_robot"
curl -sf --noproxy '*' -d '' "$address/sim/robots/$changed_robot/revision" >/dev/null
fleet_play run3 "$scratch/site.yml" || true
check "run 3 reports every host" [ "$(host_count run3)" -eq "$robots" ]
# (The robot with the wrong PIN did create its ~/.orvel directory, and may say so.)
check "run 3: of the others, exactly $changed_robot changed" \
  [ "$(changed_hosts run3 | tr ' ' '\n' | grep -vx "${bad_robot:-none}" | paste -sd' ')" == "$changed_robot" ]
check "run 3: exactly ${bad_robot:-no host} failed" [ "$(failed_hosts run3)" == "$bad_robot" ]
check "run 3 rewrote $changed_robot's configuration with the new revision" \
  grep -q 'revision: 2' "$scratch/robots/$changed_robot/ws/keenon/config/config.yaml"
if [[ -n $bad_robot ]]; then
  check "run 3: $bad_robot's failure carries the tool's message" \
    grep -q '"msg": "Wrong PIN' <(failure run3 "$bad_robot")
fi

# ---- no secret in any output, nor in the control machine's files ----
secrets=$scratch/secrets
{
  cut -d' ' -f2 "$scratch/pins"
  echo "$access_token"
  echo "$mir_password"
  # Each record's setup token and every line of its private key (its armour lines are no secret).
  python3 - "$scratch"/robots/*/home/.orvel/cfg.yaml <<'PY'
import sys, yaml
for path in sys.argv[1:]:
    with open(path) as f:
        record = yaml.safe_load(f)
    print(record["token"])
    for line in record["privateKey"].splitlines():
        if line and "-----" not in line:
            print(line)
PY
} | sed '/^$/d' >"$secrets"
check "the secrets to look for were found" [ "$(wc -l <"$secrets")" -gt $((robots * 10)) ]
leaked=$(cat "$scratch"/run[123].log | grep -F -o -f "$secrets" | sort -u | head -3 || true)
check "no secret in the -vvv output of runs 1 to 3${leaked:+ (found: ${leaked:0:12}...)}" [ -z "$leaked" ]
leaked=$(grep -r -l -F -f "$secrets" "$scratch/controller" | head -3 || true)
check "no secret in Ansible's files on the control machine${leaked:+ (in: $leaked)}" [ -z "$leaked" ]
phase "secrets"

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

# ---- check mode: says what would run, changes nothing (robot-001 has a new revision waiting) ----
before=$(fleet_files)
curl -sf --noproxy '*' -d '' "$address/sim/robots/robot-001/revision" >/dev/null
fleet_play check "$scratch/site.yml" --check --limit robot-001 || true
check "check mode ran on robot-001" [ "$(host_count check)" -eq 1 ]
check "check mode: no host failed" [ -z "$(failed_hosts check)" ]
check "check mode says what would run" grep -q "would run: $orvel setup -json" "$scratch/check.log"
check "check mode changed no file" [ "$(fleet_files)" == "$before" ]

# ---- the doctor task file ----
fleet_play doctor "$scratch/doctor.yml" --limit robot-001 || true
check "doctor: robot-001 passes its checks" [ "$(failed_hosts doctor)" == "" ]
check "doctor ran on robot-001" [ "$(host_count doctor)" -eq 1 ]

# ---- the package: https with its SHA-256, or refused ----
# A local https server with a certificate made here (trusted through orvel_robot_package_ca_file),
# and a plain http one, both serving $scratch/served and logging every request by scheme.
tls=$scratch/tls
mkdir -p "$tls" "$scratch/served"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null
python3 - "$scratch/served" "$tls/cert.pem" "$tls/key.pem" "$scratch/ports" "$scratch/requests" \
  >"$scratch/served.log" 2>&1 <<'PY' &
import functools, http.server, os, ssl, sys, threading

root, cert, key, ports, requests = sys.argv[1:]
lock = threading.Lock()

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        with lock, open(requests, "a") as log:
            log.write(f"{self.server.scheme} {getattr(self, 'requestline', '')}\n")

servers = {}
for scheme in ("https", "http"):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(Handler, directory=root))
    server.scheme = scheme
    if scheme == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    servers[scheme] = server
    threading.Thread(target=server.serve_forever, daemon=True).start()
# Written whole, then renamed: the test reads the ports once the file is there.
with open(ports + ".tmp", "w") as f:
    f.write(f"{servers['https'].server_port} {servers['http'].server_port}\n")
os.rename(ports + ".tmp", ports)
threading.Event().wait()
PY
pids+=($!)
touch "$scratch/requests"
until [[ -s $scratch/ports ]]; do
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.05
done
read -r https_port http_port <"$scratch/ports" || {
  echo "the package server did not start:"
  cat "$scratch/served.log"
  exit 1
}
head -c 1048576 /dev/urandom >"$scratch/orvel_fleet_amd64.deb"
sha=$(sha256sum "$scratch/orvel_fleet_amd64.deb" | cut -d' ' -f1)
other_sha=$(echo other | sha256sum | cut -d' ' -f1)

# case | address | SHA-256 | requests that reach the servers | what the run must say ("" when it
# succeeds). A refused address or digest sends no request at all.
package_cases=$(
  cat <<CASES
pkg-https|https://127.0.0.1:$https_port/pkg-https/orvel_fleet_amd64.deb|$sha|1|
pkg-local|$scratch/served/pkg-local/orvel_fleet_amd64.deb|${sha^^}|0|
pkg-http|http://127.0.0.1:$http_port/pkg-http/orvel_fleet_amd64.deb|$sha|0|must be an https:// URL or a path on the control machine; a http: address is refused
pkg-file|file://$scratch/served/pkg-file/orvel_fleet_amd64.deb|$sha|0|a file: address is refused
pkg-nosum|https://127.0.0.1:$https_port/pkg-nosum/orvel_fleet_amd64.deb||0|orvel_robot_package_sha256 is empty
pkg-shortsum|https://127.0.0.1:$https_port/pkg-shortsum/orvel_fleet_amd64.deb|sha256:$sha|0|orvel_robot_package_sha256 is no SHA-256
pkg-badsum|https://127.0.0.1:$https_port/pkg-badsum/orvel_fleet_amd64.deb|$other_sha|1|did not match $other_sha
pkg-local-badsum|$scratch/served/pkg-local-badsum/orvel_fleet_amd64.deb|$other_sha|0|has the SHA-256 $sha, not orvel_robot_package_sha256
pkg-untrusted|https://127.0.0.1:$https_port/pkg-untrusted/orvel_fleet_amd64.deb|$sha|0|CERTIFICATE_VERIFY_FAILED
CASES
)
{
  echo "all:"
  echo "  children:"
  echo "    packages:"
  echo "      hosts:"
  while IFS='|' read -r case url digest _ _; do
    mkdir -p "$scratch/served/$case"
    ln "$scratch/orvel_fleet_amd64.deb" "$scratch/served/$case/"
    ca=$tls/cert.pem
    [[ $case != pkg-untrusted ]] || ca=""
    cat <<HOST
        $case:
          ansible_connection: local
          ansible_python_interpreter: /usr/bin/python3
          ansible_become: false
          orvel_robot_package: "$url"
          orvel_robot_package_sha256: "$digest"
          orvel_robot_package_dest: $scratch/packages/$case
          orvel_robot_package_ca_file: "$ca"
HOST
  done <<<"$package_cases"
} >"$scratch/packages.yml"
cat >"$scratch/package.yml" <<'PLAY'
---
- name: Put the package on the robots
  hosts: packages
  gather_facts: false
  tasks:
    - name: Download or copy the package
      ansible.builtin.include_role:
        name: orvel.fleet.robot
        tasks_from: package
PLAY

play package1 -i "$scratch/packages.yml" "$scratch/package.yml" || true
while IFS='|' read -r case _ _ expected message; do
  got=$(find "$scratch/packages/$case" -type f 2>/dev/null | paste -sd' ' || true)
  requests=$(grep -c " /$case/" "$scratch/requests" || true)
  if [[ -z $message ]]; then
    check "package $case: the host did not fail" [ -z "$(recap package1 | awk -v h="$case" '$1 == h && $3 > 0')" ]
    check "package $case: the file reached the robot whole" \
      cmp -s "$scratch/packages/$case/orvel_fleet_amd64.deb" "$scratch/orvel_fleet_amd64.deb"
  else
    check "package $case: the host failed with \"$message\"" \
      grep -q -F "$message" <(failure package1 "$case")
    check "package $case: no file left on the robot${got:+ (found $got)}" [ -z "$got" ]
  fi
  check "package $case: $expected request(s) reached the servers (got $requests)" [ "$requests" -eq "$expected" ]
done <<<"$package_cases"

# A second run with the same package downloads nothing and changes nothing.
play package2 -i "$scratch/packages.yml" "$scratch/package.yml" --limit pkg-https,pkg-local || true
check "package again: both hosts ran" [ "$(host_count package2)" -eq 2 ]
check "package again: nothing changed" [ -z "$(changed_hosts package2)" ]
check "package again: nothing failed" [ -z "$(failed_hosts package2)" ]
check "package again: no new download" [ "$(grep -c " /pkg-https/" "$scratch/requests")" -eq 1 ]

# ---- ansible-lint, started at the beginning ----
lint_status=0
wait "$lint_pid" || lint_status=$?
phase "ansible-lint (its wait)"
check "ansible-lint --profile production finds nothing" [ "$lint_status" -eq 0 ]
[[ $lint_status -eq 0 ]] || cat "$scratch/lint.log"

if [[ $failures -ne 0 ]]; then
  for log in run1 run2 run3 package1; do
    echo "---- $log (last lines)"
    tail -n 40 "$scratch/$log.log" 2>/dev/null | grep -F -v -f "$secrets" || true
  done
fi
echo "phases (wall seconds):"
sed 's/^/  /' "$phases"
echo "fleet: $passed passed, $failures failed"
[[ $failures -eq 0 ]]
