#!/usr/bin/env bash
# The Ansible collection against simulated fleets on this machine, installed as an operator
# installs it (ansible-galaxy collection build, then install) and used by its full names. Each
# robot is a local host with its own fake home (nss_wrapper) and workspace, served by an
# `fms-sim --robots=N` whose vendor integration takes its agent from a local repository.
#
#   run 1: every host changed, every robot enrolled with its files written
#   run 2: nothing changed, nothing failed, no file touched
#   run 3: one robot's fleet configuration changed in the simulator, and another robot has a wrong
#          PIN: exactly the first changes, exactly the second fails with the tool's message
#   check and diff: after one robot's revision went up, --check --diff says exactly that robot
#          would change, shows its configuration file's diff, changes no file and sends no POST;
#          the real run that follows (without pipelining, watched for secrets on the robots'
#          disk, with the doctor) changes exactly that robot
#   tags: --tags doctor runs only the doctor, --tags setup only setup
#   beside these, on a second simulator with a slow enrolment: 50 robots enrol at once, each
#          exactly once; bad inputs (an unquoted PIN, a PIN with letters, setup options as a
#          string or unknown) end with a clear message and send no enrolment; a task carrying a
#          secret is refused under ANSIBLE_KEEP_REMOTE_FILES; the robot's whole life with the sync
#          timer (a fake systemctl): on, a settings change restarts it, a rerun changes nothing,
#          state absent stops and disables it
#   no secret in any -vvv output or in any file Ansible leaves on the control machine; a direct
#   run of the tool on a robot keeps every file the collection wrote (the same bytes).
#   The package: served over https (a certificate made here) with its SHA-256, it reaches the
#   robot, and again unchanged; an http:// or file:// address and a missing, malformed or wrong
#   SHA-256 are refused, the first three before any request; an untrusted certificate fails.
#   ansible-lint's production profile finds nothing in the collection, with orvel.fleet resolved
#   to the installed copy, and ansible-doc shows every module with its options.
#
# Usage: fleet_test.sh <source dir> <orvel binary> <fms-sim binary> [robots] [forks]
# With FLEET_TIMES=<file>, the wall time of runs 1 to 3 is appended to it (bench/fleet.sh), and
# everything but runs 1 to 3 and their secrets check is left out. Every phase's wall time is
# printed at the end; the jobs that run beside the main fleet are marked with their name.
set -euo pipefail

