#!/usr/bin/env bash
# Drives the bash completion for orvel in a non-interactive bash: each case puts a command line
# and the cursor at its end where bash's completion would, calls the registered function and
# compares the candidates it offers.
# Usage: bash_completion.sh <completion file>
set -uo pipefail

completion=${1:?usage: bash_completion.sh <completion file>}
# shellcheck source=/dev/null
source "$completion"

failures=0
passed=0

# The function bash would call for orvel, as `complete -p` reports it.
spec=$(complete -p orvel 2>/dev/null)
if [[ $spec =~ -F\ ([A-Za-z_][A-Za-z0-9_]*) ]]; then
  fn=${BASH_REMATCH[1]}
  passed=$((passed + 1))
else
  echo "FAIL: no completion registered for orvel (complete -p: '$spec')"
  exit 1
fi

# complete_line LINE: the sorted candidates, one a line.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMP_WORDBREAKS=${wordbreaks}
  COMPREPLY=()
  "$fn" orvel "" ""
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

check() {
  local line=$1 want=$2 got
  got=$(complete_line "$line" | paste -sd' ')
  if [[ $got == "$want" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL: [$line] (word breaks '${wordbreaks//$'\n'/\\n}'): want '$want', got '$got'"
    failures=$((failures + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/maps"
: >"$work/map.yaml"
: >"$work/map.pgm"
: >"$work/other.txt"

# bash's default word breaks split "--mode=up" at "=", so the value alone is the word to replace;
# without "=" among them the whole "--mode=up" is.
for wordbreaks in $' \t\n"\'><=;|&(:' $' \t\n"\'><;|&(:'; do
  check "orvel " "doctor help init legal maps pull-schedules setup verify version"
  check "orvel ma" "maps"
  check "orvel p" "pull-schedules"
  check "orvel ve" "verify version"
  check "orvel xyz" ""
  check "orvel maps -mode " "down up"
  check "orvel maps --mode " "down up"
  check "orvel maps -mode u" "up"
  check "orvel pull-schedules -format " "json smach"
  check "orvel setup -site staging -format s" "smach"
  check "orvel setup --s" "--sim= --site= --skip_tls= --split="
  check "orvel setup -s" "-sim -site -skip_tls -split"
  check "orvel setup -sk" "-skip_tls"
  check "orvel init -p" "-path -pin"
  check "orvel init --pi" "--pin="
  check "orvel init -pin " ""
  check "orvel help -site " ""
  # Values after "=": the known ones, and true/false for booleans.
  if [[ $wordbreaks == *=* ]]; then
    check "orvel maps --mode=" "down up"
    check "orvel maps -mode=d" "down"
    check "orvel setup --http=" "false true"
    check "orvel setup -skip_tls=t" "true"
    check "orvel pull-schedules --format=j" "json"
  else
    check "orvel maps --mode=" "--mode=down --mode=up"
    check "orvel maps -mode=d" "-mode=down"
    check "orvel setup --http=" "--http=false --http=true"
    check "orvel setup -skip_tls=t" "-skip_tls=true"
    check "orvel pull-schedules --format=j" "--format=json"
  fi
  # Files for -path, in either form.
  check "orvel maps -mode up -path $work/ma" "$work/map.pgm $work/map.yaml $work/maps"
  check "orvel maps -path $work/o" "$work/other.txt"
  if [[ $wordbreaks == *=* ]]; then
    check "orvel maps --path=$work/map." "$work/map.pgm $work/map.yaml"
  else
    check "orvel maps --path=$work/map." "--path=$work/map.pgm --path=$work/map.yaml"
  fi
  # Where orvel's parser stops, nothing more is offered.
  check "orvel maps extra -" ""
  check "orvel maps -- -" ""
  check "orvel maps - -" ""
  check "orvel maps -mode up -" "--dry-run= --format= --http= --json= --log= --mode= --path= --pin= --sim= --site= --skip_tls= --split= -dry-run -format -http -json -log -mode -path -pin -sim -site -skip_tls -split"
  check "orvel setup -d" "-dry-run"
  # A boolean takes no separate value: the word after it ends the options.
  check "orvel setup -http false -" ""
done

echo "bash completion: $passed passed, $failures failed"
[[ $failures -eq 0 ]]
