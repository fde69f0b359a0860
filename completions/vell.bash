# bash completion for vell: commands, the subcommands of 'vell live', every
# flag, the values of --note, and perch ids from the state root.
# Plain bash (compgen): it needs nothing from the bash-completion package.
# Perch ids are read from the directories of the state root, never by
# running vell, and a missing state root simply offers none.

# Perch ids, flat and nested workers at any depth, in the array _vell_ids.
_vell_perch_ids() {
  _vell_ids=()
  local root
  if [[ -n ${QRD_HOME-} ]]; then
    root=$QRD_HOME
  elif [[ -n ${HOME-} ]]; then
    root=$HOME/.qrd
  elif [[ -n ${USERPROFILE-} ]]; then
    root=$USERPROFILE/.qrd
  else
    return 0
  fi
  local -a dirs=("$root/vellery") next
  local dir path name
  while ((${#dirs[@]})); do
    next=()
    for dir in "${dirs[@]}"; do
      # compgen -G, not a bare glob: the user's nullglob and failglob stay out.
      while IFS= read -r path; do
        name=${path%/}
        name=${name##*/}
        # What vell takes for an id; anything else there is not a perch.
        [[ $name =~ ^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$ ]] || continue
        _vell_ids+=("$name")
        next+=("$dir/$name/nested")
      done < <(compgen -G "$dir/*/" 2>/dev/null)
    done
    dirs=("${next[@]}")
  done
}

# The flags of a command ("live SUB" for live's), in _vell_flags, and how many
# perch ids it takes as operands, in _vell_operands.
_vell_command() {
  case $1 in
    setup | poll | stop | reboot | 'live '*) _vell_operands=1 ;;
    deliver | send | reply) _vell_operands=2 ;;
    *) _vell_operands=0 ;;
  esac
  case $1 in
    setup | reboot | cleanup-session | hook-subagent-start | live) _vell_flags='' ;;
    list) _vell_flags='--verbose --all --json' ;;
    stop) _vell_flags='--all' ;;
    deliver | reply | session-resume) _vell_flags='--json' ;;
    send) _vell_flags='--deferred --json' ;;
    poll) _vell_flags='--setup --once' ;;
    doctor) _vell_flags='--fix --json' ;;
    'live commune') _vell_flags='--json' ;;
    'live signoff') _vell_flags='--json' _vell_operands=2 ;;
    'live psyche-download') _vell_flags='--project' ;;
    'live echo-commune') _vell_flags='--note --json' ;;
    'live psyche-run') _vell_flags='--period --agent --agent-timeout --self-grace --stop-grace --log' ;;
    'live status') _vell_flags='--json' ;;
    log) _vell_flags='--follow --since --perch --message --event --json' ;;
    status) _vell_flags='--wait --timeout --json' _vell_operands=0 ;;
    inbox) _vell_flags='--peek --json' _vell_operands=1 ;;
    history) _vell_flags='--grep --since --json' _vell_operands=1 ;;
    archive) _vell_flags='--days --json' ;;
    top) _vell_flags='--once --all --stale' ;;
    'live dead-letter') _vell_flags='--json' ;;
    'live schedule-pulse') _vell_flags='--in --at --json' ;;
    *) return 1 ;;
  esac
  _vell_flags="-h --help $_vell_flags"
}

_vell() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local valued='--note --period --agent --agent-timeout --self-grace --stop-grace --log --in --at --since --perch --message --event --wait --timeout --peek --grep --days --stale'
  # '--note=VALUE' comes as three words when '=' breaks words.
  if [[ $prev == = && COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == = ]]; then
    cur=''
  fi
  case $prev in
    --note)
      mapfile -t COMPREPLY < <(compgen -W 'clear compact orphan-teardown' -- "$cur")
      return 0
      ;;
    --period | --agent | --agent-timeout | --self-grace | --stop-grace | --in | --at | --since | --message | --timeout | --peek | --grep | --days | --stale) return 0 ;;
    --perch)
      _vell_perch_ids
      mapfile -t COMPREPLY < <(compgen -W "${_vell_ids[*]}" -- "$cur")
      return 0
      ;;
    --event)
      mapfile -t COMPREPLY < <(compgen -W 'filed handed_out moved kept_aside dead_lettered refused queued_remote published received_remote undeliverable bounced perch_setup listener_started listener_ended stopped rebooted swept removed psyche_started psyche_ended input_handled input_failed pulse_fired pulse_scheduled scheduled_pulse_fired context_saved signoff agent_unwell agent_recovered' -- "$cur")
      return 0
      ;;
    --wait)
      mapfile -t COMPREPLY < <(compgen -W 'read' -- "$cur")
      return 0
      ;;
    --log)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
  esac

  local command='' live='' word i operands=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      # The value of a flag that takes one is not an operand.
      if [[ " $valued " == *" $word "* ]]; then
        ((i++))
        [[ ${COMP_WORDS[i]-} == = ]] && ((i++))
      fi
    elif [[ $word == = ]]; then
      ((i++))
    elif [[ -z $command ]]; then
      command=$word
    elif [[ $command == live && -z $live ]]; then
      live=$word
    else
      ((operands++))
    fi
  done

  local candidates
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      candidates='-h --help --version'
    else
      candidates='setup list stop reboot deliver send poll reply session-resume cleanup-session
        hook-subagent-start doctor live log status inbox history archive top'
    fi
  elif [[ $command == live && -z $live && $cur != -* ]]; then
    candidates='commune signoff psyche-download echo-commune psyche-run schedule-pulse status dead-letter'
  else
    _vell_command "$command${live:+ $live}" || return 0
    if [[ $cur != -* ]] && ((operands < _vell_operands)); then
      _vell_perch_ids
      candidates=${_vell_ids[*]}
      if [[ $live == signoff ]]; then
        candidates+=' true false'
      elif [[ $live == dead-letter ]]; then
        candidates+=' list retry drop'
      fi
    elif [[ $command == archive && $cur != -* ]] && ((operands < 1)); then
      candidates='on off'
    else
      candidates=$_vell_flags
    fi
  fi
  mapfile -t COMPREPLY < <(compgen -W "$candidates" -- "$cur")
}

complete -F _vell vell
