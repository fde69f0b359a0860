#!/usr/bin/env bash
# The shell completions, run for real: the bash function driven through
# COMP_WORDS and COMP_CWORD, the zsh file parsed and its perch lookup run.
#
# Usage: completion_test.sh bash|help|zsh VELL COMPLETIONS_DIR
#   bash  candidates for commands, flags, --note values and perch ids
#   help  every command and flag in 'vell ... --help' is completed, and
#         every command and flag completed is in the help
#   zsh   the zsh file parses, finds the perch ids bash finds, and offers
#         for each command the flags of its help
source "$(dirname "$0")/testlib.sh"
mode=$1 vell=$2 completions=$3

# A state root: two perches, a worker and its own worker, and entries that are
# not perches (hidden, a leading '-', a file, a name over 64 bytes).
root=$tmp/root
long=$(printf 'x%.0s' {1..65})
mkdir -p "$root"/vellery/{alice,bob,.hidden,-dash,"$long"}/inbox \
  "$root"/vellery/alice/nested/alice-w1/nested/alice-w1-w2
touch "$root"/vellery/afile
ids='alice alice-w1 alice-w1-w2 bob'

# complete [VAR=VALUE...] -- WORD... : the bash candidates, sorted, for the
# command line WORD... whose last word is the one being completed, in a fresh
# bash with the environment given (QRD_HOME is the state root unless given).
complete_bash() {
  local -a env=()
  while [[ $1 != -- ]]; do
    env+=("$1")
    shift
  done
  shift
  env -i PATH="$PATH" HOME="$tmp/nohome" QRD_HOME="$root" "${env[@]}" bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vell
    printf "%s\n" "${COMPREPLY[@]}"' - "$completions/vell.bash" "$@" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

case_bash() {
  local commands='archive cleanup-session deliver doctor history hook-subagent-start inbox list live log poll reboot reply send session-resume setup status stop top'
  # Each row: the expected candidates | the words of the command line.
  local row expected words
  while IFS='|' read -r expected words; do
    [[ -n $words ]] || continue
    eval "local -a line=($words)"
    expect_eq "vell ${line[*]:1}<TAB>" "$(sorted "$expected")" "$(complete_bash -- "${line[@]}")"
  done <<EOF
$commands                                       | vell ''
send session-resume setup status stop           | vell s
--help --version -h                             | vell -
--all --help --json --verbose -h                | vell list -
--deferred                                      | vell send --d
$ids                                            | vell poll ''
alice alice-w1 alice-w1-w2                      | vell deliver al
$ids                                            | vell send alice ''
--deferred --help --json -h                     | vell send alice bob ''
$ids                                            | vell send --deferred ''
--help -h                                       | vell setup alice ''
commune dead-letter echo-commune psyche-download psyche-run schedule-pulse signoff status | vell live ''
$ids drop list retry                            | vell live dead-letter ''
$ids false true                                 | vell live signoff ''
clear compact orphan-teardown                   | vell live echo-commune --note ''
orphan-teardown                                 | vell live echo-commune --note = o
                                                | vell live psyche-run --agent ''
$ids                                            | vell live psyche-run --period 5 ''
$ids                                            | vell live schedule-pulse --in 15m ''
                                                | vell no-such-command ''
EOF

  # Where the perch ids come from: QRD_HOME, else HOME/.qrd, else nowhere,
  # quietly, whatever the user's glob options.
  mkdir -p "$tmp/home/.qrd/vellery/carol"
  expect_eq "ids with HOME and no QRD_HOME" carol "$(complete_bash QRD_HOME= HOME="$tmp/home" -- vell poll '')"
  expect_eq "ids of a missing state root" "" "$(complete_bash QRD_HOME="$tmp/none" -- vell poll '')"
  local err
  err=$(env -i PATH="$PATH" QRD_HOME="$tmp/none" bash --norc -c '
    shopt -s failglob nullglob; source "$1"
    COMP_WORDS=(vell poll ""); COMP_CWORD=2; _vell; echo "status $?"; shopt -p failglob nullglob' - \
    "$completions/vell.bash" 2>&1)
  expect_eq "a missing state root under failglob: status, and the options left as they were" \
    "status 0
shopt -s failglob
shopt -s nullglob" "$err"
}

case_help() {
  local help
  help=$("$vell" --help)
  expect_eq "commands: 'vell --help' against the completion" \
    "$(sorted "$(help_commands "$help")")" "$(complete_bash -- vell '')"
  expect_eq "flags of vell: 'vell --help' against the completion" \
    "$(sorted "$(help_flags "$help")")" "$(complete_bash -- vell -)"
  local command sub
  for command in $(help_commands "$help"); do
    help=$("$vell" "$command" --help)
    expect_eq "flags of 'vell $command': its help against the completion" \
      "$(sorted "$(help_flags "$help")")" "$(complete_bash -- vell "$command" -)"
    if [[ $(help_commands "$help") ]]; then
      expect_eq "subcommands of 'vell $command': its help against the completion" \
        "$(sorted "$(help_commands "$help")")" "$(complete_bash -- vell "$command" '')"
    fi
    for sub in $(help_commands "$help"); do
      expect_eq "flags of 'vell $command $sub': its help against the completion" \
        "$(sorted "$(help_flags "$("$vell" "$command" "$sub" --help)")")" \
        "$(complete_bash -- vell "$command" "$sub" -)"
    done
  done
}

# The text of the case branch that handles COMMAND in the zsh function
# FUNCTION (_vell for vell's commands, _vell_live for live's), up to its ';;'.
zsh_branch() {
  awk -v name="$1" -v scope="$2" '
    $0 == scope "() {" { inside = 1; next }
    inside && /^}/ { exit }
    inside && !on && /^ *\(.*\)$/ {
      gsub(/[() ]/, ""); n = split($0, names, "|")
      for (i = 1; i <= n; i++) if (names[i] == name) on = 1
      next
    }
    on && /;;/ { exit }
    on { print }' "$completions/_vell"
}

case_zsh() {
  local out
  if ! out=$(zsh -n "$completions/_vell" 2>&1); then
    fail "zsh -n rejects _vell: $out"
  fi
  # _arguments exists only inside completion: a stand-in lets the file load.
  expect_eq "zsh: perch ids of the state root" "$(sorted "$ids")" \
    "$(sorted "$(QRD_HOME=$root zsh -f -c '_arguments() { return 1 }; source "$1"; _vell_perch_ids; print -r -- $reply' - \
      "$completions/_vell")")"
  expect_eq "zsh: perch ids with HOME and no QRD_HOME" "" \
    "$(QRD_HOME= HOME=$tmp/nohome zsh -f -c '_arguments() { return 1 }; source "$1"; _vell_perch_ids; print -r -- $reply' - \
      "$completions/_vell")"
  # Each command's branch offers the long flags of its help (--help comes
  # from the array that every _arguments call is given first).
  local help command sub
  help=$("$vell" --help)
  for command in $(help_commands "$help"); do
    local -a paths=("$command")
    for sub in $(help_commands "$("$vell" "$command" --help)"); do
      paths+=("$command $sub")
    done
    local path branch
    for path in "${paths[@]}"; do
      local function=_vell
      [[ $path == live\ * ]] && function=_vell_live
      branch=$(zsh_branch "${path##* }" "$function")
      if [[ -z $branch ]]; then
        fail "zsh: no branch for 'vell $path'"
        continue
      fi
      # shellcheck disable=SC2086 # path splits into the command's words
      expect_eq "zsh: long flags of 'vell $path': its help against _vell" \
        "$(sorted "$(help_flags "$("$vell" $path --help)" | grep -v -x -e --help -e -h)")" \
        "$(sorted "$(grep -o -E -e "--[a-z][a-z-]*" <<<"$branch")")"
    done
  done
}

"case_$mode"
finish
