#!/usr/bin/env bash
# The Debian packages made by cpack from this build: their names and control
# fields, their files at the paths they belong at, their changelogs and
# manual pages, lintian's verdict on vell and vell-bridge, the systemd user
# units they hold, and the programs, unpacked with dpkg -x into a throw-away
# root and run from there: vell's version and a message set up, delivered
# and polled; vell-bridge's version and help; and the debug info of each
# found by gdb through its debug link.
#
# Usage: deb_test.sh BUILD_DIR VERSION VELL_BRIDGE
source "$(dirname "$0")/testlib.sh"
build=$1 version=$2 built_bridge=$3

if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
  finish
fi
deb=$tmp/out/vell_${version}_amd64.deb
dbgsym=$tmp/out/vell-dbgsym_${version}_amd64.deb
bridge_deb=$tmp/out/vell-bridge_${version}_amd64.deb
bridge_dbgsym=$tmp/out/vell-bridge-dbgsym_${version}_amd64.deb
expect_eq "packages made" \
  "vell-bridge-dbgsym_${version}_amd64.deb vell-bridge_${version}_amd64.deb vell-dbgsym_${version}_amd64.deb vell_${version}_amd64.deb" \
  "$(cd "$tmp/out" && ls -- *.deb | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
[[ -f $deb && -f $dbgsym && -f $bridge_deb && -f $bridge_dbgsym ]] || finish

field() { dpkg-deb -f "$1" "$2"; }
for package in "$deb" "$bridge_deb"; do
  name=$(basename "$package" | sed 's/_.*//')
  expect_eq "$name: Version" "$version" "$(field "$package" Version)"
  expect_eq "$name: Architecture" amd64 "$(field "$package" Architecture)"
  expect_eq "$name: Priority" optional "$(field "$package" Priority)"
  [[ -n $(field "$package" Maintainer) ]] || fail "$name: no Maintainer"
  [[ $(field "$package" Description) == *$'\n'* ]] || fail "$name: no long Description"
  # The units are the user's to enable: no maintainer script touches them.
  expect_eq "$name: control files" "control md5sums" \
    "$(dpkg-deb --ctrl-tarfile "$package" | tar -t | sed 's|^\./||; /^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
done
expect_eq "vell: Package" vell "$(field "$deb" Package)"
expect_eq "vell: Section" utils "$(field "$deb" Section)"
# A static vell links no shared library, so dpkg-shlibdeps finds nothing to depend on.
expect_eq "vell: Depends" "" "$(field "$deb" Depends)"
expect_eq "vell-bridge: Package" vell-bridge "$(field "$bridge_deb" Package)"
expect_eq "vell-bridge: Section" net "$(field "$bridge_deb" Section)"
# The vell of the same build, and what dpkg-shlibdeps found: libnats, which
# vell-bridge links dynamically, among them.
bridge_depends=$(field "$bridge_deb" Depends | tr ',' '\n' | sed 's/^ *//')
grep -q -x -F "vell (= $version)" <<<"$bridge_depends" || fail "vell-bridge: Depends lacks vell (= $version): $bridge_depends"
grep -q -E '^libnats[0-9.]+ \(>= [0-9.]+\)$' <<<"$bridge_depends" || fail "vell-bridge: Depends lacks libnats: $bridge_depends"
for package in "$dbgsym" "$bridge_dbgsym"; do
  name=$(basename "$package" | sed 's/_.*//')
  expect_eq "$name: Depends" "${name%-dbgsym} (= $version)" "$(field "$package" Depends)"
done

# Every file, and only those, at its place; the plugin documents as a whole.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | LC_ALL=C sort; }
plugin=$(cd "$(dirname "$0")/../../plugin" && find qrd -type f | sed 's|^|/usr/share/vell/plugin/|')
expect_eq "files of vell" "$(LC_ALL=C sort <<EOF2
/usr/bin/vell
/usr/lib/systemd/user/vell-psyche@.service
/usr/share/bash-completion/completions/vell
/usr/share/doc/vell/changelog.gz
/usr/share/doc/vell/copyright
/usr/share/doc/vell/examples/psyche.env
/usr/share/lintian/overrides/vell
/usr/share/man/man1/vell.1.gz
/usr/share/zsh/vendor-completions/_vell
$plugin
EOF2
)" "$(files "$deb")"
expect_eq "files of vell-bridge" "$(LC_ALL=C sort <<EOF2
/usr/bin/vell-bridge
/usr/lib/systemd/user/vell-bridge.service
/usr/share/doc/vell-bridge/changelog.gz
/usr/share/doc/vell-bridge/copyright
/usr/share/doc/vell-bridge/examples/bridge.env
/usr/share/man/man1/vell-bridge.1.gz
EOF2
)" "$(files "$bridge_deb")"
expect_eq "files of vell-dbgsym" "/usr/lib/debug/usr/bin/vell.debug
/usr/share/doc/vell-dbgsym" "$(files "$dbgsym")"
expect_eq "files of vell-bridge-dbgsym" "/usr/lib/debug/usr/bin/vell-bridge.debug
/usr/share/doc/vell-bridge-dbgsym" "$(files "$bridge_dbgsym")"
expect_eq "mode of the example agent adapter" -rwxr-xr-x \
  "$(dpkg-deb -c "$deb" | awk '$6 ~ /agent-adapter.example.sh$/ { print $1 }')"

unpacked=$tmp/root
for package in "$deb" "$dbgsym" "$bridge_deb" "$bridge_dbgsym"; do
  dpkg -x "$package" "$unpacked"
