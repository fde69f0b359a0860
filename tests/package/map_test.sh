#!/usr/bin/env bash
# ARCHITECTURE.md's index of commands against vell's own help: every
# command and every live subcommand the help lists has its row, and the row
# names a file that registers it and a function there that runs it, so a
# newcomer reaches the code of each in one hop.
#
#   map_test.sh VELL ARCHITECTURE.md SRC_DIR
source "$(dirname "$0")/testlib.sh"

vell=$1
map=$2
src=$3

check_row() { # NAME (as the row spells it)
  local name=$1 row file runs
  row=$(grep -E "^\| ([^|]*, )?\`$name\`(, [^|]*)? \|" "$map" || true)
  if [[ -z $row ]]; then
    fail "no row for '$name' in $(basename "$map")"
    return
  fi
  file=$(awk -F'|' '{ print $3 }' <<<"$row" | grep -o '`[^`]*`' | head -n 1 | tr -d '`')
  runs=$(awk -F'|' '{ print $4 }' <<<"$row" | grep -o '`[^`]*`' | head -n 1 | tr -d '`')
  if [[ ! -f $src/$file ]]; then
    fail "'$name': its file '$file' is not in $src"
    return
  fi
  grep -q "\"${name##* }\"" "$src/$file" || fail "'$name': '$file' does not register it"
  grep -qE "\b${runs}\(" "$src/$file" || fail "'$name': '$file' has no '$runs'"
}

for command in $(help_commands "$("$vell" --help)"); do
  [[ $command == live ]] || check_row "$command"
done
for command in $(help_commands "$("$vell" live --help)"); do
  check_row "live $command"
done
finish
