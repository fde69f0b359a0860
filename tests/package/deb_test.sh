#!/usr/bin/env bash
# The Debian packages made by cpack from this build: their names and control
# fields, their files at the paths they belong at, and the vell they hold,
# unpacked with dpkg -x into a throw-away root and run from there: its
# version, a message set up, delivered and polled, and its debug info found
# by gdb through its debug link.
#
# Usage: deb_test.sh BUILD_DIR VERSION
source "$(dirname "$0")/testlib.sh"
build=$1 version=$2

if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
  finish
fi
deb=$tmp/out/vell_${version}_amd64.deb
dbgsym=$tmp/out/vell-dbgsym_${version}_amd64.deb
expect_eq "packages made" "vell-dbgsym_${version}_amd64.deb vell_${version}_amd64.deb" \
  "$(cd "$tmp/out" && ls -- *.deb | tr '\n' ' ' | sed 's/ $//')"
[[ -f $deb && -f $dbgsym ]] || finish

field() { dpkg-deb -f "$1" "$2"; }
expect_eq "vell: Package" vell "$(field "$deb" Package)"
expect_eq "vell: Version" "$version" "$(field "$deb" Version)"
expect_eq "vell: Architecture" amd64 "$(field "$deb" Architecture)"
expect_eq "vell: Section" utils "$(field "$deb" Section)"
expect_eq "vell: Priority" optional "$(field "$deb" Priority)"
# A static vell links no shared library, so dpkg-shlibdeps finds nothing to depend on.
expect_eq "vell: Depends" "" "$(field "$deb" Depends)"
[[ -n $(field "$deb" Maintainer) ]] || fail "vell: no Maintainer"
[[ $(field "$deb" Description) == *$'\n'* ]] || fail "vell: no long Description"
expect_eq "vell: maintainer scripts" "control md5sums" \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||; /^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
expect_eq "vell-dbgsym: Package" vell-dbgsym "$(field "$dbgsym" Package)"
expect_eq "vell-dbgsym: Depends" "vell (= $version)" "$(field "$dbgsym" Depends)"

# Every file, and only those, at its place; the plugin documents as a whole.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | LC_ALL=C sort; }
plugin=$(cd "$(dirname "$0")/../../plugin" && find qrd -type f | sed 's|^|/usr/share/vell/plugin/|')
expect_eq "files of vell" "$(LC_ALL=C sort <<EOF2
/usr/bin/vell
/usr/share/bash-completion/completions/vell
/usr/share/man/man1/vell.1
/usr/share/zsh/vendor-completions/_vell
$plugin
EOF2
)" "$(files "$deb")"
expect_eq "files of vell-dbgsym" /usr/lib/debug/usr/bin/vell.debug "$(files "$dbgsym")"
expect_eq "mode of the example agent adapter" -rwxr-xr-x \
  "$(dpkg-deb -c "$deb" | awk '$6 ~ /agent-adapter.example.sh$/ { print $1 }')"

# The packaged vell, run from the unpacked root with a state root of its own.
unpacked=$tmp/root
dpkg -x "$deb" "$unpacked"
dpkg -x "$dbgsym" "$unpacked"
vell=$unpacked/usr/bin/vell
export QRD_HOME=$tmp/state
expect_eq "vell --version" "vell $version" "$("$vell" --version)"
"$vell" setup X 2>"$tmp/setup.err" || fail "vell setup X exited $?"
expect_eq "vell setup X" READY:X "$(cat "$tmp/setup.err")"
echo hi | "$vell" deliver X S 2>"$tmp/deliver.err" || fail "vell deliver X S exited $?"
expect_eq "vell deliver X S" "SENT:X (queued for the next poll; 1 pending)" "$(cat "$tmp/deliver.err")"
expect_eq "vell poll X --once" "hi
__REPLY_TO__:S" "$(timeout 10 "$vell" poll X --once 2>/dev/null)"

# What the package installs is stripped, and gdb finds the debug info that
# the debug link names: for the unpacked root, at the debug directory's
# mirror of the binary's path, as /usr/lib/debug/usr/bin/vell.debug is for
# /usr/bin/vell.
if readelf -S -W "$vell" | grep -q -E ' \.(symtab|debug_info) '; then
  fail "the packaged vell is not stripped: $(readelf -S -W "$vell" | grep -o -E ' \.(symtab|debug_[a-z]+) ' | tr -d '\n')"
fi
mkdir -p "$tmp/debug$unpacked/usr/bin"
ln -s "$unpacked/usr/lib/debug/usr/bin/vell.debug" "$tmp/debug$unpacked/usr/bin/vell.debug"
where=$(gdb -nx -batch -iex "set debug-file-directory $tmp/debug" -ex 'info line main' "$vell" 2>&1)
[[ $where == *'src/main.cpp'* ]] || fail "gdb does not find vell's debug info: $where"
finish
