#!/usr/bin/env bash
# bench/run.sh - vell's benchmarks, timed by the same harness as the shared anchor figures.
#
#   bash bench/run.sh          measure; prints the anchors' lines, then "BENCH <figure> ..." and
#                              "GOAL <figure> <goal> met|missed ..." lines
#
# Runs the shared anchors.sh (floors and peers) with KEEP_WORKDIR=1, then times vell with the
# kept `abench` in a fresh temporary QRD_HOME, and messages between two nodes (two state roots,
# two vell-bridges, one nats-server it starts). Installs nothing. Exits 0 when every measurement
# completed (goals missed or not), 1 when a measurement failed, 2 when a tool is missing (a missing
# nats-server or vell-bridge fails only the two figures between nodes; the rest is measured first).
#
# Environment knobs:
#   BENCH_ANCHORS   path of anchors.sh   (default: <repo>/../shared/bench/anchors.sh)
#   VELL_BIN        vell binary to time  (default: <repo>/build/bin/vell; copied to the temp dir first)
#   VELL_BRIDGE_BIN vell-bridge binary   (default: <repo>/build/bin/vell-bridge; copied likewise)
#   NATS_SERVER     nats-server binary   (default: nats-server on PATH, else /usr/sbin/nats-server)
#   BENCH_DEADLINE_S abort the whole run after this many seconds (default 900)
#   ANCHORS_LIMIT_S  bound on the anchors.sh step (default 240; anchors.sh has its own deadline too)
#   PREP_LIMIT_S     bound on building one fixture (default 300)
#   DELIVER_WARMUP DELIVER_RUNS WAKE_WARMUP WAKE_ROUNDS WAKE_GAP_US TPUT_SENDERS TPUT_TOTAL
#   BODY_BYTES IDLE_S STEP_LIMIT_S PENDING_RUNS PSYCHE_WARMUP PSYCHE_ROUNDS PSYCHE_GAP_US
#   FILING_RUNS BACKLOG_BODY_BYTES CROWD_SIZES CROWD_ROUNDS HOOK_RUNS WALK_WARMUP WALK_RUNS
#   NODES_READY_S BRIDGE_WAIT_S STRACE_RUNS JOURNAL_FILES JOURNAL_RECENT LOG_RUNS TOP_RUNS
#   BENCH_KEEP=1     keep the temp dir and the anchors' work dir
set -euo pipefail
export LC_ALL=C

: "${DELIVER_WARMUP:=20}" "${DELIVER_RUNS:=300}"
: "${WAKE_WARMUP:=10}"    "${WAKE_ROUNDS:=250}"  "${WAKE_GAP_US:=2000}"
: "${TPUT_SENDERS:=8}"    "${TPUT_TOTAL:=2000}"
: "${BODY_BYTES:=100}"    "${IDLE_S:=10}"        "${STEP_LIMIT_S:=90}"
: "${PSYCHE_WARMUP:=10}"  "${PSYCHE_ROUNDS:=250}" "${PSYCHE_GAP_US:=2000}"
: "${FILING_RUNS:=300}"    "${BACKLOG_BODY_BYTES:=1024}"
: "${CROWD_SIZES:=1 200 1000}" "${CROWD_ROUNDS:=250}"
: "${HOOK_RUNS:=100}"      "${WALK_WARMUP:=2}"    "${WALK_RUNS:=15}"
: "${NODES_READY_S:=30}"   "${BRIDGE_WAIT_S:=60}"   "${STRACE_RUNS:=10}"
: "${JOURNAL_FILES:=8}"    "${JOURNAL_RECENT:=1000}" "${LOG_RUNS:=30}"
: "${TOP_RUNS:=10}"
: "${BENCH_DEADLINE_S:=900}"    "${BENCH_KEEP:=0}"    "${PREP_LIMIT_S:=300}"

T_START=$EPOCHREALTIME
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(git -C "$HERE" rev-parse --show-toplevel 2>/dev/null || (cd "$HERE/.." && pwd))
ANCHORS=${BENCH_ANCHORS:-$ROOT/../shared/bench/anchors.sh}
VELL_SRC=${VELL_BIN:-$ROOT/build/bin/vell}
BRIDGE_SRC=${VELL_BRIDGE_BIN:-$ROOT/build/bin/vell-bridge}