src=$(cd "${1:?usage}" && pwd)
orvel=${2:?usage}
sim=${3:?usage}
robots=${4:-20}
forks=${5:-10}
times_file=${FLEET_TIMES:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

scratch=$(mktemp -d /tmp/orvel-fleet-XXXXXX)
# Every process started in the background, by pid (the jobs beside the main fleet add theirs).
touch "$scratch/pids"
remember() { echo "$1" >>"$scratch/pids"; }
cleanup() {
  local pid
  while read -r pid; do
    kill "$pid" 2>/dev/null || true
  done <"$scratch/pids"
  wait 2>/dev/null || true
  if [[ -z ${FLEET_KEEP:-} ]]; then rm -rf "$scratch"; else echo "kept $scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Each check's outcome is a line of $scratch/results, so that the jobs in the background count too.
results=$scratch/results
touch "$results"
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok $what" >>"$results"
  else
    echo "FAIL: $what"
    echo "FAIL $what" >>"$results"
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
mkdir -p "$HOME" "$ANSIBLE_HOME" "$ANSIBLE_LOCAL_TEMP" "$ANSIBLE_REMOTE_TEMP" "$ANSIBLE_COLLECTIONS_PATH"
# No configuration of the machine or the caller is read.
printf '[defaults]\n' >"$ANSIBLE_CONFIG"

# Wall time of each phase; a job in the background names itself in job_name.
phases=$scratch/phases
job_name=""
phase_start=$(date +%s.%N)
phase() {
  local now
  now=$(date +%s.%N)
  printf '%s%s %.1f\n' "${job_name:+[$job_name] }" "$1" "$(echo "$now - $phase_start" | bc)" >>"$phases"
  phase_start=$now
}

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

# "<host> <changed> <failed>" for every host of the run's recap.
recap() {
  sed -n 's/^\([a-z0-9-]*\) *: ok=[0-9]* *changed=\([0-9]*\) *unreachable=[0-9]* *failed=\([0-9]*\).*/\1 \2 \3/p' \
    "$scratch/$1.log"
}
changed_hosts() { recap "$1" | awk '$2 > 0 {print $1}' | sort | paste -sd' '; }
failed_hosts() { recap "$1" | awk '$3 > 0 {print $1}' | sort | paste -sd' '; }
host_count() { recap "$1" | wc -l; }
# What a run printed for a host's tasks: each "ok:", "changed:" or "fatal:" line and, at -vvv,
# the lines up to the closing brace. failure: only the failures.
results_of() {
  awk -v host="[$2]" '
    !p && (index($0, "ok: " host) == 1 || index($0, "changed: " host) == 1 ||
           index($0, "fatal: " host) == 1) {print; p = /[{]$/; next}
    p {print}
    p && /^}$/ {p = 0}' "$scratch/$1.log"
}
failure() { results_of "$1" "$2" | awk '/^fatal: / {p = 1} /^(ok|changed): / {p = 0} p'; }
# The names of the tasks (and handlers) that ran on some host, in order, without the role's argument
# check (which every run has).
tasks_done() {
  awk '/^(TASK|RUNNING HANDLER) \[/ {name = $0; sub(/^[^[]*\[orvel\.fleet\.robot : /, "", name); sub(/\] \**$/, "", name); next}
       /^(ok|changed|fatal): \[/ && name != "" && !(name in done) {done[name] = 1; print name}' "$scratch/$1.log" |
    grep -v '^Validating arguments' | paste -sd'|'
}

# Every regular file of a robot's home and workspace (not the clone's .git), with inode and
# modification time.
robot_files() {
  local dir=$1
  find "$dir/home" "$dir/ws" -name .git -prune -o -type f -printf '%p %i %T@\n' | sort
}

# ---- a simulated fleet with its inventory ----
# start_fleet NAME ROBOTS [SIM OPTIONS...]: a simulator with ROBOTS robots, its log, PINs and
# request log in $scratch/NAME-*; sets fleet_address.
start_fleet() {
  local name=$1 count=$2
  shift 2
  "$sim" --port=0 --robots="$count" --pins-file="$scratch/$name-pins" --integration-type=KEENON \
    --vehicles=2 --mqtt-id=fleet-mqtt --map-store="$scratch/$name-maps" \
    --request-log="$scratch/$name-requests" "$@" >"$scratch/$name-sim.log" 2>&1 &
  local pid=$!
  remember "$pid"
  wait_for "$scratch/$name-sim.log" "one-time PINs" "$pid" || true
  fleet_address=$(sed -n 's/^fms-sim listening on //p' "$scratch/$name-sim.log")
  [[ $fleet_address == http://127.0.0.1:* ]] || {
    echo "the simulator $name did not start:"
    cat "$scratch/$name-sim.log"
    return 1
  }
  touch "$scratch/$name-requests"
}

# host_entry NAME DIR PIN ADDRESS: one robot of an inventory, a local host whose user's home and
# workspace are below DIR, enrolling with PIN as written in YAML (quote it for a quoted PIN); the
# caller may add more of the host's variables on lines indented by 10.
host_entry() {
  local name=$1 dir=$2 pin=$3 address=$4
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
          orvel_robot_pin: $pin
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
}
inventory_head() { printf 'all:\n  children:\n    robots:\n      hosts:\n'; }

# The number of enrolment requests in a simulator's request log after its first SKIP lines.
enrolments_after() { tail -n +$(($2 + 1)) "$scratch/$1-requests" | grep -c '^POST /r/system/ ' || true; }

# ---- the collection, built and installed as an operator does (no network) ----
ansible-galaxy collection build "$src/ansible" --output-path "$scratch/dist" >"$scratch/galaxy.log" 2>&1 &&
  ansible-galaxy collection install --offline -p "$ANSIBLE_COLLECTIONS_PATH" \
    "$scratch"/dist/orvel-fleet-*.tar.gz >>"$scratch/galaxy.log" 2>&1 || true
installed=$ANSIBLE_COLLECTIONS_PATH/ansible_collections/orvel/fleet
[[ -f $installed/MANIFEST.json && -f $installed/plugins/modules/setup.py ]] || {
  echo "the collection did not build or install:"
  cat "$scratch/galaxy.log"
  exit 1
}
check "the installed collection is a copy, not the source tree" [ ! -L "$installed" ]
phase "collection (build, install)"

# ---- ansible-lint and ansible-doc, against the installed collection (in the background) ----
# ansible-lint's compatibility layer hands Ansible's collection finder the parent of the path in
# ANSIBLE_COLLECTIONS_PATH, so for it the path ends in ansible_collections (which Ansible reads
# as the same place); otherwise every orvel.fleet name would stay unresolved and be mocked.
docs_job() {
  job_name=docs
  local status=0 module options option doc
  (cd "$src/ansible" &&
    ANSIBLE_COLLECTIONS_PATH=$ANSIBLE_COLLECTIONS_PATH/ansible_collections \
      exec ansible-lint --offline --profile production --nocolor) >"$scratch/lint.log" 2>&1 || status=$?
  phase "ansible-lint"
  check "ansible-lint --profile production finds nothing" [ "$status" -eq 0 ]
  check "ansible-lint resolved every orvel.fleet name (nothing mocked or unresolved)" \
    [ -z "$(grep -E 'mocked|Unable to resolve' "$scratch/lint.log")" ]
  [[ $status -eq 0 ]] || cat "$scratch/lint.log"
  # module | options its page must show (besides the shared ones, on every page). One ansible-doc
  # for all of them: each page starts with "> ORVEL.FLEET.<MODULE>    (<its file>)".
  local missing page modules
  modules=$(cut -d'|' -f1 <<<"$doc_modules" | sed 's/^/orvel.fleet./' | paste -sd' ')
  status=0
  # shellcheck disable=SC2086 # (the module names are words)
  doc=$(ansible-doc -t module $modules 2>&1) || status=$?
  check "ansible-doc for every module succeeds" [ "$status" -eq 0 ]
  while IFS='|' read -r module options; do
    page=$(awk -v head="> ORVEL.FLEET.${module^^} " 'index($0, "> ") == 1 {p = index($0, head) == 1} p' <<<"$doc")
    missing=""
    for option in $options binary environment chdir retries; do
      # (In its OPTIONS section: the return values are listed the same way.)
      sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$page" | grep -q "^[-=] $option\$" || missing+=" $option"
    done
    check "ansible-doc orvel.fleet.$module shows the installed module and its options${missing:+ (missing:$missing)}" \
      [ -z "$missing" -a -n "$(grep "^> ORVEL.FLEET.${module^^} .*$installed/plugins/modules/$module.py" <<<"$page")" ]
  done <<<"$doc_modules"
  phase "ansible-doc"
}
doc_modules=$(
  cat <<'MODULES'
enrol|pin record
setup|access_token vehicles options
maps|mode path
schedules|format
doctor|http
MODULES
)
if [[ -z $times_file ]]; then
  docs_job &
  remember $!
  docs_pid=$!
fi

# ---- the agent repository, and the secrets every inventory uses ----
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

# The secrets to look for: every simulator's PINs, the access token, the robots' password, and
# each enrolled robot's setup token and private key lines (their armour lines are no secret).
secret_list() {
  {
    cat "$scratch"/*-pins | cut -d' ' -f2
    echo "$access_token"
    echo "$mir_password"
    python3 - "$scratch"/robots*/*/home/.orvel/cfg.yaml <<'PY'
import os, sys, yaml
for path in sys.argv[1:]:
    if not os.path.exists(path):
        continue
    with open(path) as f:
        record = yaml.safe_load(f)
    print(record["token"])
    for line in record["privateKey"].splitlines():
        if line and "-----" not in line:
            print(line)
PY
  } | sed '/^$/d' | sort -u >"$scratch/secrets"
}
# scan_secrets WHAT LOG...: no secret in the logs, nor in any file of the control machine's
# Ansible directories (they hold the remote temporary directories of these local robots too).
scan_secrets() {
  local what=$1 leaked
  shift
  secret_list
  check "$what: the secrets to look for were found" [ "$(wc -l <"$scratch/secrets")" -gt $((robots * 10)) ]
  leaked=$(cat "$@" | grep -F -o -f "$scratch/secrets" | sort -u | head -3 || true)
  check "$what: no secret in the -vvv output${leaked:+ (found: ${leaked:0:12}...)}" [ -z "$leaked" ]
  leaked=$(grep -r -l -F -f "$scratch/secrets" "$scratch/controller" 2>/dev/null | head -3 || true)
  check "$what: no secret in Ansible's files on the control machine${leaked:+ (in: $leaked)}" [ -z "$leaked" ]
}

# ---- the main fleet ----
start_fleet main "$robots"
address=$fleet_address
phase "start (simulator, agent repository)"

# inventory OUT [BAD_ROBOT]: every robot of the main fleet; BAD_ROBOT has a fresh home and a
# wrong PIN.
inventory() {
  local out=$1 bad_robot=${2:-} name pin dir
  {
    inventory_head
    while read -r name pin; do
      dir=$scratch/robots/$name
      if [[ $name == "$bad_robot" ]]; then
        dir=$scratch/robots/$name-fresh
        pin=000000
      fi
      host_entry "$name" "$dir" "\"$pin\"" "$address"
    done <"$scratch/main-pins"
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

fleet_play() {
  local name=$1
  shift
  play "$name" -vvv -i "$scratch/inventory.yml" "$@"
}
all_hosts=$(cut -d' ' -f1 "$scratch/main-pins" | sort | paste -sd' ')
fleet_files() {
  local name
  for name in $all_hosts; do robot_files "$scratch/robots/$name"; done
}

# ---- the package: https with its SHA-256, or refused (in the background) ----
package_job() {
  job_name=packages
  local tls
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
  local server_pid=$!
  remember "$server_pid"
  touch "$scratch/requests"
  until [[ -s $scratch/ports ]]; do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  local https_port http_port
  read -r https_port http_port <"$scratch/ports" || {
    check "the package servers started" false
    cat "$scratch/served.log"
    return
  }
  head -c 1048576 /dev/urandom >"$scratch/orvel_fleet_amd64.deb"
  local sha other_sha package_cases case url digest expected message got requests ca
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
}

# ---- a second fleet with a slow enrolment (in the background) ----
# 50 robots enrol at once, then the bad inputs, a task with a secret under
# ANSIBLE_KEEP_REMOTE_FILES, and the robot's whole life with the sync timer, each on robots of
# their own.
second_fleet_job() {
  job_name="second fleet"
  local crowd=50 name pin dir requests_before i
  # Each enrolment is answered 2 seconds late: all of them at once take about that, one after
  # another minutes, and a lost or repeated one shows in the simulator's log.
  start_fleet second $((crowd + 2)) --enrol-delay=2 || { check "the second simulator started" false; return; }
  local second=$fleet_address
  local -A pins
  while read -r name pin; do pins[$name]=$pin; done <"$scratch/second-pins"
  phase "start"

  # -- 50 robots enrolling at once --
  {
    inventory_head
    for i in $(seq 1 $crowd); do
      name=robot-$(printf '%03d' "$i")
      host_entry "$name" "$scratch/robots-second/$name" "\"${pins[$name]}\"" "$second"
    done
  } >"$scratch/second.yml"
  play crowd -vvv -i "$scratch/second.yml" "$scratch/site.yml" --tags enrol --forks "$crowd" || true
  local crowd_hosts
  crowd_hosts=$(for i in $(seq 1 $crowd); do printf 'robot-%03d\n' "$i"; done | sort | paste -sd' ')
  check "$crowd at once: every host ran" [ "$(host_count crowd)" -eq "$crowd" ]
  check "$crowd at once: no host failed" [ -z "$(failed_hosts crowd)" ]
  check "$crowd at once: every host changed" [ "$(changed_hosts crowd)" == "$crowd_hosts" ]
  check "$crowd at once: the simulator enrolled each robot exactly once" \
    [ "$(sed -n 's/.*enrolled system .* as \(robot-[0-9]*\).*/\1/p' "$scratch/second-sim.log" | sort | uniq -u | paste -sd' ')" == "$crowd_hosts" ]
  check "$crowd at once: $crowd enrolment requests, each answered" \
    [ "$(grep '^POST /r/system/ ' "$scratch/second-requests" | awk '$3 ~ /^2/ {print $4}' | sort -u | wc -l)" -eq "$crowd" \
      -a "$(enrolments_after second 0)" -eq "$crowd" ]
  check "$crowd at once: no PIN refused" [ -z "$(grep 'refused' "$scratch/second-sim.log")" ]
  local records=0
  for i in $(seq 1 $crowd); do
    [[ -s $scratch/robots-second/robot-$(printf '%03d' "$i")/home/.orvel/cfg.yaml ]] && records=$((records + 1))
  done
  check "$crowd at once: every robot has its record" [ "$records" -eq "$crowd" ]

  # A systemctl and an apt-get of the test's first in PATH of the plays that may reach the sync
  # timer or the package (see tests/fleet/systemctl).
  local systemd=$scratch/systemd
  mkdir -p "$systemd" "$scratch/fakebin"
  cp "$here/systemctl" "$here/apt-get" "$scratch/fakebin/"

  # -- bad inputs: a clear message from the role, before anything reaches the service --
  # case | the robot's directory | its PIN as written | more of its variables, by ";" | the message
  # ("" when it works)
  local cases sync_file=$scratch/robots-second/robot-048/default-orvel
  cases=$(
    cat <<CASES
pin-unquoted|pin-unquoted|012345||orvel_robot_pin must be quoted
pin-letters|pin-letters|"12ab56"||orvel_robot_pin must be the one-time PIN's digits, nothing else
options-string|robot-050|"${pins[robot-050]}"|orvel_robot_setup_options: -split|
options-unknown|robot-049|"${pins[robot-049]}"|orvel_robot_setup_options: [-splt]|orvel_robot_setup_options must be one or more of
sync-settings|robot-048|"${pins[robot-048]}"|orvel_robot_sync: true;orvel_robot_sync_user: robot;orvel_robot_sync_become: false;orvel_robot_sync_settings_file: $sync_file;orvel_robot_sync_settings: {BAD-KEY: x, ORVEL_SYNC_FORMAT: "a\nb"}|orvel_robot_sync_settings: BAD-KEY is no variable name. orvel_robot_sync_settings: the value of ORVEL_SYNC_FORMAT spans lines.
CASES
  )
  local case robot_dir written more message
  {
    inventory_head
    while IFS='|' read -r case robot_dir written more _; do
      host_entry "$case" "$scratch/robots-second/$robot_dir" "$written" "$second"
      [[ -z $more ]] || tr ';' '\n' <<<"$more" | sed 's/^/          /'
    done <<<"$cases"
  } >"$scratch/inputs.yml"
  requests_before=$(wc -l <"$scratch/second-requests")
  PATH=$scratch/fakebin:$PATH FLEET_SYSTEMD=$systemd \
    play inputs -vvv -i "$scratch/inputs.yml" "$scratch/site.yml" || true
  while IFS='|' read -r case robot_dir written more message; do
    if [[ -z $message ]]; then
      check "input $case: the host did not fail" [ -z "$(failure inputs "$case")" ]
    else
      check "input $case: the host failed with \"$message\"" grep -q -F -- "$message" <(failure inputs "$case")
    fi
  done <<<"$cases"
  check "input options-string: setup ran with -split" \
    grep -qzP '"cmd": \[\n\s*"[^"]*",\n\s*"setup",\n\s*"-split",' <(results_of inputs options-string)
  check "inputs: no traceback, no module failure" [ -z "$(grep -E 'Traceback|MODULE FAILURE' "$scratch/inputs.log")" ]
  check "inputs: no enrolment was sent" [ "$(enrolments_after second "$requests_before")" -eq 0 ]
  check "inputs: the robots with a bad PIN have no record" \
    [ ! -e "$scratch/robots-second/pin-unquoted/home/.orvel/cfg.yaml" -a ! -e "$scratch/robots-second/pin-letters/home/.orvel/cfg.yaml" ]
  check "inputs: bad sync settings were neither written nor reached the timer" \
    [ ! -e "$sync_file" -a ! -e "$systemd/calls" ]

  # -- a task that carries a secret is refused where Ansible would keep its module file --
  name=robot-$(printf '%03d' $((crowd + 1)))
  { inventory_head; host_entry "$name" "$scratch/robots-second/$name" "\"${pins[$name]}\"" "$second"; } >"$scratch/keep.yml"
  requests_before=$(wc -l <"$scratch/second-requests")
  ANSIBLE_KEEP_REMOTE_FILES=1 play keep -vvv -i "$scratch/keep.yml" "$scratch/site.yml" || true
  check "kept remote files: the task that enrols was refused as carrying a secret" \
    grep -q 'orvel.fleet.setup carries a secret' <(failure keep "$name")
  check "kept remote files: the simulator saw no enrolment" [ "$(enrolments_after second "$requests_before")" -eq 0 ]
  check "kept remote files: $name has no record" [ ! -e "$scratch/robots-second/$name/home/.orvel/cfg.yaml" ]

  # -- the robot's whole life, with the sync timer --
  # The package's name is one no machine has installed, so that removing it is a no-op.
  name=robot-$(printf '%03d' $((crowd + 2)))
  local unit=orvel-sync@robot.timer package=orvel-fleet-test-absent-$RANDOM$RANDOM
  local settings=$scratch/robots-second/$name/default-orvel
  check "the test's package name is not installed" [ -z "$(dpkg-query -W "$package" 2>/dev/null)" ]
  {
    inventory_head
    host_entry "$name" "$scratch/robots-second/$name" "\"${pins[$name]}\"" "$second"
    cat <<HOST
          orvel_robot_sync: true
          orvel_robot_sync_user: robot
          orvel_robot_sync_settings: {ORVEL_SYNC_FORMAT: json}
          orvel_robot_sync_settings_file: $settings
          orvel_robot_sync_become: false
          orvel_robot_package_name: $package
          # The role becomes root to remove the package; the test runs as the robot user itself.
          ansible_become: false
HOST
  } >"$scratch/life.yml"
  life() {
    local run=$1
    shift
    PATH=$scratch/fakebin:$PATH FLEET_SYSTEMD=$systemd \
      play "$run" -vvv -i "$scratch/life.yml" "$scratch/site.yml" "$@" || true
  }
  # The calls that change a unit after the first MARK calls.
  calls() { if [[ -f $systemd/calls ]]; then wc -l <"$systemd/calls"; else echo 0; fi; }
  actions_since() {
    [[ -f $systemd/calls ]] || return 0
    tail -n +$(($1 + 1)) "$systemd/calls" |
      awk '$1 ~ /^(enable|disable|start|stop|restart|reload)$/ {print $1}' | sort | paste -sd' '
  }
  local smach='{"orvel_robot_sync_settings": {"ORVEL_SYNC_FORMAT": "smach"}}' actions mark
  mark=$(calls)
  life life-on
  actions=$(actions_since "$mark")
  check "life, on: $name changed, nothing failed" [ "$(changed_hosts life-on)" == "$name" -a -z "$(failed_hosts life-on)" ]
  check "life, on: the timer was enabled and started (calls: $actions)" \
    [ "$(cat "$systemd/$unit" 2>/dev/null)" == "enabled active" -a -n "$(grep -w enable <<<"$actions")" -a -n "$(grep -w start <<<"$actions")" ]
  check "life, on: the settings were written, mode 0600" \
    [ "$(stat -c %a "$settings" 2>/dev/null)" == 600 -a -n "$(grep -x 'ORVEL_SYNC_FORMAT=json' "$settings" 2>/dev/null)" ]
  mark=$(calls)
  life life-settings -e "$smach"
  actions=$(actions_since "$mark")
  check "life, new settings: changed, nothing failed" [ "$(changed_hosts life-settings)" == "$name" -a -z "$(failed_hosts life-settings)" ]
  check "life, new settings: written" grep -qx 'ORVEL_SYNC_FORMAT=smach' "$settings"
  check "life, new settings: the handler restarted the timer, and did nothing else (calls: $actions)" [ "$actions" == restart ]
  mark=$(calls)
  life life-again -e "$smach"
  actions=$(actions_since "$mark")
  check "life, again: nothing changed, nothing failed" [ -z "$(changed_hosts life-again)" -a -z "$(failed_hosts life-again)" -a "$(host_count life-again)" -eq 1 ]
  check "life, again: the timer was left alone (calls: $actions)" [ -z "$actions" ]
  mark=$(calls)
  life life-absent -e "$smach" -e orvel_robot_state=absent
  actions=$(actions_since "$mark")
  check "life, absent: changed, nothing failed" [ "$(changed_hosts life-absent)" == "$name" -a -z "$(failed_hosts life-absent)" ]
  check "life, absent: the timer was stopped and disabled (calls: $actions)" \
    [ "$actions" == "disable stop" -a "$(cat "$systemd/$unit" 2>/dev/null)" == "disabled inactive" ]
  check "life, absent: apt had nothing to remove (no apt-get call)" [ ! -e "$systemd/apt-get-calls" ]
  check "life, absent: the robot keeps its enrolment record" [ -s "$scratch/robots-second/$name/home/.orvel/cfg.yaml" ]
  check "life, absent: only the timer and the package were handled (ran: $(tasks_done life-absent))" \
    [ "$(tasks_done life-absent)" == "Stop and disable the sync timer|Remove the package" ]
}

if [[ -z $times_file ]]; then
  package_job &
  remember $!
  package_pid=$!
  second_fleet_job &
  remember $!
  second_pid=$!
fi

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
  [ "$(grep -c 'enrolled system .* as robot-' "$scratch/main-sim.log")" -eq "$robots" ]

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

scan_secrets "runs 1 to 3" "$scratch"/run[123].log
phase "secrets"

if [[ -n $times_file ]]; then
  echo "fleet runs: $(grep -c '^ok ' "$results") passed, $(grep -c '^FAIL ' "$results") failed"
  if grep -q '^FAIL ' "$results"; then exit 1; fi
  exit 0
fi

# From here on every robot of the main fleet has its own home and PIN again.
inventory "$scratch/inventory.yml"

# ---- a direct run of the tool writes the same bytes the collection wrote ----
for name in robot-001 "$changed_robot"; do
  dir=$scratch/robots/$name
  before=$(robot_files "$dir")
  (cd "$dir" && env -i PATH=/usr/bin:/bin LD_PRELOAD="$nss" NSS_WRAPPER_PASSWD="$dir/passwd" \
    NSS_WRAPPER_GROUP="$dir/group" HOME="$dir/home" ORVEL_HOST_OVERRIDE="$address" \
    KEENON_REPO_HTTP_URL="file://$repo" PACKAGE_PATH="$dir/ws" CONFIG_PATH=config \
    ACCESS_TOKEN="$access_token" "$orvel" setup >"$scratch/direct-$name.log" 2>&1)
  check "a direct setup on $name keeps every file the collection wrote" [ "$(robot_files "$dir")" == "$before" ]
done
phase "direct runs"

# ---- check and diff: robot-001 has a new revision waiting ----
# On the first five robots: the others are as they were after run 3.
few=$((robots < 5 ? robots : 5))
few_hosts=$(for i in $(seq 1 "$few"); do printf 'robot-%03d\n' "$i"; done | paste -sd,)
config=$scratch/robots/robot-001/ws/keenon/config/config.yaml
curl -sf --noproxy '*' -d '' "$address/sim/robots/robot-001/revision" >/dev/null
before=$(fleet_files)
requests_before=$(wc -l <"$scratch/main-requests")
fleet_play checkdiff "$scratch/site.yml" --check --diff --limit "$few_hosts" || true
check "check and diff: every host ran" [ "$(host_count checkdiff)" -eq "$few" ]
check "check and diff: no host failed" [ -z "$(failed_hosts checkdiff)" ]
check "check and diff: exactly robot-001 would change" [ "$(changed_hosts checkdiff)" == robot-001 ]
# The diff as Ansible prints it (plain lines, not the -vvv result's JSON): the file, and its line.
check "check and diff: the diff names robot-001's configuration file" grep -qx -- "+++ $config" "$scratch/checkdiff.log"
check "check and diff: the diff shows the revision's line" \
  grep -qzP -- '\n-  revision: 1\n\+  revision: 2\n' "$scratch/checkdiff.log"
check "check and diff: no other diff" [ "$(grep -c '^+++ ' "$scratch/checkdiff.log")" -eq 1 ]
check "check and diff changed no file (inode, modification time)" [ "$(fleet_files)" == "$before" ]
posts=$(tail -n +$((requests_before + 1)) "$scratch/main-requests" | grep -c '^POST ' || true)
check "check and diff sent no POST to the service (sent $posts)" [ "$posts" -eq 0 ]
check "check and diff: the service was asked (its request log works)" \
  [ "$(tail -n +$((requests_before + 1)) "$scratch/main-requests" | grep -c '^GET ')" -gt 0 ]

# ---- the real run, without pipelining, watched for secrets on the robots' disk ----
# The tasks that carry a secret must still run pipelined (the collection's action sees to it);
# the others, the doctor among them, go through a module file in the remote temporary directory,
# which shows that the watch sees what lands there. Module payloads unpack below TMPDIR and /tmp.
# (The watch's own files, its copy of the secrets among them, are outside the robots' places.)
watch=$scratch/controller/watch
mkdir -p "$watch/remote" "$watch/tmp"
python3 "$here/poll_secrets.py" "$scratch/secrets" "$scratch/watch-report" "$scratch/watch-stop" \
  "$watch/remote" "$watch/tmp" '/tmp/ansible_*' &
poller=$!
remember "$poller"
wait_for "$scratch/watch-report.ready" ready "$poller" || true
ANSIBLE_PIPELINING=0 ANSIBLE_REMOTE_TEMP=$watch/remote TMPDIR=$watch/tmp \
  fleet_play real "$scratch/site.yml" -e orvel_robot_doctor=true --limit "$few_hosts" || true
touch "$scratch/watch-stop"
wait "$poller" || true
check "real run: every host ran" [ "$(host_count real)" -eq "$few" ]
check "real run: no host failed" [ -z "$(failed_hosts real)" ]
check "real run: exactly robot-001 changed" [ "$(changed_hosts real)" == robot-001 ]
check "real run wrote robot-001's new revision" grep -q 'revision: 2' "$config"
check "real run ran the doctor on every robot" \
  [ "$(grep -c '^ok: \[robot-[0-9]*\] => ' <(sed -n '/^TASK \[orvel.fleet.robot : Check the robot\]/,/^TASK /p' "$scratch/real.log"))" -eq "$few" ]
# The doctor's module file is written whole before it runs; the pipelined tasks' payloads are
# unpacked by the module itself (without their arguments): the watch saw both kinds.
for seen in AnsiballZ_doctor.py ansible_orvel.fleet.setup_payload.zip; do
  check "the watch saw $seen on the robots" grep -qx "seen $seen" "$scratch/watch-report"
done
hits=$(grep -c '^hit ' "$scratch/watch-report" || true)
check "the watch found no secret in any file on the robots (found $hits)" [ "$hits" -eq 0 ]
phase "secrets on the robots' disk"

# ---- tags pick steps ----
# tag | the tasks that run (besides the role's argument check)
while IFS='|' read -r tag tasks; do
  fleet_play "tag-$tag" "$scratch/site.yml" --tags "$tag" -e orvel_robot_doctor=true --limit robot-001,robot-002 || true
  check "--tags $tag: both hosts ran, none failed" \
    [ "$(host_count "tag-$tag")" -eq 2 -a -z "$(failed_hosts "tag-$tag")" ]
  check "--tags $tag runs only: $tasks (ran: $(tasks_done "tag-$tag"))" [ "$(tasks_done "tag-$tag")" == "$tasks" ]
  check "--tags $tag: nothing changed" [ -z "$(changed_hosts "tag-$tag")" ]
done <<'TAGS'
doctor|Check the robot
setup|Set the robot's agent up
enrol|Enrol the robot when it has no system record yet
TAGS

# ---- the jobs beside the main fleet ----
phase "main fleet done"
# A job that stopped half way (a command that failed outside a check) fails the test.
for job in docs:$docs_pid packages:$package_pid second-fleet:$second_pid; do
  status=0
  wait "${job#*:}" || status=$?
  check "the ${job%:*} job ran to its end (status $status)" [ "$status" -eq 0 ]
done
phase "waiting for the jobs beside"

# Over every run: the secrets of both fleets.
scan_secrets "every run" "$scratch"/*.log

passed=$(grep -c '^ok ' "$results" || true)
failures=$(grep -c '^FAIL ' "$results" || true)
if [[ $failures -ne 0 ]]; then
  for log in run1 run2 run3 checkdiff real crowd inputs keep life-on life-absent package1; do
    echo "---- $log (last lines)"
    tail -n 40 "$scratch/$log.log" 2>/dev/null | grep -F -v -f "$scratch/secrets" || true
  done
fi
echo "phases (wall seconds):"
sed 's/^/  /' "$phases"
echo "fleet: $passed passed, $failures failed"
[[ $failures -eq 0 ]]
