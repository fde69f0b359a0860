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

finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
