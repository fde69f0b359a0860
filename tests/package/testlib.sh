# What the package tests share: a throw-away directory, removed at exit, and
# checks that go on after a failure and name what they expected.
set -euo pipefail

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vell-package-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# Words, one a line, sorted: sets compare as strings.
sorted() {
  tr ' ' '\n' <<<"$*" | sed '/^$/d' | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'
}

# The flags in the Options: block of a help text, e.g. "-h --help --all".
help_flags() {
  awk '/^Options:$/ { on = 1; next } /^[^ ]/ || /^$/ { on = 0 }
       on && /^  -/ { split($1, names, ","); for (i in names) print names[i] }' <<<"$1"
}

# The names in the Subcommands: block of a help text.
help_commands() {
  awk '/^Subcommands:$/ { on = 1; next } /^[^ ]/ || /^$/ { on = 0 } on { print $1 }' <<<"$1"
}

# render_man PAGE TEXT: PAGE rendered as man shows it, 80 columns wide, into
# the file TEXT; a warning of man or groff fails the check.
render_man() {
  local page=$1 text=$2
  LC_ALL=C MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$page" >"$text" 2>"$text.err" || fail "man -l $page exited $?"
  expect_eq "warnings of man --warnings -l $page" "" "$(cat "$text.err")"
  expect_eq "warnings of groff -man -ww -z $page" "" "$(LC_ALL=C groff -man -ww -z "$page" 2>&1)"
}

# The headings of a rendered page, each followed by '|'.
man_sections() {
  grep -E '^[A-Z][A-Z ]+$' "$1" | tr '\n' '|'
}

# man_section NAME TEXT: the text of the section NAME of a rendered page, up
# to the next section.
man_section() {
  awk -v name="$1" '$0 == name { on = 1; next } /^[A-Z]/ { on = 0 } on' "$2"
}

# The exit codes a rendered page's EXIT STATUS lists, e.g. "0 1 2".
man_exit_codes() {
  man_section 'EXIT STATUS' "$1" | grep -o -E '^ {7}[0-9]+\b' | tr -d ' ' | tr '\n' ' ' | sed 's/ $//'
}

# What a systemd unit takes from its environment files: the names of the
# variables its ExecStart= expands and the file names of its
# EnvironmentFile= lines (the instance %i written ID), one a line.
unit_settings() {
  sed -n 's/^ExecStart=//p' "$1" | grep -o -E '\$\{?[A-Z_]+' | tr -d '${'
  sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$1" | sed 's|.*/||; s/%i/ID/g'
}

# man_source_section NAME PAGE: the roff source of the section NAME of PAGE
# as plain words: without font changes, '\-' a '-'.
man_source_section() {
  awk -v name="$1" '/^\.SH / { on = ($0 == ".SH " name || $0 == ".SH \"" name "\""); next } on' "$2" |
    sed -E 's/\\f[BIRP]//g; s/\\-/-/g'
}

finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
