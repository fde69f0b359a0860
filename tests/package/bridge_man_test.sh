#!/usr/bin/env bash
# vell-bridge(1) as built: man renders it without a warning, it has its
# sections, names the project's version, describes every option of
# 'vell-bridge --help', and its USER SERVICE section names each variable and
# file the systemd user unit reads.
#
# Usage: bridge_man_test.sh VELL_BRIDGE MAN_PAGE VERSION UNIT
source "$(dirname "$0")/testlib.sh"
bridge=$1 page=$2 version=$3 unit=$4

[[ -s $page ]] || {
  fail "no manual page at $page"
  finish
}
text=$tmp/vell-bridge.txt
render_man "$page" "$text"
expect_eq "sections" "NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|USER SERVICE|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO|" \
  "$(man_sections "$text")"
expect_eq "version in the page's header" "vell-bridge $version" \
  "$(sed -n 's/^\.TH [^ ]* "1" "[^"]*" "\([^"]*\)".*/\1/p' "$page")"

options=$(man_section OPTIONS "$text")
for flag in $(help_flags "$("$bridge" --help)"); do
  [[ $flag == -h || $flag == --help ]] && continue
  grep -q -E -e "^ +$flag( |\$)" <<<"$options" || fail "OPTIONS lacks $flag"
done
expect_eq "exit codes" "0 2 3 4 70" "$(man_exit_codes "$text")"
for variable in VELL_NODE QRD_HOME; do
  grep -q -E "^ +$variable\$" <(man_section ENVIRONMENT "$text") || fail "ENVIRONMENT does not describe $variable"
done
for file in outbox/ bridge/ remote-perches.json undeliverable/; do
  grep -q -F "ROOT/$file" <(man_section FILES "$text") || fail "FILES does not describe ROOT/$file"
done
service=$(man_source_section 'USER SERVICE' "$page")
settings=$(unit_settings "$unit")
[[ -n $settings ]] || fail "$unit: found no variables or environment files"
for setting in $settings vell-bridge.service; do
  [[ $service == *"$setting"* ]] || fail "USER SERVICE does not name $setting, which the unit reads"
done
grep -q -F 'vell(1)' <(man_section 'SEE ALSO' "$text") || fail "SEE ALSO does not name vell(1)"
finish
