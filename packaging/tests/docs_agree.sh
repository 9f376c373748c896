#!/usr/bin/env bash
# The README, the man page and both completions describe the same command line: the same
# command words, the same twelve options, the same values for -mode, and the man page names every
# environment variable that the README lists.
# Usage: docs_agree.sh <source dir>
set -uo pipefail

src=${1:?usage: docs_agree.sh <source dir>}
readme=$src/README.md
man=$src/packaging/orvel.1
bash_completion=$src/packaging/orvel.bash
zsh_completion=$src/packaging/_orvel

failures=0
passed=0
same() {
  local what=$1 want=$2 got=$3
  if [[ $want == "$got" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what: want '$want', got '$got'"
    failures=$((failures + 1))
  fi
}
sorted() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u | paste -sd' '; }

# The man page as a reader sees it, without overstrike.
rendered=$(mandoc -T ascii -O width=200 "$man" | sed 's/.\x08//g')
man_section() { printf '%s\n' "$rendered" | sed -n "/^$1\$/,/^[A-Z][A-Z ]*\$/p"; }

# Command words: the man page's subsections and both completions' lists are the same, and hold
# every word of the README's command table and of the tool's own command table.
subset() {
  local what=$1 small=$2 big=$3 word missing=""
  for word in $small; do
    [[ " $big " == *" $word "* ]] || missing+=" $word"
  done
  if [[ -z $missing ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what: missing$missing"
    failures=$((failures + 1))
  fi
}
readme_commands=$(sed -n '/^## Commands/,/^##* /p' "$readme" | sed -n 's/^| `\([a-z][a-z-]*\)[ `].*/\1/p' | sorted)
tool_commands=$(sed -n '/kCommands\[\] = {/,/^};/p' "$src/src/app.cpp" | sed -n 's/^ *{"\([a-z][a-z-]*\)",.*/\1/p' | sorted)
man_commands=$(sed -n 's/^\.SS \([a-z-]*\)$/\1/p' "$man" | sorted)
bash_commands=$(sed -n 's/^ *local commands="\(.*\)"$/\1/p' "$bash_completion" | sorted)
zsh_commands=$(sed -n "s/^ *'\([a-z-]*\):.*/\1/p" "$zsh_completion" | sorted)
same "README has commands" yes "$([[ -n $readme_commands ]] && echo yes)"
same "tool has commands" yes "$([[ -n $tool_commands ]] && echo yes)"
same "bash completion commands vs man page subsections" "$man_commands" "$bash_commands"
same "zsh completion commands vs man page subsections" "$man_commands" "$zsh_commands"
subset "README commands in the man page" "$readme_commands" "$man_commands"
subset "the tool's commands in the man page" "$tool_commands" "$man_commands"

# Options: the README's option table, the man page's OPTIONS list, both completions.
readme_options=$(sed -n '/^### Options/,/^## /p' "$readme" | sed -n 's/^| `-\([a-z_-]*\)`.*/\1/p' | sorted)
man_options=$(man_section OPTIONS | sed -n 's/^       -\([a-z_-]*\)\( .*\)\{0,1\}$/\1/p' | grep -vx 'h' | sorted)
bash_options=$(sed -n 's/^ *local \(text\|bool\)_options="\(.*\)"$/\2/p' "$bash_completion" | sorted)
zsh_options=$(sed -n 's/^ *\(text\|bool\)_options=(\(.*\))$/\2/p' "$zsh_completion" | sorted)
same "README option count" 12 "$(wc -w <<<"$readme_options")"
same "man page options vs README" "$readme_options" "$man_options"
same "bash completion options vs README" "$readme_options" "$bash_options"
same "zsh completion options vs README" "$readme_options" "$zsh_options"

# Boolean options are the same in the README (default true or false) and the completions.
readme_bools=$(sed -n '/^### Options/,/^## /p' "$readme" | sed -n 's/^| `-\([a-z_-]*\)` | \(true\|false\) |.*/\1/p' | sorted)
same "bash boolean options vs README" "$readme_bools" \
  "$(sed -n 's/^ *local bool_options="\(.*\)"$/\1/p' "$bash_completion" | sorted)"
same "zsh boolean options vs README" "$readme_bools" \
  "$(sed -n 's/^ *bool_options=(\(.*\))$/\1/p' "$zsh_completion" | sorted)"

# -mode takes up and down, in lower case, everywhere.
readme_mode=$(sed -n 's/^| `-mode` |.*(`\([a-z]*\)` or `\([a-z]*\)`).*/\1 \2/p' "$readme" | sorted)
same "README -mode values" "down up" "$readme_mode"
man_mode=$(man_section OPTIONS | sed -n '/^       -mode /,/^       -/p' | grep -o '\bup or down, in lower case' | head -1)
same "man page -mode values" "up or down, in lower case" "$man_mode"
same "bash -mode values" "down up" \
  "$(sed -n 's/^ *mode) .*compgen -W "\([a-z ]*\)".*/\1/p' "$bash_completion" | sorted)"
same "zsh -mode values" "down up" \
  "$(sed -n "s/^ *mode) _wanted .* compadd -- \([a-z ]*\) ;;/\1/p" "$zsh_completion" | sorted)"

# Every environment variable of the README's table is in the man page's ENVIRONMENT section.
environment=$(man_section ENVIRONMENT)
for var in $(sed -n '/^## Environment variables/,/^## /p' "$readme" | grep '^| `' | cut -d'|' -f2 |
  grep -o '`[^`]*`' | tr -d '`' | sed 's/<\([A-Z]*\)>/\1/'); do
  case $var in
  *'*'*) pattern=${var%%\**} ;; # ROS_*: some ROS variable is described
  *) pattern=$var ;;
  esac
  if grep -q -- "$pattern" <<<"$environment"; then
    passed=$((passed + 1))
  else
    echo "FAIL: README variable $var is not in the man page's ENVIRONMENT"
    failures=$((failures + 1))
  fi
done

# The file that -path names for a map download: every example in the README and the man page
# names the sync unit's default, as the home holds it.
sync_map=$(sed -n 's/^Environment=.*ORVEL_SYNC_MAP_CONFIG=\([^ ]*\).*/\1/p' "$src/packaging/orvel-sync@.service")
same "sync unit names a map -path" yes "$([[ -n $sync_map ]] && echo yes)"
for path in $( (cat "$readme" && printf '%s\n' "$rendered") | grep -o -- '-mode down -path [^ `"]*' |
  cut -d' ' -f4); do
  same "maps -mode down -path in an example" "$sync_map" "${path#\~/}"
done

echo "docs agree: $passed passed, $failures failed"
[[ $failures -eq 0 ]]
