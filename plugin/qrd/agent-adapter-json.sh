#!/bin/sh
# An agent command for `vell live psyche-run SELF --agent PATH`, for a host
# whose headless mode reads the prompt on standard input and prints one JSON
# object holding the response and the conversation id, such as
#
#   {"type":"result","result":"...","session_id":"abc-123","is_error":false}
#
# The wrapper runs this once per input, in the state root, with the input on
# standard input (plugin/qrd/README.md has the whole contract). This script
# passes the input to the host and prints the response field's string on
# standard output byte for byte, JSON escapes decoded and nothing added: no
# final newline unless the response holds one (the wrapper only looks for
# marker pairs in it). The conversation id goes to $PSYCHE_SESSION_FILE,
# replaced whole, so that the next input resumes it.
#
# It fails (exit 1, one line on standard error, nothing on standard output)
# when the host exits non-zero, when its output is not exactly one JSON
# object, when the response field is missing or not a string, and when the
# error flag is true; the wrapper then hands the input again later. A missing
# conversation id only gets a warning: the input was handled.
#
# Needs jq. Every setting below can be given in the environment instead;
# their names must not start with PSYCHE_, which the wrapper keeps to itself.
#
# shellcheck disable=SC2016 # the $names in single quotes are jq's own

# The host program (one word, found on PATH or a path), and the options that
# make it headless and print JSON: split at white space, never globbed.
: "${ADAPTER_HOST:=your-agent-host}"
: "${ADAPTER_HOST_OPTIONS:=--headless --output-format json --tools read,write,edit}"
# Followed by $PSYCHE_PROMPT_FILE, always.
: "${ADAPTER_PROMPT_OPTION:=--system-prompt-file}"
# Followed by $PSYCHE_RESUME, only when it is set (never on a run's first input).
: "${ADAPTER_RESUME_OPTION:=--resume}"
# Top-level fields of the host's JSON object.
: "${ADAPTER_RESPONSE_FIELD:=result}"
: "${ADAPTER_ID_FIELD:=session_id}"
# Without a colon: set to the empty string, it turns the error check off.
: "${ADAPTER_ERROR_FIELD=is_error}"

me=agent-adapter-json
fail() {
  printf '%s: %s\n' "$me" "$1" >&2
  exit 1
}

command -v jq >/dev/null 2>&1 || fail "jq is not installed: it is needed to read the host's JSON"
command -v "$ADAPTER_HOST" >/dev/null 2>&1 || fail "host '$ADAPTER_HOST' not found (set ADAPTER_HOST)"
[ -n "$PSYCHE_PROMPT_FILE" ] || fail "PSYCHE_PROMPT_FILE is not set: run this from vell live psyche-run"

id_tmp=
trap '[ -z "$id_tmp" ] || rm -f "$id_tmp"' EXIT
# The EXIT trap does not run when a signal ends the shell: turn each into an exit.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The host's output is held in memory rather than in a temporary file: the
# wrapper's time limit kills this script outright (SIGKILL), most likely while
# it waits for the host, and no trap would remove such a file. A variable
# loses trailing newlines and NUL bytes, which JSON text has no use for.
set -f
# shellcheck disable=SC2086 # the options are split on purpose
if [ -n "$PSYCHE_RESUME" ]; then
  out=$("$ADAPTER_HOST" $ADAPTER_HOST_OPTIONS "$ADAPTER_PROMPT_OPTION" "$PSYCHE_PROMPT_FILE" \
    "$ADAPTER_RESUME_OPTION" "$PSYCHE_RESUME")
else
  out=$("$ADAPTER_HOST" $ADAPTER_HOST_OPTIONS "$ADAPTER_PROMPT_OPTION" "$PSYCHE_PROMPT_FILE")
fi
status=$?
set +f
[ "$status" -eq 0 ] || fail "host '$ADAPTER_HOST' exited with status $status; its output is not used"

field() {
  printf '%s\n' "$out" | jq "$@"
}

# Every check before anything is printed, so that a failure prints no part of a response.
verdict=$(field -r -s --arg r "$ADAPTER_RESPONSE_FIELD" --arg e "$ADAPTER_ERROR_FIELD" '
  if length == 0 then "printed nothing"
  elif length != 1 then "printed \(length) JSON values, not one object"
  elif (.[0] | type) != "object" then "printed a JSON \(.[0] | type), not an object"
  else .[0] |
    if $e != "" and .[$e] == true then
      "reported an error (\($e) is true)"
        + (.[$r] | if type == "string" and . != "" then ": " + (split("\n")[0] | .[:200]) else "" end)
    elif has($r) | not then "printed no \($r) field"
    elif (.[$r] | type) != "string" then "printed \($r) as a JSON \(.[$r] | type), not a string"
    else "ok" end
  end' 2>&1) || fail "host '$ADAPTER_HOST' did not print JSON: $(printf '%s\n' "$verdict" | head -n 1)"
[ "$verdict" = ok ] || fail "host '$ADAPTER_HOST' $verdict"

# The id file holds one line, so an id must be a non-empty string without a line break.
id=$(field -r --arg i "$ADAPTER_ID_FIELD" '.[$i] | select(type == "string" and . != "" and (test("[\n\r]") | not))')
if [ -z "$id" ]; then
  printf '%s: warning: host %s printed no usable %s; the conversation id is not saved\n' \
    "$me" "'$ADAPTER_HOST'" "$ADAPTER_ID_FIELD" >&2
elif [ -n "$PSYCHE_SESSION_FILE" ]; then
  # In the same directory, so that the rename replaces the file whole.
  if id_tmp=$(mktemp "$PSYCHE_SESSION_FILE.XXXXXX" 2>/dev/null) && printf '%s\n' "$id" >"$id_tmp" &&
    mv -f "$id_tmp" "$PSYCHE_SESSION_FILE" 2>/dev/null; then
    id_tmp=
  else
    # The input was handled all the same: failing would have the host handle it twice.
    printf '%s: warning: cannot write the conversation id to %s\n' "$me" "$PSYCHE_SESSION_FILE" >&2
  fi
fi

field -j --arg r "$ADAPTER_RESPONSE_FIELD" '.[$r]' || fail "cannot print the response"