done
# A debug package's documents are those of its program's package.
for name in vell vell-bridge; do
  expect_eq "$name-dbgsym's documents" "$name" "$(readlink "$unpacked/usr/share/doc/$name-dbgsym")"
done

# The changelogs name the version packaged, and the manual pages are those
# built here, compressed.
for name in vell vell-bridge; do
  expect_eq "version of /usr/share/doc/$name/changelog.gz" "$version" \
    "$(gzip -dc "$unpacked/usr/share/doc/$name/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
  gzip -dc "$unpacked/usr/share/man/man1/$name.1.gz" | cmp -s - "$build/man/$name.1" ||
    fail "/usr/share/man/man1/$name.1.gz is not $build/man/$name.1"
done

# lintian, as Debian's archive would run it, finds neither an error nor a
# warning in vell and vell-bridge (overrides with their reasons included).
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed: run scripts/bootstrap"
elif ! lintian --fail-on error,warning "$deb" "$bridge_deb" >"$tmp/lintian.out" 2>&1; then
  fail "lintian: $(grep -v 'running with root privileges' "$tmp/lintian.out")"
fi

# The systemd user units: each runs a program its package holds, and
# systemd-analyze verify finds nothing to say about them, with the programs
# and manual pages taken from the unpacked root. psyche-run's stop grace
# fits within the time its unit waits on a stop, and the stop signal goes
# to psyche-run alone, which ends its agent itself.
units=$unpacked/usr/lib/systemd/user
for unit in "$units/vell-bridge.service" "$units/vell-psyche@.service"; do
  program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  [[ $program == /usr/bin/* && -x $unpacked$program ]] ||
    fail "$(basename "$unit"): ExecStart runs '$program', which its package does not hold"
done
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$tmp/units" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  for unit in "$units"/*.service; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$unpacked/usr/bin/|" "$unit" >"$tmp/units/$(basename "$unit")"
  done
  for unit in "$tmp/units"/*.service; do
    said=$(cd "$tmp/units" && XDG_RUNTIME_DIR=$tmp/runtime MANPATH=$unpacked/usr/share/man \
      systemd-analyze --user verify "$unit" 2>&1) || fail "systemd-analyze verify $(basename "$unit") exited $?: $said"
    expect_eq "what systemd-analyze verify says of $(basename "$unit")" "" "$said"
  done
else
  echo "note: no systemd-analyze on this machine, so the units are not verified by it"
fi
psyche_unit=$units/vell-psyche@.service
expect_eq "KillMode of vell-psyche@.service" mixed "$(sed -n 's/^KillMode=//p' "$psyche_unit")"
# The option's description may begin on the line after it.
grace=$("$unpacked/usr/bin/vell" live psyche-run --help | grep -A1 -e '^ *--stop-grace' | tr -d '\n' |
  sed -n 's/.*(default \([0-9]*\)).*/\1/p')
timeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$psyche_unit")
if ! [[ -n $grace && -n $timeout ]] || ((timeout <= grace)); then
  fail "vell-psyche@.service waits TimeoutStopSec=[$timeout] seconds on a stop, not more than psyche-run's grace of [$grace]"
fi

# The packaged programs, run from the unpacked root with a state root of
# their own.
vell=$unpacked/usr/bin/vell
bridge=$unpacked/usr/bin/vell-bridge
export QRD_HOME=$tmp/state
expect_eq "vell --version" "vell $version" "$("$vell" --version)"
"$vell" setup X 2>"$tmp/setup.err" || fail "vell setup X exited $?"
expect_eq "vell setup X" READY:X "$(cat "$tmp/setup.err")"
echo hi | "$vell" deliver X S 2>"$tmp/deliver.err" || fail "vell deliver X S exited $?"
expect_eq "vell deliver X S" "SENT:X (queued for the next poll; 1 pending)" "$(cat "$tmp/deliver.err")"
expect_eq "vell poll X --once" "hi
__REPLY_TO__:S" "$(timeout 10 "$vell" poll X --once 2>/dev/null)"
expect_eq "vell-bridge --version" "vell-bridge $version" "$("$bridge" --version 2>&1)"
help=$("$bridge" --help 2>&1) || fail "vell-bridge --help exited $?"
expect_eq "vell-bridge --help" "$("$built_bridge" --help 2>&1)" "$help"
# TODO(--check): run the packaged bridge's --check against a throw-away
# nats-server here, once vell-bridge has the option.

# What the packages install is stripped, and gdb finds the debug info that
# the debug link names: for the unpacked root, at the debug directory's
# mirror of the binary's path, as /usr/lib/debug/usr/bin/vell.debug is for
# /usr/bin/vell.
for name in vell vell-bridge; do
  program=$unpacked/usr/bin/$name
  if readelf -S -W "$program" | grep -q -E ' \.(symtab|debug_info) '; then
    fail "the packaged $name is not stripped: $(readelf -S -W "$program" | grep -o -E ' \.(symtab|debug_[a-z]+) ' | tr -d '\n')"
  fi
  mkdir -p "$tmp/debug$unpacked/usr/bin"
  ln -s "$unpacked/usr/lib/debug/usr/bin/$name.debug" "$tmp/debug$unpacked/usr/bin/$name.debug"
  where=$(gdb -nx -batch -iex "set debug-file-directory $tmp/debug" -ex 'info line main' "$program" 2>&1)
  source=src/main.cpp
  [[ $name == vell-bridge ]] && source=src/bridge/main.cpp
  [[ $where == *"$source"* ]] || fail "gdb does not find $name's debug info: $where"
done
finish