# ---------------------------------------------------------------- tool check
missing=()
for t in g++ redis-server redis-cli hyperfine inotifywait timeout awk sort mktemp find; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
if ((${#missing[@]})); then
  echo "run.sh: missing tools: ${missing[*]}" >&2
  echo "run.sh: on Debian: apt-get install -y g++ redis-server redis-tools inotify-tools hyperfine" >&2
  exit 2
fi
[[ -r $ANCHORS ]] || { echo "run.sh: anchors.sh not found at $ANCHORS (set BENCH_ANCHORS)" >&2; exit 2; }
[[ -x $VELL_SRC ]] || { echo "run.sh: no vell binary at $VELL_SRC (cmake --preset default && cmake --build --preset default, or set VELL_BIN)" >&2; exit 2; }
# The two figures between nodes need a NATS server and the bridge; without them only those two fail
# (and the run exits 2 at the end).
NATS_BIN=${NATS_SERVER:-$(command -v nats-server 2>/dev/null || true)}
[[ -z $NATS_BIN && -x /usr/sbin/nats-server ]] && NATS_BIN=/usr/sbin/nats-server
NODE_MISSING=""
[[ -n $NATS_BIN && -x $NATS_BIN ]] || NODE_MISSING+=" nats-server"
[[ -x $BRIDGE_SRC ]] || NODE_MISSING+=" vell-bridge"
NODE_MISSING=${NODE_MISSING# }
if [[ -n $NODE_MISSING ]]; then
  echo "run.sh: missing for the figures between two nodes (wake.bridge.send, tput.bridge): $NODE_MISSING; they will read FAILED and the run exits 2" >&2
  [[ $NODE_MISSING == *nats-server* ]] && echo "run.sh: on Debian: apt-get install -y nats-server (or set NATS_SERVER)" >&2
  [[ $NODE_MISSING == *vell-bridge* ]] && echo "run.sh: no vell-bridge at $BRIDGE_SRC (cmake --build build --target vell-bridge, or set VELL_BRIDGE_BIN)" >&2
fi

# ---------------------------------------------------------------- temp dir, cleanup, deadline
T=$(mktemp -d /tmp/vell-bench.XXXXXX)
AW="" CUR="" TAILP="" POLL_PID="" HOLDER="" WATCHDOG="" SENDERS=() FAILED=0 BUSY=0
NATS_PID="" BRIDGES=() STOP_RCS="" TOP_SOCK=""
kept_workdir() { [[ -r $T/anchors.err ]] && awk '/workdir kept:/{print $NF}' "$T/anchors.err" | tail -1; }
# stop_crowds : the listeners of a crowd step whose crowd_wake was killed too hard to stop them itself
# (they also get SIGTERM when it dies: their parent-death signal). Only pids crowd_wake wrote down that
# still run this run's own copy of vell are signalled.
stop_crowds() {
  local f p
  [[ -d $T ]] || return 0
  for f in "$T"/crowd*/pids; do
    [[ -r $f ]] || continue
    while read -r p; do
      [[ $p =~ ^[0-9]+$ && $(readlink "/proc/$p/exe" 2>/dev/null) == "$T/bin/vell" ]] && kill -TERM "$p" 2>/dev/null
    done <"$f"
  done
}
# stop_pids SIGNAL SECONDS PID... : the signal, up to SECONDS for them to go, then SIGKILL for what is
# left; reaps them all and sets STOP_RCS to their exit statuses (a bridge finishes the message in hand
# first; nats-server exits 0 on SIGINT, 1 on SIGTERM)
stop_pids() {
  local sig=$1 lim=$2 p i alive rc; shift 2
  STOP_RCS=""
  for p in "$@"; do kill -"$sig" "$p" 2>/dev/null || true; done
  for ((i = 0; i < lim * 20; i++)); do
    alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.05
  done
  for p in "$@"; do
    kill -KILL "$p" 2>/dev/null || true
    rc=0; wait "$p" 2>/dev/null || rc=$?
    STOP_RCS+=" $rc"
  done
  STOP_RCS=${STOP_RCS# }
}
cleanup() {
  set +e
  local p
  for p in "${SENDERS[@]}" $CUR $POLL_PID $TAILP $HOLDER; do kill -TERM "$p" 2>/dev/null; done
  for p in "${SENDERS[@]}" $CUR $POLL_PID $TAILP $HOLDER; do wait "$p" 2>/dev/null; done
  ((${#BRIDGES[@]})) && stop_pids TERM 5 "${BRIDGES[@]}"
  [[ -n $NATS_PID ]] && stop_pids INT 5 "$NATS_PID"
  stop_crowds
  [[ -n $TOP_SOCK ]] && tmux -L "$TOP_SOCK" kill-server 2>/dev/null
  [[ -n $AW ]] || AW=$(kept_workdir)
  if [[ -n $WATCHDOG ]]; then kill -TERM "$WATCHDOG" 2>/dev/null; wait "$WATCHDOG" 2>/dev/null; fi
  if [[ $BENCH_KEEP == 1 ]]; then
    echo "INFO   kept: $T ${AW:+and $AW}" >&2
  else
    rm -rf "$T"
    [[ -n $AW && -d $AW && $AW == /tmp/anchors.* ]] && rm -rf "$AW"
  fi
}
trap cleanup EXIT
trap 'echo "run.sh: aborted (signal or deadline of ${BENCH_DEADLINE_S}s)" >&2; exit 143' TERM INT
( trap 'kill -TERM $sp 2>/dev/null; exit 0' TERM
  sleep "$BENCH_DEADLINE_S" & sp=$!
  wait "$sp" && kill -TERM $$ ) &
WATCHDOG=$!

# ---------------------------------------------------------------- gauges (same definition as anchors.sh)
snap() {  # sets SNAP_TOT SNAP_IDLE SNAP_PSI_US SNAP_T_US
  local _c u n s i w q sq st _r t=""
  read -r _c u n s i w q sq st _r </proc/stat
  SNAP_TOT=$((u + n + s + i + w + q + sq + st)) SNAP_IDLE=$((i + w))
  [[ -r /proc/pressure/cpu ]] && read -r _c _r _r _r t </proc/pressure/cpu
  SNAP_PSI_US=${t#total=} SNAP_T_US=${EPOCHREALTIME/./}
}
gauge_start() { snap; G_TOT=$SNAP_TOT G_IDLE=$SNAP_IDLE G_PSI=$SNAP_PSI_US G_T=$SNAP_T_US; }
gauge_end() {  # sets GAUGE="idle_pct=.. psi_pct=.."
  snap
  local dt=$((SNAP_TOT - G_TOT)) el=$((SNAP_T_US - G_T)) ip pp="na"
  ip=$(( dt > 0 ? 100 * (SNAP_IDLE - G_IDLE) / dt : 0 ))
  [[ -n $G_PSI && -n $SNAP_PSI_US && $el -gt 0 ]] && pp=$(( 100 * (SNAP_PSI_US - G_PSI) / el ))
  GAUGE="idle_pct=$ip psi_pct=$pp"
}
# busy_check : count the step just gauged as noisy when idle_pct < 40 or psi_pct > 20. On a quiet
# 2-core machine the spawn steps show idle_pct ~50 (one core busy) and psi_pct < 5, the wake steps
# idle_pct 60-80 and psi_pct up to ~15 (three processes take turns). Not used for the throughput
# steps, which load both cores on purpose.
busy_check() {
  local ip=${GAUGE#idle_pct=} pp=${GAUGE#*psi_pct=}; ip=${ip%% *}
  if ((ip < 40)) || { [[ $pp != na ]] && ((pp > 20)); }; then BUSY=$((BUSY + 1)); fi
}
step() {  # step OUTFILE CMD... : bounded, in the background so a TERM is handled at once
  local out=$1 rc=0; shift
  gauge_start
  timeout "$STEP_LIMIT_S" "$@" >"$out" 2>"$out.err" &
  CUR=$!
  wait "$CUR" || rc=$?
  CUR=""
  gauge_end; busy_check
  grep -Ev '^(SENT|READY):' "$out.err" >&2 || true   # vell's SENT: and READY: markers are not shown
  return "$rc"
}
# prep OUTFILE CMD... : building a fixture: bounded and interruptible like a step, not gauged
prep() {
  local out=$1 rc=0; shift
  timeout "$PREP_LIMIT_S" "$@" >"$out" 2>"$out.err" &
  CUR=$!
  wait "$CUR" || rc=$?
  CUR=""
  ((rc == 0)) || { echo "run.sh: fixture step failed (rc=$rc): $*" >&2; cat "$out.err" >&2; }
  return "$rc"
}
# drop PATH... : a fixture no longer needed (kept with BENCH_KEEP=1)
drop() { [[ $BENCH_KEEP == 1 ]] || rm -rf "$@"; }
emit() { printf 'BENCH  %-26s %s\n' "$1" "$2"; }
info() { printf 'INFO   %s\n' "$*"; }
fail() { emit "$1" "FAILED $2"; FAILED=1; }
# goal FIGURE "TEXT" VALUE OP LIMIT : OP is le, lt or ge; "na" on either side -> unknown (a failure)
goal() {
  local verdict
  if [[ $3 == na || $5 == na || -z $3 || -z $5 ]]; then verdict=unknown; FAILED=1
  else verdict=$(awk -v v="$3" -v op="$4" -v l="$5" 'BEGIN{
      ok = (op == "le") ? (v + 0 <= l + 0) : (op == "lt") ? (v + 0 < l + 0) : (v + 0 >= l + 0)
      print ok ? "met" : "missed" }'); fi
  printf 'GOAL   %-26s %-42s %-7s value=%s limit=%s\n' "$1" "$2" "$verdict" "$3" "$5"
}
lt() { awk -v a="$1" -v b="$2" 'BEGIN{exit !(a + 0 < b + 0)}'; }
# kv LINE KEY : value of KEY=... in LINE
kv() { local s=" $1 "; s=${s#* "$2"=}; [[ $s == " $1 " ]] && { echo na; return; }; echo "${s%% *}"; }
ratio() { [[ $1 == na || $2 == na || -z $1 || -z $2 ]] && { echo na; return; }; awk -v a="$1" -v b="$2" 'BEGIN{ if (b + 0 > 0) printf "%.2f", a / b; else print "na" }'; }
ticks() {  # ticks PID : utime+stime (clock ticks) and voluntary+involuntary context switches
  local st rest ut stt cs
  st=$(<"/proc/$1/stat") || return 1
  rest=${st##*) }            # fields after "(comm) ", starting at field 3
  read -r -a f <<<"$rest"
  ut=${f[11]} stt=${f[12]}   # fields 14 and 15
  cs=$(awk '/^(nonvoluntary_|voluntary_)ctxt_switches/{s += $2} END{print s}' "/proc/$1/status")
  echo "$((ut + stt)) $cs"
}
# since_ms US T0_US : (US - T0_US) in whole milliseconds, or na
since_ms() { [[ $1 == na || -z $1 ]] && { echo na; return; }; echo $(( ($1 - $2) / 1000 )); }
mul() { [[ $1 == na || -z $1 ]] && { echo na; return; }; awk -v a="$1" -v b="$2" 'BEGIN{printf "%.1f", a * b}'; }
anchor() { awk -v f="$1" '$1 == "ANCHOR" && $2 == f { $1 = ""; $2 = ""; print; exit }' "$T/anchors.out"; }

# ---------------------------------------------------------------- 1. the anchors (floors and peers)
info "vell bench: repo=$ROOT anchors=$ANCHORS temp=$T"
# in the background (bounded by timeout, which passes a TERM on to it), its output shown as it comes
rc=0
timeout "${ANCHORS_LIMIT_S:-240}" env KEEP_WORKDIR=1 bash "$ANCHORS" >"$T/anchors.out" 2>"$T/anchors.err" &
CUR=$!
tail -n +1 -f --pid="$CUR" "$T/anchors.out" & TAILP=$!
wait "$CUR" || rc=$?
CUR=""
wait "$TAILP" 2>/dev/null || true; TAILP=""
grep -v 'workdir kept:' "$T/anchors.err" >&2 || true
AW=$(kept_workdir)
AB=$AW/abench
if [[ -z $AW || ! -x $AB ]]; then
  echo "run.sh: anchors.sh left no abench (rc=$rc); cannot time vell the same way" >&2
  exit 1
fi
((rc == 0)) || { info "anchors.sh exited $rc (a peer measurement failed; vell figures follow anyway)"; FAILED=1; }

A_STATIC=$(kv "$(anchor floor.cxx_static)" median_us)
A_REDIS=$(kv "$(anchor deliver.redis_cli_lpush)" median_us)
A_TPUT_REDIS=$(kv "$(anchor tput.redis_cli_lpush)" msgs_per_s)
PEERS=(wake.redis_brpop.lpush wake.inotifywait.mv wake.cxx_inotify.mv wake.cxx_inotify.maildir_sh)

# ---------------------------------------------------------------- vell under test, fresh state root
mkdir -p "$T/bin" "$T/wake" "$T/wae" "$T/tb" "$T/psy" "$T/nogit"
cp "$VELL_SRC" "$T/bin/vell"   # a private copy: a rebuild in the tree mid-run cannot change it
V=$T/bin/vell
VB=$T/bin/vell-bridge
[[ -z $NODE_MISSING ]] && cp "$BRIDGE_SRC" "$VB"
export QRD_HOME=$T/home
unset VELL_DURABLE VELL_SESSION_ID
g++ -O2 -std=c++17 -o "$T/wake_after_exit" "$HERE/wake_after_exit.cpp"
g++ -O2 -std=c++17 -o "$T/psyche_turn" "$HERE/psyche_turn.cpp"
g++ -O2 -std=c++17 -static -o "$T/psyche_agent" "$HERE/psyche_agent.cpp"
g++ -O2 -std=c++17 -o "$T/store_bench" "$HERE/store_bench.cpp"
g++ -O2 -std=c++17 -o "$T/crowd_wake" "$HERE/crowd_wake.cpp"
SB=$T/store_bench

PAD=$(printf "x%.0s" $(seq "$BODY_BYTES"))
BODY=$(printf 'anchor-body-%s' "$PAD"); BODY=${BODY:0:BODY_BYTES}
printf '%s' "$BODY" >"$T/body"
info "vell $("$V" --version 2>&1 | head -1) binary=$VELL_SRC bytes=$(stat -c %s "$V") $(file -b "$V" 2>/dev/null | grep -o 'statically linked\|dynamically linked' || true) QRD_HOME=$QRD_HOME body=${BODY_BYTES}B"
info "floors of this run: floor.cxx_static median_us=$A_STATIC; deliver.redis_cli_lpush median_us=$A_REDIS; tput.redis_cli_lpush msgs_per_s=$A_TPUT_REDIS"

# ---------------------------------------------------------------- a. deliver, one process per message
# The static floor again, right before vell's steps: the load of a shared machine can change between
# the anchors and these steps; this line shows by how much (the goals use the anchors' floor).
MIN_STATIC=$AW/min_static
A_ADJ=na D_MED=na
if [[ -x $MIN_STATIC ]] && step "$T/o" "$AB" spawn "$DELIVER_WARMUP" "$DELIVER_RUNS" /dev/null "$MIN_STATIC"; then
  o=$(cat "$T/o"); A_ADJ=$(kv "$o" median_us)
  emit floor.cxx_static.adjacent "$o ratio_to_anchor_floor=$(ratio "$A_ADJ" "$A_STATIC") method=abench_spawn(anchors_min_static) $GAUGE"
else info "floor.cxx_static.adjacent: not measured (no $MIN_STATIC)"; fi
"$V" setup D 2>/dev/null || info "vell setup D failed"
if step "$T/o" "$AB" spawn "$DELIVER_WARMUP" "$DELIVER_RUNS" "$T/body" "$V" deliver D S; then
  o=$(cat "$T/o"); med=$(kv "$o" median_us); D_MED=$med
  n=$(find "$QRD_HOME/vellery/D/inbox" -type f -size "${BODY_BYTES}c" | wc -l)
  emit deliver.vell "$o stored=$n/$((DELIVER_WARMUP + DELIVER_RUNS)) ratio_to_static_floor=$(ratio "$med" "$A_STATIC") ratio_to_adjacent_floor=$(ratio "$med" "$A_ADJ") ratio_to_redis=$(ratio "$med" "$A_REDIS") method=abench_spawn(vell_deliver,no_listener) $GAUGE"
  ((n == DELIVER_WARMUP + DELIVER_RUNS)) || { info "deliver.vell: stored $n of $((DELIVER_WARMUP + DELIVER_RUNS))"; FAILED=1; }
  goal deliver.vell "median<=1.15*floor.cxx_static" "$med" le "$(mul "$A_STATIC" 1.15)"
  goal deliver.vell "median<=0.5*deliver.redis_cli_lpush" "$med" le "$(mul "$A_REDIS" 0.5)"
else fail deliver.vell "rc=$?"; fi

# ---------------------------------------------------------------- b. wake-up latency, spawn of sender -> listener prints
W50=na W99=na TV_RATE=na
if step "$T/o" "$AB" wake --warmup "$WAKE_WARMUP" --rounds "$WAKE_ROUNDS" --gap-us "$WAKE_GAP_US" \
    --body-bytes "$BODY_BYTES" --workdir "$T/wake" --stdin-body --ready-stderr READY: \
    --listener "$V" poll W --setup --deliver "$V" send W S; then
  o=$(cat "$T/o"); p50=$(kv "$o" p50_us) p99=$(kv "$o" p99_us)
  peer_txt="" best50=na best99=na best50_of=none best99_of=none
  for pe in "${PEERS[@]}"; do
    l=$(anchor "$pe"); a50=$(kv "$l" p50_us) a99=$(kv "$l" p99_us)
    [[ $a50 == na ]] && continue
    peer_txt+=" p50_to_${pe#wake.}=$(ratio "$p50" "$a50")"
    if [[ $best50 == na ]] || lt "$a50" "$best50"; then best50=$a50 best50_of=${pe#wake.}; fi
    if [[ $best99 == na ]] || lt "$a99" "$best99"; then best99=$a99 best99_of=${pe#wake.}; fi
  done
  W50=$p50 W99=$p99
  emit wake.vell.send "$o p50_to_static_floor=$(ratio "$p50" "$A_STATIC") p99_to_static_floor=$(ratio "$p99" "$A_STATIC")$peer_txt listener=vell_poll_--setup deliverer=vell_send $GAUGE"
  goal wake.vell.send "p50<=1.30*floor.cxx_static" "$p50" le "$(mul "$A_STATIC" 1.30)"
  goal wake.vell.send "p99<=2.0*floor.cxx_static" "$p99" le "$(mul "$A_STATIC" 2.0)"
  goal wake.vell.send "p50<every_peer_p50($best50_of)" "$p50" lt "$best50"
  goal wake.vell.send "p99<every_peer_p99($best99_of)" "$p99" lt "$best99"
else fail wake.vell.send "rc=$?"; fi

# ---------------------------------------------------------------- c. wake-up latency counted from the sender's exit
if step "$T/o" "$T/wake_after_exit" --warmup "$WAKE_WARMUP" --rounds "$WAKE_ROUNDS" --gap-us "$WAKE_GAP_US" \
    --body-bytes "$BODY_BYTES" --workdir "$T/wae" \
    --listener "$V" poll X --setup --deliver "$V" send X S; then
  o=$(cat "$T/o"); p50=$(kv "$o" p50_us)
  emit wake.vell.after_exit "$o p50_to_static_floor=$(ratio "$p50" "$A_STATIC") method=pidfd_open+poll(pidfd,listener_stdout) $GAUGE"
  goal wake.vell.after_exit "p50<=500us" "$p50" le 500
else fail wake.vell.after_exit "rc=$?"; fi

# ---------------------------------------------------------------- d. throughput, 8 sender loops, no listener
# bodies "s<sender>-m<seq>-xxx..." cut to BODY_BYTES, as anchors.sh makes them; one vell send per message
share() { echo $(( TPUT_TOTAL / TPUT_SENDERS + ($1 < TPUT_TOTAL % TPUT_SENDERS ? 1 : 0) )); }
for ((s = 0; s < TPUT_SENDERS; s++)); do
  n=$(share "$s")
  for ((i = 0; i < n; i++)); do
    printf -v b 's%d-m%06d-%s' "$s" "$i" "$PAD"; printf '%s' "${b:0:BODY_BYTES}" >"$T/tb/s$s-m$i"
  done
done
tput_loops() {  # tput_loops CMD... : the sender loops, each message's body file on stdin; sets TP_RATE TP_EL_US TP_BAD TP_T0
  local s n p t0 t1
  TP_BAD=0 SENDERS=()
  gauge_start
  t0=$EPOCHREALTIME; TP_T0=$t0
  for ((s = 0; s < TPUT_SENDERS; s++)); do
    n=$(share "$s")
    ( for ((i = 0; i < n; i++)); do
        "$@" <"$T/tb/s$s-m$i" 2>/dev/null || exit 1
      done ) &
    SENDERS+=($!)
  done
  for p in "${SENDERS[@]}"; do wait "$p" || TP_BAD=$((TP_BAD + 1)); done
  t1=$EPOCHREALTIME
  SENDERS=()
  gauge_end
  TP_EL_US=$(( ${t1/./} - ${t0/./} ))
  TP_RATE=$(( TPUT_TOTAL * 1000000 / TP_EL_US ))
}
# the ceiling of this harness: the same loops spawning the minimal static program instead of vell
TF=na
if [[ -x $MIN_STATIC ]]; then
  tput_loops "$MIN_STATIC"; TF=$TP_RATE
  emit tput.floor.cxx_static "msgs_per_s=$TF wall_ms=$((TP_EL_US / 1000)) msgs=$TPUT_TOTAL senders=$TPUT_SENDERS method=bash_loops,min_static_per_msg(ceiling_of_the_harness) $GAUGE"
fi
"$V" setup P 2>/dev/null || info "vell setup P failed"
tput_loops "$V" send P S
rate=$TP_RATE el=$TP_EL_US bad=$TP_BAD TV_RATE=$TP_RATE
files=$(find "$QRD_HOME/vellery/P/inbox" -type f | wc -l)
got=$(cd "$QRD_HOME/vellery/P/inbox" && find . -type f -size "${BODY_BYTES}c" -exec awk 1 {} + | sort -u | wc -l)
lost=$(( TPUT_TOTAL - got ))
emit tput.vell "msgs_per_s=$rate wall_ms=$((el / 1000)) msgs=$TPUT_TOTAL senders=$TPUT_SENDERS lost=$lost inbox_files=$files sender_errors=$bad ratio_to_redis=$(ratio "$rate" "$A_TPUT_REDIS") share_of_harness_ceiling=$(ratio "$rate" "$TF") method=bash_loops,vell_send_per_msg,no_listener,wall=EPOCHREALTIME $GAUGE"
((lost == 0 && bad == 0 && files == TPUT_TOTAL)) || FAILED=1
goal tput.vell "msgs_per_s>=3*tput.redis_cli_lpush" "$rate" ge "$(mul "$A_TPUT_REDIS" 3)"
goal tput.vell "msgs_per_s>=0.70*tput.floor.cxx_static" "$rate" ge "$(mul "$TF" 0.70)"
goal tput.vell "lost==0" "$lost" le 0

# ---------------------------------------------------------------- a'. deliver into a perch holding many messages
# The same as a., into the perch the throughput step left with TPUT_TOTAL pending messages: shows
# whether filing one message costs more as the inbox fills (no goal; compare with deliver.vell).
if step "$T/o" "$AB" spawn 5 "${PENDING_RUNS:-100}" "$T/body" "$V" deliver P S; then
  o=$(cat "$T/o"); med=$(kv "$o" median_us)
  emit "deliver.vell.pending$TPUT_TOTAL" "$o ratio_to_static_floor=$(ratio "$med" "$A_STATIC") ratio_to_deliver.vell=$(ratio "$med" "$D_MED") pending_before=$files method=abench_spawn(vell_deliver,no_listener) $GAUGE"
else fail "deliver.vell.pending$TPUT_TOTAL" "rc=$?"; fi

# ---------------------------------------------------------------- d'. between two nodes
# Two state roots on this machine, node A ($T/nodeA) and node B ($T/nodeB), each with its vell-bridge
# (--interval 1), both on one nats-server with JetStream on a free port of 127.0.0.1; logs in $T/nodes.
# `vell send ID@B S` on A files into A's outbox; A's bridge publishes it, B's fetches it and files it
# in ID's inbox on B. W and P are set up on B before the bridges start; the steps begin once A's
# `vell list --all` lists W@B and P@B. The senders run with A's environment (abench and the loops
# are given it) and the listener with B's (`env QRD_HOME=.. VELL_NODE=B vell poll`, exec'd before the
# first round), so that no wrapper is on the timed path.
NA=$T/nodeA NB=$T/nodeB ND=$T/nodes
start_nodes() {  # the server, the perches on B, the bridges; returns 1 (and says why) if they do not come up
  local port i listed
  mkdir -p "$ND" "$NA" "$NB" "$T/wakeb"
  port=$("$AB" freeport) || { info "nodes: no free port"; return 1; }
  "$NATS_BIN" -js -a 127.0.0.1 -p "$port" -sd "$ND/store" -l "$ND/nats.log" >"$ND/nats.out" 2>&1 &
  NATS_PID=$!
  for ((i = 0; ; i++)); do
    grep -q 'Server is ready' "$ND/nats.log" 2>/dev/null && break
    if ! kill -0 "$NATS_PID" 2>/dev/null || ((i >= NODES_READY_S * 20)); then
      info "nodes: nats-server on port $port exited or was not ready within ${NODES_READY_S}s; its output and log:"
      for lf in "$ND/nats.out" "$ND/nats.log"; do [[ -s $lf ]] && tail -5 "$lf" >&2; done
      return 1
    fi
    sleep 0.05
  done
  if ! QRD_HOME=$NB VELL_NODE=B "$V" setup W 2>/dev/null || ! QRD_HOME=$NB VELL_NODE=B "$V" setup P 2>/dev/null; then
    info "nodes: vell setup W / P on B failed"; return 1
  fi
  QRD_HOME=$NA VELL_NODE=A "$VB" --server "nats://127.0.0.1:$port" --interval 1 >"$ND/bridge-A.log" 2>&1 &
  BRIDGES+=($!)
  QRD_HOME=$NB VELL_NODE=B "$VB" --server "nats://127.0.0.1:$port" --interval 1 >"$ND/bridge-B.log" 2>&1 &
  BRIDGES+=($!)
  NODES_T0=$EPOCHREALTIME
  for ((i = 0; ; i++)); do
    listed=$(QRD_HOME=$NA VELL_NODE=A "$V" list --all 2>&1 | grep -cE '^[A-Z]+:(W|P)@B$' || true)
    ((listed == 2)) && break
    if ! kill -0 "${BRIDGES[0]}" 2>/dev/null || ! kill -0 "${BRIDGES[1]}" 2>/dev/null || ((i >= NODES_READY_S * 10)); then
      info "nodes: A does not list W@B and P@B within ${NODES_READY_S}s (or a bridge exited); the bridges' logs:"
      cat "$ND/bridge-A.log" "$ND/bridge-B.log" >&2
      return 1
    fi
    sleep 0.1
  done
  info "nodes: nats-server $("$NATS_BIN" --version 2>&1 | head -1) on 127.0.0.1:$port; bridges A and B up, A lists W@B and P@B after $(( (${EPOCHREALTIME/./} - ${NODES_T0/./}) / 1000 )) ms"
}
# stop_nodes : the bridges, then the server; says how they exited and what the bridges logged
# beyond their start and stop lines
stop_nodes() {
  local brc="" nrc="" odd
  if ((${#BRIDGES[@]})); then stop_pids TERM 5 "${BRIDGES[@]}"; brc=$STOP_RCS; BRIDGES=(); fi
  if [[ -n $NATS_PID ]]; then stop_pids INT 5 "$NATS_PID"; nrc=$STOP_RCS; NATS_PID=""; fi
  info "nodes stopped: bridge exit statuses A B = ${brc:-none}, nats-server ${nrc:-none}; logs in $ND"
  [[ -z $brc || $brc == "0 0" ]] || { info "nodes: a bridge did not exit 0 on SIGTERM"; FAILED=1; }
  odd=$(cat "$ND"/bridge-*.log 2>/dev/null | grep -Ev '^vell-bridge: (node [AB], state root |ready$|stopped$)' || true)
  [[ -z $odd ]] || info "nodes: the bridges also logged: $(printf '%s' "$odd" | tr '\n' '|')"
}
if [[ -n $NODE_MISSING ]]; then
  fail wake.bridge.send "missing: $NODE_MISSING"; fail tput.bridge "missing: $NODE_MISSING"
elif ! start_nodes; then
  fail wake.bridge.send "the nodes did not come up"; fail tput.bridge "the nodes did not come up"
  stop_nodes
else
  # wake-up latency across nodes: spawn of `vell send W@B S` on A -> `vell poll W --setup` on B prints
  if step "$T/o" env QRD_HOME="$NA" VELL_NODE=A "$AB" wake --warmup "$WAKE_WARMUP" --rounds "$WAKE_ROUNDS" \
      --gap-us "$WAKE_GAP_US" --body-bytes "$BODY_BYTES" --workdir "$T/wakeb" --stdin-body --ready-stderr READY: \
      --listener env QRD_HOME="$NB" VELL_NODE=B "$V" poll W --setup --deliver "$V" send W@B S; then
    o=$(cat "$T/o"); p50=$(kv "$o" p50_us) p99=$(kv "$o" p99_us)
    d50=na; [[ $p50 != na && $W50 != na ]] && d50=$(awk -v a="$p50" -v b="$W50" 'BEGIN{printf "%.1f", a - b}')
    emit wake.bridge.send "$o p50_to_wake.vell.send=$(ratio "$p50" "$W50") p99_to_wake.vell.send=$(ratio "$p99" "$W99") p50_minus_wake.vell.send_us=$d50 p50_to_static_floor=$(ratio "$p50" "$A_STATIC") p99_to_static_floor=$(ratio "$p99" "$A_STATIC") listener=vell_poll_--setup_on_B deliverer=vell_send_W@B_on_A path=A_outbox,bridge_A,nats-server,bridge_B,B_inbox $GAUGE"
    lim=na; [[ $W50 != na ]] && lim=$(awk -v a="$W50" 'BEGIN{printf "%.1f", a + 3000}')
    goal wake.bridge.send "p50<=wake.vell.send.p50+3ms" "$p50" le "$lim"
  else fail wake.bridge.send "rc=$?"; fi

  # throughput across nodes: 8 loops of `vell send P@B S` on A, timed until all are in P's inbox on B.
  # store_bench arrive counts B's inbox every 2 ms once the senders are done, and notes when A's
  # outbox is first empty: the senders' time, the outbox drained (A's bridge has published all) and
  # all filed on B (B's bridge has filed all) show which of the three bounds the rate.
  NODE_PIDS=("${BRIDGES[@]}" "$NATS_PID") c0=()
  for p in "${NODE_PIDS[@]}"; do read -r tk _ < <(ticks "$p") || tk=na; c0+=("$tk"); done
  QRD_HOME=$NA VELL_NODE=A tput_loops "$V" send P@B S
  t0=${TP_T0/./} sent_us=$TP_EL_US bad=$TP_BAD
  arc=0
  "$SB" arrive "$NB/vellery/P/inbox" "$TPUT_TOTAL" "$((BRIDGE_WAIT_S * 1000))" --drain "$NA/outbox" \
    --every-us 2000 >"$T/arrive" 2>"$T/arrive.err" &
  CUR=$!
  wait "$CUR" || arc=$?
  CUR=""
  gauge_end   # over the whole step: senders and bridges
  cpu="" i=0  # CPU time the bridges and the server took over the step, in ms (clock ticks)
  for p in "${NODE_PIDS[@]}"; do
    read -r tk _ < <(ticks "$p") || tk=na
    v=na; [[ $tk != na && ${c0[i]} != na ]] && v=$(( (tk - c0[i]) * 1000 / $(getconf CLK_TCK) ))
    cpu+=" $v"; i=$((i + 1))
  done
  read -r cpu_a cpu_b cpu_n <<<"$cpu"
  a=$(cat "$T/arrive"); all_us=$(kv "$a" all_us) drained_us=$(kv "$a" drained_us)
  stop_nodes  # before the count: anything filed late, a duplicate too, is counted
  PI=$NB/vellery/P/inbox
  files=$(find "$PI" -type f 2>/dev/null | wc -l || true)
  got=0 dup=0
  read -r got dup < <(cd "$PI" 2>/dev/null && find . -type f -size "${BODY_BYTES}c" -exec awk 1 {} + | sort | uniq -c |
    awk '{ n++; if ($1 > 1) d += $1 - 1 } END { print n + 0, d + 0 }') || true
  lost=$(( TPUT_TOTAL - got ))
  left=$(find "$NA/outbox" -maxdepth 1 -type f ! -name '.*' 2>/dev/null | wc -l || true)
  undel=$(find "$NA/undeliverable" "$NB/undeliverable" -type f 2>/dev/null | wc -l || true)
  srate=$(( TPUT_TOTAL * 1000000 / sent_us ))
  detail="senders_done_ms=$((sent_us / 1000)) senders_msgs_per_s=$srate senders_ratio_to_tput.vell=$(ratio "$srate" "$TV_RATE") at_senders_done:outbox=$(kv "$a" drain_first),filed_on_B=$(kv "$a" first) outbox_empty_ms=$(since_ms "$drained_us" "$t0") all_filed_ms=$(since_ms "$all_us" "$t0") cpu_ms_bridge_A=$cpu_a cpu_ms_bridge_B=$cpu_b cpu_ms_nats=$cpu_n"
  if ((arc == 0)) && [[ $all_us != na ]]; then
    el=$(( all_us - t0 )); brate=$(( TPUT_TOTAL * 1000000 / el ))
    emit tput.bridge "msgs_per_s=$brate wall_ms=$((el / 1000)) msgs=$TPUT_TOTAL senders=$TPUT_SENDERS lost=$lost duplicates=$dup inbox_files=$files outbox_left=$left undeliverable=$undel sender_errors=$bad ratio_to_tput.vell=$(ratio "$brate" "$TV_RATE") $detail method=bash_loops,vell_send_P@B_per_msg_on_A,until_all_in_P_inbox_on_B(store_bench_arrive_every_2ms),wall=EPOCHREALTIME $GAUGE"
    ((lost == 0 && dup == 0 && bad == 0 && files == TPUT_TOTAL)) || FAILED=1
    goal tput.bridge "msgs_per_s>=tput.vell" "$brate" ge "$TV_RATE"
    goal tput.bridge "lost==0" "$lost" le 0
    goal tput.bridge "duplicates==0" "$dup" le 0
  else
    fail tput.bridge "not all filed on B within ${BRIDGE_WAIT_S}s of the senders' end: filed=$(kv "$a" last)/$TPUT_TOTAL outbox_left=$left lost=$lost duplicates=$dup sender_errors=$bad $detail (logs in $ND)"
    cat "$T/arrive.err" >&2
  fi
  # The same loops again with the bridges stopped: what `vell send P@B` costs by itself (filing in A's
  # outbox, nothing publishing beside it), to set beside tput.vell and the senders' rate above.
  QRD_HOME=$NA VELL_NODE=A tput_loops "$V" send P@B S
  ob=$(find "$NA/outbox" -maxdepth 1 -type f ! -name '.*' 2>/dev/null | wc -l || true)
  emit tput.bridge.outbox_only "msgs_per_s=$TP_RATE wall_ms=$((TP_EL_US / 1000)) msgs=$TPUT_TOTAL senders=$TPUT_SENDERS outbox_files=$((ob - left)) sender_errors=$TP_BAD ratio_to_tput.vell=$(ratio "$TP_RATE" "$TV_RATE") method=bash_loops,vell_send_P@B_per_msg_on_A,bridges_and_server_stopped $GAUGE"
fi

# ---------------------------------------------------------------- e. idle listener CPU
gauge_start
"$V" poll I --setup >"$T/idle.out" 2>"$T/idle.err" &
POLL_PID=$!
ok=0
for _ in $(seq 500); do grep -q READY: "$T/idle.err" 2>/dev/null && { ok=1; break; }; sleep 0.01; done
if ((ok)) && read -r tk0 cs0 < <(ticks "$POLL_PID"); then
  sleep "$IDLE_S" & CUR=$!; wait "$CUR"; CUR=""   # a wait, so a TERM is handled at once
  if read -r tk1 cs1 < <(ticks "$POLL_PID"); then
    kill -TERM "$POLL_PID" 2>/dev/null; prc=0; wait "$POLL_PID" || prc=$?; POLL_PID=""
    gauge_end; busy_check
    emit idle.vell.poll "cpu_ticks=$((tk1 - tk0)) ctx_switches=$((cs1 - cs0)) idle_s=$IDLE_S clk_tck=$(getconf CLK_TCK) cpu_ticks_at_ready=$tk0 exit_on_term=$prc method=/proc/PID/stat_utime+stime $GAUGE"
    goal idle.vell.poll "cpu_ticks==0_over_${IDLE_S}s" "$((tk1 - tk0))" le 0
  else fail idle.vell.poll "listener vanished during the idle period"; fi
else fail idle.vell.poll "listener not ready within 5 s"; fi

# ---------------------------------------------------------------- f. psyche-run: the wrapper's own cost per input
# bench/psyche_turn.cpp runs `vell live psyche-run PS` with the static stand-in agent psyche_agent.cpp
# and, per round, one `vell live commune PS`: from the commune process's exit (pidfd; also from its
# message appearing in PS-psyche's inbox) to the agent's first stamp, and from the agent's last stamp
# to the reply's name appearing in PS's inbox (inotify).
# The runtime's PATH is an empty directory: no git is found, so no history commit runs after each
# delivery (it would only compete for the CPU between rounds); its one warning input is answered
# before the first round. A long --period and --self-grace keep pulses and the signoff out.
"$V" setup PS 2>/dev/null || info "vell setup PS failed"
if step "$T/o" "$T/psyche_turn" --warmup "$PSYCHE_WARMUP" --rounds "$PSYCHE_ROUNDS" --gap-us "$PSYCHE_GAP_US" \
    --body-bytes "$BODY_BYTES" --workdir "$T/psy" --runtime-path "$T/nogit" \
    --reply-dir "$QRD_HOME/vellery/PS/inbox" --input-dir "$QRD_HOME/vellery/PS-psyche/inbox" \
    --runtime "$V" live psyche-run PS --agent "$T/psyche_agent" --period 86400 --self-grace 86400 \
    --commune "$V" live commune PS; then
  for fig in commune_to_agent agent_exit_to_reply; do
    o=$(awk -v f="$fig" '$1 == f { $1 = ""; print substr($0, 2); exit }' "$T/o")
    p50=$(kv "$o" p50_us) p99=$(kv "$o" p99_us) fn50=$(kv "$o" from_name_p50_us) extra=""
    if [[ $fn50 != na ]]; then extra=" from_name_p50_to_static_floor=$(ratio "$fn50" "$A_STATIC")"; fi
    emit "psyche.$fig" "$o p50_to_static_floor=$(ratio "$p50" "$A_STATIC") p99_to_static_floor=$(ratio "$p99" "$A_STATIC")$extra method=psyche_turn(agent=static_via_/bin/sh_-c,runtime_PATH_without_git) $GAUGE"
    goal "psyche.$fig" "p50<=3*floor.cxx_static" "$p50" le "$(mul "$A_STATIC" 3)"
    # Counted from the commune's exit, the span reads 0 in every round where the agent started
    # first (start_before_filed=); counted from the message's appearance it cannot hide that way.
    if [[ $fn50 != na ]]; then goal "psyche.$fig" "from_name_p50<=3*floor.cxx_static" "$fn50" le "$(mul "$A_STATIC" 3)"; fi
  done
else rc=$?; fail psyche.commune_to_agent "rc=$rc"; fail psyche.agent_exit_to_reply "rc=$rc"; fi

# ---------------------------------------------------------------- g. filing costs the same however full the inbox
# Four perches: empty, 10,000 and 100,000 pending messages (written by store_bench as vell files
# them, the counter .seq included), and one whose inbox held 100,000 and was emptied again (the
# directory keeps the size it grew to). `vell deliver` into each, whole-process time, the four
# alternating run by run (store_bench spawn), so that a drift in the machine's load touches all alike.
line_of() { awk -v l="label=$2" '$1 == l { $1 = ""; print substr($0, 2); exit }' "$1"; }
FV=$QRD_HOME/vellery
ok=1
for p in FE F10K F100K FDR; do "$V" setup "$p" 2>/dev/null || ok=0; done
if ((ok)) && prep "$T/p" "$SB" inbox "$FV/F10K" 10000 S "$BODY_BYTES" &&
   prep "$T/p" "$SB" inbox "$FV/F100K" 100000 S "$BODY_BYTES" &&
   prep "$T/p" "$SB" inbox "$FV/FDR" 100000 S "$BODY_BYTES" --drain; then
  if step "$T/o" "$SB" spawn "$DELIVER_WARMUP" "$FILING_RUNS" \
      --label pending0 --stdin "$T/body" -- "$V" deliver FE S ++ \
      --label pending10k --stdin "$T/body" -- "$V" deliver F10K S ++ \
      --label pending100k --stdin "$T/body" -- "$V" deliver F100K S ++ \
      --label drained100k --stdin "$T/body" -- "$V" deliver FDR S; then
    F0=$(kv "$(line_of "$T/o" pending0)" median_us)
    n=$(find "$FV/FE/inbox" -type f -size "${BODY_BYTES}c" | wc -l)
    ((n == DELIVER_WARMUP + FILING_RUNS)) || { info "filing.pending0: stored $n of $((DELIVER_WARMUP + FILING_RUNS))"; FAILED=1; }
    for l in pending0 pending10k pending100k drained100k; do
      o=$(line_of "$T/o" "$l"); med=$(kv "$o" median_us)
      emit "filing.$l" "${o#label=* } ratio_to_pending0=$(ratio "$med" "$F0") ratio_to_static_floor=$(ratio "$med" "$A_STATIC") method=store_bench_spawn(vell_deliver,4_perches_alternating) $GAUGE"
    done
    goal filing.pending100k "median<=1.10*filing.pending0" "$(kv "$(line_of "$T/o" pending100k)" median_us)" le "$(mul "$F0" 1.10)"
    goal filing.drained100k "median<=1.10*filing.pending0" "$(kv "$(line_of "$T/o" drained100k)" median_us)" le "$(mul "$F0" 1.10)"
  else fail filing "rc=$?"; fi
else fail filing "fixture not built"; fi
drop "$FV/F10K" "$FV/F100K" "$FV/FDR"

# ---------------------------------------------------------------- h. handing out streams
# `vell poll P --once` run once by store_bench rss (fork+exec, peak resident set from wait4's
# ru_maxrss), its output checked on the way (every body once, in order, nothing else): one 64 MiB
# body and, for reference, a 1-byte one; then a backlog of 10,000 and of 100,000 messages of
# BACKLOG_BODY_BYTES. Listing and sorting the names must be all that grows with the backlog.
ok=1
for p in H64M H1 H10K H100K; do "$V" setup "$p" 2>/dev/null || ok=0; done
BIG=$((64 * 1024 * 1024))
declare -A RSS=() HO=()
if ((ok)) && prep "$T/p" "$SB" inbox "$FV/H64M" 1 S "$BIG" && prep "$T/p" "$SB" inbox "$FV/H1" 1 S 1 &&
   prep "$T/p" "$SB" inbox "$FV/H10K" 10000 S "$BACKLOG_BODY_BYTES" &&
   prep "$T/p" "$SB" inbox "$FV/H100K" 100000 S "$BACKLOG_BODY_BYTES"; then
  for c in "body64m H64M 1 $BIG" "body1 H1 1 1" "backlog10k H10K 10000 $BACKLOG_BODY_BYTES" \
           "backlog100k H100K 100000 $BACKLOG_BODY_BYTES"; do
    read -r name perch count bytes <<<"$c"
    if step "$T/o" "$SB" rss --check "$count" S "$bytes" -- "$V" poll "$perch" --once; then
      o=$(cat "$T/o"); RSS[$name]=$(kv "$o" maxrss_kb) HO[$name]=$o
      emit "handout.$name" "$o body_bytes=$bytes method=store_bench_rss(fork+exec,wait4_ru_maxrss,output_checked_in_order) $GAUGE"
    else
      rc=$?; o=$(cat "$T/o" 2>/dev/null || true)
      fail "handout.$name" "rc=$rc $o"
    fi
  done
  goal handout.body64m "maxrss<16MiB" "${RSS[body64m]:-na}" lt 16384
  goal handout.backlog100k "bodies_ok==100000(once_each,in_order)" "$(kv "${HO[backlog100k]:-}" bodies_ok)" ge 100000
  # A name such as 00000000000000000001.n.S is 24 bytes; a std::string holding it takes 80 with its
  # malloc chunk. 256 bytes per extra name lets the listing and a parsed, sorted record of each
  # name both be held, with vector growth, and is a quarter of what keeping each 1 KiB body would add.
  d=na per=na
  if [[ -n ${RSS[backlog100k]:-} && -n ${RSS[backlog10k]:-} ]]; then
    d=$((RSS[backlog100k] - RSS[backlog10k])); per=$((d * 1024 / 90000))
  fi
  emit handout.backlog_growth "rss_100k_minus_10k_kb=$d bytes_per_extra_name=$per ratio_100k_to_10k=$(ratio "${RSS[backlog100k]:-na}" "${RSS[backlog10k]:-na}") rss_body1_kb=${RSS[body1]:-na} method=(maxrss(100k)-maxrss(10k))*1024/90000"
  goal handout.backlog_growth "maxrss(100k)-maxrss(10k)<=90000*256B" "$d" le $((90000 * 256 / 1024))
else fail handout "fixture not built"; fi
drop "$FV/H64M" "$FV/H1" "$FV/H10K" "$FV/H100K"

# ---------------------------------------------------------------- i. a crowd of listeners
# bench/crowd_wake.cpp: N listeners `vell poll c<i> --setup` on distinct perches of a fresh state
# root; idle for IDLE_S (the sum of their voluntary context switches), then one `vell send` per round
# to one listener after the other (spawn of the sender -> the listener's output), then SIGTERM to all
# and a check that each printed exactly its own messages. With fs.inotify.max_user_instances at 128,
# listeners past the instances left use the wake-up FIFO in their perch; vell list --verbose says
# which (wake=inotify|fifo).
C1_P99=na
for n in $CROWD_SIZES; do
  cd_=$T/crowd$n; mkdir -p "$cd_"
  rounds=$(( n > CROWD_ROUNDS ? n : CROWD_ROUNDS ))
  rc=0
  step "$T/o" env QRD_HOME="$cd_/home" "$T/crowd_wake" --vell "$V" --listeners "$n" --prefix c --sender S \
    --warmup "$WAKE_WARMUP" --rounds "$rounds" --gap-us "$WAKE_GAP_US" --body-bytes "$BODY_BYTES" \
    --idle-s "$IDLE_S" --workdir "$cd_" || rc=$?
  o=$(grep '^listeners=' "$T/o" || true)
  if [[ -z $o ]]; then fail "crowd.$n" "rc=$rc"; continue; fi
  ((rc == 0)) || FAILED=1
  p99=$(kv "$o" p99_us)
  [[ $n == 1 ]] && C1_P99=$p99
  wf=$(grep -c ' wake=fifo' "$cd_/list.txt" || true) wi=$(grep -c ' wake=inotify' "$cd_/list.txt" || true)
  emit "crowd.$n" "$o listed_wake_inotify=$wi listed_wake_fifo=$wf p50_to_static_floor=$(ratio "$(kv "$o" p50_us)" "$A_STATIC") p99_to_crowd.1=$(ratio "$p99" "$C1_P99") rc=$rc method=crowd_wake(vell_poll_--setup_x$n,spawn_of_vell_send->listener_output) $GAUGE"
  info "crowd.$n: vell list --verbose: $wi listening perch(es) on inotify, $wf on the wake-up FIFO (fs.inotify.max_user_instances=$(cat /proc/sys/fs/inotify/max_user_instances 2>/dev/null || echo na))"
  goal "crowd.$n" "every_listener_got_exactly_its_own" "$(kv "$o" exact)" ge "$n"
  if [[ $n == 1000 ]]; then
    goal crowd.1000 "idle_voluntary_ctx_switches==0" "$(kv "$o" idle_vol_cs)" le 0
    goal crowd.1000 "p99<=2*crowd.1.p99" "$p99" le "$(mul "$C1_P99" 2)"
  fi
  drop "$cd_/home"
done

# ---------------------------------------------------------------- j. session hooks: the session's cost, not the store's
# Two state roots made by store_bench perches: 10 and 100,000 perches, each with its record, ready
# marker and session map listing it. The payload names one session in the middle. cleanup-session
# removes that perch's ready marker and the session map; both are put back before each run of either
# hook, untimed (--touch, --put): without its map, session-resume would take the walk meant for maps
# an older vell wrote. Each cleanup-session run must have removed the map (--expect-gone). The four
# alternate.
sleep 1000000 & HOLDER=$!   # the live holder every fixture perch names
HK10=$T/hooks10 HK100K=$T/hooks100k
printf '{"session_id":"h000005-session"}' >"$T/payload10"
printf '{"session_id":"h050000-session"}' >"$T/payload100k"
map10='{"vell_id":"h000005","perches":["h000005"]}' map100k='{"vell_id":"h050000","perches":["h050000"]}'
resumed=""
if prep "$T/p" "$SB" perches "$HK10" 10 h "$HOLDER" && prep "$T/p" "$SB" perches "$HK100K" 100000 h "$HOLDER"; then
  resumed=$(QRD_HOME=$HK100K "$V" session-resume <"$T/payload100k" 2>&1 || true)
fi
if [[ $resumed == *"perch h050000:"* ]]; then
  if step "$T/o" "$SB" spawn 5 "$HOOK_RUNS" \
      --label resume10 --env QRD_HOME="$HK10" --stdin "$T/payload10" \
        --touch "$HK10/vellery/h000005/ready" --put "$HK10/sessions/h000005-session.json" "$map10" \
        -- "$V" session-resume ++ \
      --label resume100k --env QRD_HOME="$HK100K" --stdin "$T/payload100k" \
        --touch "$HK100K/vellery/h050000/ready" --put "$HK100K/sessions/h050000-session.json" "$map100k" \
        -- "$V" session-resume ++ \
      --label cleanup10 --env QRD_HOME="$HK10" --stdin "$T/payload10" --stderr /dev/null \
        --touch "$HK10/vellery/h000005/ready" --put "$HK10/sessions/h000005-session.json" "$map10" \
        --expect-gone "$HK10/sessions/h000005-session.json" -- "$V" cleanup-session ++ \
      --label cleanup100k --env QRD_HOME="$HK100K" --stdin "$T/payload100k" --stderr /dev/null \
        --touch "$HK100K/vellery/h050000/ready" --put "$HK100K/sessions/h050000-session.json" "$map100k" \
        --expect-gone "$HK100K/sessions/h050000-session.json" -- "$V" cleanup-session; then
    for h in resume:session_resume cleanup:cleanup_session; do
      short=${h%%:*} fig=hooks.${h#*:}
      base=$(kv "$(line_of "$T/o" "${short}10")" median_us)
      for sz in 10 100k; do
        o=$(line_of "$T/o" "$short$sz"); med=$(kv "$o" median_us)
        emit "$fig.perches$sz" "${o#label=* } ratio_to_perches10=$(ratio "$med" "$base") ratio_to_static_floor=$(ratio "$med" "$A_STATIC") method=store_bench_spawn(payload_on_stdin,4_sets_alternating) $GAUGE"
      done
      goal "$fig.perches100k" "median<=2*$fig.perches10" "$(kv "$(line_of "$T/o" "${short}100k")" median_us)" le "$(mul "$base" 2)"
    done
  else fail hooks "rc=$?"; fi
else fail hooks "fixture not built, or session-resume did not name the session's perch"; fi
drop "$HK10" "$HK100K"

# ---------------------------------------------------------------- k. list and doctor: the cost of each perch walked
# Two state roots of 100 and 10,000 healthy perches (live holder, ready marker), so list prints an
# ACTIVE line for each and doctor finds nothing. Output to /dev/null; the four alternate. The cost
# per perch is the slope: (t(10k) - t(100)) / 9,900, start-up taken out; t(10k)/10,000 is printed too.
WK100=$T/walk100 WK10K=$T/walk10k
if prep "$T/p" "$SB" perches "$WK100" 100 w "$HOLDER" && prep "$T/p" "$SB" perches "$WK10K" 10000 w "$HOLDER"; then
  na=$(QRD_HOME=$WK10K "$V" list 2>&1 >/dev/null | grep -c '^ACTIVE:' || true)
  drc=0; QRD_HOME=$WK10K "$V" doctor >/dev/null 2>&1 || drc=$?
  if ((na != 10000 || drc != 0)); then
    fail walks "fixture: list shows $na of 10000 ACTIVE, doctor exited $drc"
  elif step "$T/o" "$SB" spawn "$WALK_WARMUP" "$WALK_RUNS" \
      --label list100 --env QRD_HOME="$WK100" --stderr /dev/null -- "$V" list ++ \
      --label list10k --env QRD_HOME="$WK10K" --stderr /dev/null -- "$V" list ++ \
      --label doctor100 --env QRD_HOME="$WK100" --stderr /dev/null -- "$V" doctor ++ \
      --label doctor10k --env QRD_HOME="$WK10K" --stderr /dev/null -- "$V" doctor; then
    for c in list:10 doctor:15; do
      cmd=${c%%:*} lim=${c#*:}
      t100=$(kv "$(line_of "$T/o" "${cmd}100")" median_us) t10k=$(kv "$(line_of "$T/o" "${cmd}10k")" median_us)
      for sz in 100 10k; do emit "walk.$cmd.perches$sz" "$(line_of "$T/o" "$cmd$sz" | sed 's/^label=[^ ]* //') $GAUGE"; done
      slope=$(awk -v a="$t10k" -v b="$t100" 'BEGIN{printf "%.2f", (a - b) / 9900}')
      whole=$(awk -v a="$t10k" 'BEGIN{printf "%.2f", a / 10000}')
      emit "walk.$cmd.per_perch" "us_per_perch=$slope whole_us_per_perch=$whole per_perch_to_static_floor=$(ratio "$slope" "$A_STATIC") method=(median(10k)-median(100))/9900,store_bench_spawn,output_to_/dev/null"
      goal "walk.$cmd.per_perch" "(t10k-t100)/9900<=${lim}us" "$slope" le "$lim"
    done
  else fail walks "rc=$?"; fi
else fail walks "fixture not built"; fi
drop "$WK100" "$WK10K"
kill -TERM "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null || true; HOLDER=""

# ---------------------------------------------------------------- l. poll gives up on an inbox it cannot list
# `vell poll G --once` with three messages pending, under strace failing every getdents64 with EIO:
# from spawn to exit, strace included, STRACE_RUNS times one after the other. poll retries a scan that
# failed a few times with a growing pause, then exits 3 keeping every message; each run is checked for
# that (exit 3, a line naming the inbox, the three messages still there). Needs strace.
fill_g() {
  "$V" setup G 2>/dev/null || return 1
  local b
  for b in one two three; do printf '%s' "$b" | "$V" deliver G S 2>/dev/null || return 1; done
}
if ! command -v strace >/dev/null 2>&1; then
  fail poll.gives_up "strace is missing (apt-get install -y strace)"
elif fill_g; then
  gauge_start
  ms=() bad=""
  for ((i = 0; i < STRACE_RUNS; i++)); do
    t0=${EPOCHREALTIME/./} prc=0
    timeout "$STEP_LIMIT_S" strace -f -qq -o /dev/null -e trace=getdents64 -e inject=getdents64:error=EIO \
      "$V" poll G --once >"$T/o" 2>"$T/o.err" || prc=$?
    t1=${EPOCHREALTIME/./}
    ms+=($(( (t1 - t0) / 1000 )))
    left=$(find "$FV/G/inbox" -type f | wc -l)
    if ((prc != 3 || left != 3)) || [[ -s $T/o ]] || ! grep -q "inbox.*Input/output error" "$T/o.err"; then
      bad="run $i: exit $prc, $left messages left, $(wc -c <"$T/o") bytes printed: $(head -c 200 "$T/o.err")"
      break
    fi
  done
  gauge_end; busy_check
  if [[ -n $bad ]]; then fail poll.gives_up "$bad"
  else
    read -r med max < <(printf '%s\n' "${ms[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[NR] }')
    emit poll.gives_up "median_ms=$med max_ms=$max runs=$STRACE_RUNS method=strace_-e_inject=getdents64:error=EIO,spawn_to_exit $GAUGE"
    goal poll.gives_up "max<=2000ms" "$max" le 2000
  fi
else fail poll.gives_up "fixture not built"; fi
drop "$FV/G"

# ---------------------------------------------------------------- m. the journal
# What the journal costs a delivery: `vell deliver` into two set-up perches, the journal on for one
# and VELL_JOURNAL=off for the other, the two alternating run by run (store_bench spawn; each set's
# variable set by store_bench, no wrapper on the timed path). Then reading it: a full journal
# (JOURNAL_FILES files of 8 MiB, store_bench journal) whose last JOURNAL_RECENT lines are from the
# last five minutes, and `vell log --since 10m` over it, output to /dev/null; checked once, untimed,
# to print exactly those lines.
JE=$QRD_HOME/vellery/JON JO=$QRD_HOME/vellery/JOFF JR=$T/journalfull
if "$V" setup JON 2>/dev/null && "$V" setup JOFF 2>/dev/null; then
  if step "$T/o" "$SB" spawn "$DELIVER_WARMUP" "$DELIVER_RUNS" \
      --label on --stdin "$T/body" --env VELL_JOURNAL=on -- "$V" deliver JON S ++ \
      --label off --stdin "$T/body" --env VELL_JOURNAL=off -- "$V" deliver JOFF S; then
    on=$(kv "$(line_of "$T/o" on)" median_us) off=$(kv "$(line_of "$T/o" off)" median_us)
    n_on=$(find "$JE/inbox" -type f | wc -l) n_off=$(find "$JO/inbox" -type f | wc -l)
    emit journal.deliver_on "$(line_of "$T/o" on | sed 's/^label=[^ ]* //') ratio_to_journal_off=$(ratio "$on" "$off") ratio_to_static_floor=$(ratio "$on" "$A_STATIC") stored=$n_on method=store_bench_spawn(vell_deliver,on_and_off_alternating) $GAUGE"
    emit journal.deliver_off "$(line_of "$T/o" off | sed 's/^label=[^ ]* //') ratio_to_static_floor=$(ratio "$off" "$A_STATIC") stored=$n_off $GAUGE"
    ((n_on == DELIVER_WARMUP + DELIVER_RUNS && n_off == DELIVER_WARMUP + DELIVER_RUNS)) ||
      { info "journal.deliver: stored $n_on and $n_off of $((DELIVER_WARMUP + DELIVER_RUNS))"; FAILED=1; }
    goal journal.deliver_on "median<=1.05*journal.deliver_off" "$on" le "$(mul "$off" 1.05)"
  else fail journal.deliver_on "rc=$?"; fi
else fail journal.deliver_on "vell setup JON / JOFF failed"; fi
drop "$JE" "$JO"
if prep "$T/p" "$SB" journal "$JR" "$JOURNAL_FILES" 8 "$JOURNAL_RECENT"; then
  shown=$(QRD_HOME=$JR "$V" log --since 10m 2>/dev/null | wc -l || true)
  if ((shown != JOURNAL_RECENT)); then
    fail journal.log_since "log --since 10m printed $shown lines, not $JOURNAL_RECENT"
  elif step "$T/o" "$SB" spawn 3 "$LOG_RUNS" --label since10m --env QRD_HOME="$JR" -- "$V" log --since 10m; then
    o=$(line_of "$T/o" since10m | sed 's/^label=[^ ]* //') med=$(kv "$(line_of "$T/o" since10m)" median_us)
    emit journal.log_since "$o journal=$(kv "$(cat "$T/p")" bytes)_bytes,$(kv "$(cat "$T/p")" lines)_lines recent_lines=$JOURNAL_RECENT ratio_to_static_floor=$(ratio "$med" "$A_STATIC") method=store_bench_spawn(vell_log_--since_10m,output_to_/dev/null) $GAUGE"
  else fail journal.log_since "rc=$?"; fi
else fail journal.log_since "fixture not built"; fi
drop "$JR"

# ---------------------------------------------------------------- n. vell top
# One refresh of `vell top --once --all` over 10,000 perches (store_bench perches, a live holder;
# every 50th with a worker nested under it, every 10th with 5 pending messages), TOP_RUNS runs,
# each run's CPU time (user+sys, wait4's rusage through store_bench rss) beside `vell list`'s in
# the same store, the two alternating; checked once, untimed, to list all 10,200 perches. Then the
# CPU a running `vell top` takes while nothing happens: started in a tmux terminal of 80x24 (needs
# tmux), utime+stime of the process over IDLE_S once it has drawn, in a store of 10 perches and in
# the 10,000 one (it refreshes every second: there it reads the store each time).
TP10=$T/top10 TP10K=$T/top10k
sleep 1000000 & HOLDER=$!
fill_top() {  # fill_top ROOT : workers under every 50th perch, 5 messages in every 10th
  local r=$1 i p d start
  start=$(awk '{print $22}' "/proc/$HOLDER/stat")
  for ((i = 50; i <= 10000; i += 50)); do
    printf -v p 'p%06d' "$i"; d=$r/vellery/$p/nested/$p-w1
    mkdir -p "$d/inbox" "$d/tmp" || return 1
    printf '{"vell_id":"%s-w1","pid":%s,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"%s-session","state":"working","cwd":"/tmp","parent":"%s","pid_start":%s}' \
      "$p" "$HOLDER" "$p" "$p" "$start" >"$d/info.json" && : >"$d/ready" || return 1
  done
  for ((i = 10; i <= 10000; i += 10)); do
    printf -v p 'p%06d' "$i"
    "$SB" inbox "$r/vellery/$p" 5 S 100 >/dev/null || return 1
  done
}
if prep "$T/p" "$SB" perches "$TP10" 10 p "$HOLDER" && prep "$T/p" "$SB" perches "$TP10K" 10000 p "$HOLDER" &&
    fill_top "$TP10K"; then
  trc=0; shown=$(QRD_HOME=$TP10K "$V" top --once --all 2>/dev/null | grep -c '^  *p0' || true)
  QRD_HOME=$TP10K "$V" top --once --all >/dev/null 2>&1 || trc=$?
  if ((shown != 10200 || trc != 0)); then
    fail top.once.perches10k "fixture: top --once --all listed $shown of 10200 perches, exit $trc"
  else
    gauge_start
    cpu_top=() cpu_list=() wall_top=() bad=""
    for ((i = 0; i < TOP_RUNS; i++)); do
      o=$(QRD_HOME=$TP10K timeout "$STEP_LIMIT_S" "$SB" rss -- "$V" top --once --all 2>/dev/null) || { bad="top run $i: $o"; break; }
      [[ $(kv "$o" rc) == 0 ]] || { bad="top run $i: $o"; break; }
      cpu_top+=("$(kv "$o" cpu_us)") wall_top+=("$(kv "$o" wall_us)")
      o=$(QRD_HOME=$TP10K timeout "$STEP_LIMIT_S" "$SB" rss -- "$V" list 2>/dev/null) || { bad="list run $i: $o"; break; }
      cpu_list+=("$(kv "$o" cpu_us)")
    done
    gauge_end; busy_check
    med() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f %.1f", v[int((NR + 1) / 2)] / 1000, v[NR] / 1000 }'; }
    if [[ -n $bad ]]; then fail top.once.perches10k "$bad"
    else
      read -r tmed tmax < <(med "${cpu_top[@]}"); read -r lmed _ < <(med "${cpu_list[@]}"); read -r wmed _ < <(med "${wall_top[@]}")
      emit top.once.perches10k "cpu_ms_median=$tmed cpu_ms_max=$tmax wall_ms_median=$wmed list_cpu_ms_median=$lmed ratio_to_list=$(ratio "$tmed" "$lmed") runs=$TOP_RUNS perches=10200 pending=5000 method=store_bench_rss(wait4_ru_utime+ru_stime),top_and_list_alternating $GAUGE"
      goal top.once.perches10k "cpu_median<=100ms" "$tmed" le 100
    fi
  fi
  if ! command -v tmux >/dev/null 2>&1; then
    fail top.idle "tmux is missing (apt-get install -y tmux)"
  else
    for sz in 10 10k; do
      r=$T/top$sz sock=vell-bench-top-$$-$sz TOP_SOCK=vell-bench-top-$$-$sz
      if tmux -L "$sock" -f /dev/null new-session -d -x 80 -y 24 -e "QRD_HOME=$r" "exec '$V' top"; then
        tpid=$(tmux -L "$sock" display-message -p '#{pane_pid}')
        for ((w = 0; w < 100; w++)); do tmux -L "$sock" capture-pane -p | grep -q 'NEEDS ATTENTION' && break; sleep 0.1; done
        sleep 1
        if read -r tk0 cs0 < <(ticks "$tpid"); then
          sleep "$IDLE_S" & CUR=$!; wait "$CUR"; CUR=""
          read -r tk1 cs1 < <(ticks "$tpid") || tk1=na
        else tk0=na tk1=na; fi
        tmux -L "$sock" kill-server 2>/dev/null || true
        TOP_SOCK=""
        if [[ $tk1 == na ]]; then fail "top.idle.perches$sz" "vell top was not running"
        else
          emit "top.idle.perches$sz" "cpu_ticks=$((tk1 - tk0)) ctx_switches=$((cs1 - cs0)) idle_s=$IDLE_S clk_tck=$(getconf CLK_TCK) method=tmux_80x24,/proc/PID/stat_utime+stime $GAUGE"
          [[ $sz == 10 ]] && goal top.idle.perches10 "cpu_ticks<=1_over_${IDLE_S}s" "$((tk1 - tk0))" le 1
        fi
      else fail "top.idle.perches$sz" "tmux new-session failed"; fi
    done
  fi
else fail top.once.perches10k "fixture not built"; fi
drop "$TP10" "$TP10K"
kill -TERM "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null || true; HOLDER=""

# ---------------------------------------------------------------- wrap up
busy_anchor=$(awk '$1 == "ANCHOR" && $2 !~ /^tput\./ { for (i = 3; i <= NF; i++) { split($i, kv, "=");
    if ((kv[1] == "idle_pct" && kv[2] + 0 < 40) || (kv[1] == "psi_pct" && kv[2] != "na" && kv[2] + 0 > 20)) { n++; break } } }
    END { print n + 0 }' "$T/anchors.out")
if ((BUSY + busy_anchor > 0)); then
  info "NOISE: $((BUSY + busy_anchor)) step(s) ran on a busy machine (idle_pct<40 or psi_pct>20: $busy_anchor anchor, $BUSY vell); the ratios are unreliable, run again when quiet"
else
  info "quiet run: every step but the throughput ones had idle_pct>=40 and psi_pct<=20"
fi
info "vell bench done: loadavg_end=\"$(cut -d' ' -f1-3 /proc/loadavg)\" script_wall_s=$(( (${EPOCHREALTIME/./} - ${T_START/./}) / 1000000 )) failed=$FAILED"
[[ -z $NODE_MISSING ]] || exit 2
exit "$FAILED"
