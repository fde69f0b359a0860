#!/bin/sh
# An example agent command for `vell live psyche-run SELF --agent PATH`.
#
# The wrapper runs this once per input, in the state root, with the input on
# standard input; whatever it prints is searched for [REPLY] and [NOTIFY]
# pairs; exit 0 means the input was handled (plugin/qrd/README.md has the
# whole contract). Replace `your-agent-host` and its options with the
# headless mode of your coding-assistant host; it needs a way to
#   - take a system prompt from a file            ($PSYCHE_PROMPT_FILE),
#   - resume a conversation by its id             ($PSYCHE_RESUME, empty at first),
#   - say which conversation it ran               (written to $PSYCHE_SESSION_FILE),
#   - limit the agent to reading and writing files.
exec your-agent-host --headless --system-prompt-file "$PSYCHE_PROMPT_FILE" \
  ${PSYCHE_RESUME:+--resume "$PSYCHE_RESUME"} --tools read,write,edit --session-id-file "$PSYCHE_SESSION_FILE"
