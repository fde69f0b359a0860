#!/usr/bin/env bash
# vell(1) as built: man renders it without a warning, it has its sections,
# names the project's version, shows every command of 'vell --help' and of
# each command's own help, with every flag of each, and names each variable
# and file the Psyche's systemd user unit reads.
#
# Usage: man_test.sh VELL MAN_PAGE VERSION PSYCHE_UNIT
source "$(dirname "$0")/testlib.sh"
vell=$1 page=$2 version=$3 unit=$4

[[ -s $page ]] || {
  fail "no manual page at $page"
  finish
}
text=$tmp/vell.txt
render_man "$page" "$text"
expect_eq "sections" "NAME|SYNOPSIS|DESCRIPTION|OPTIONS|COMMANDS|EXIT STATUS|ENVIRONMENT|FILES|SEE ALSO|" "$(man_sections "$text")"
expect_eq "version in the page's header" "vell $version" "$(sed -n 's/^\.TH [^ ]* "1" "[^"]*" "\([^"]*\)".*/\1/p' "$page")"

section() { man_section "$1" "$text"; }
for variable in QRD_HOME VELL_SESSION_ID VELL_PARENT_ID VELL_DURABLE VELL_PSYCHE_AGENT; do
  grep -q -E "^ +$variable\$" <(section ENVIRONMENT) || fail "ENVIRONMENT does not describe $variable"
done
expect_eq "exit codes" "0 1 2 3 4 70" "$(man_exit_codes "$text")"
for file in vellery/ID/ sessions/SESSION.json agents/ID/ projects/NAME/ID.md history/ID.git; do
  grep -q -F "ROOT/$file" <(section FILES) || fail "FILES does not describe ROOT/$file"
done
files=$(man_source_section FILES "$page")
settings=$(unit_settings "$unit")
[[ -n $settings ]] || fail "$unit: found no variables or environment files"
for setting in $settings vell-psyche@.service; do
  [[ $files == *"$setting"* ]] || fail "FILES does not name $setting, which the Psyche's unit reads"
done

# Every command gets a subsection of COMMANDS headed 'vell COMMAND' with the
# usage line and every flag of its own help.
commands=$(section COMMANDS)
check_command() {
  local path=$1 help=$2 flag
  grep -q -x -F "   vell $path" <<<"$commands" || fail "COMMANDS has no subsection 'vell $path'"
  local usage
  usage=$(sed -n 's/^Usage: //p' <<<"$help")
  grep -q -F "$usage" <<<"$commands" || fail "COMMANDS lacks the usage of 'vell $path': $usage"
  for flag in $(help_flags "$help"); do
    [[ $flag == -h || $flag == --help ]] && continue
    grep -q -E -e "^ +$flag( |\$)" <<<"$commands" || fail "COMMANDS lacks $flag of 'vell $path'"
  done
}
for command in $(help_commands "$("$vell" --help)"); do
  help=$("$vell" "$command" --help)
  check_command "$command" "$help"
  for sub in $(help_commands "$help"); do
    check_command "$command $sub" "$("$vell" "$command" "$sub" --help)"
  done
done
finish
