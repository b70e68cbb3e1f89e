#!/usr/bin/env bash
# Streamed answers translated by velmoran: an Anthropic Messages and an OpenAI Responses request,
# streamed, to a chat upstream (the fake model server), each event translated as it arrives. Time
# to first event at one connection (bin/bench_ttfe, sequential) of streams of EVENTS events sent
# back to back, for four targets: the fake server directly (chat), velmoran relaying chat, and
# velmoran translating chat to Messages and to Responses. What velmoran adds is each target's time
# less the direct one of the same round; the translated streams' added time is compared with the
# chat relay's. velmoran runs alone on the server core; the fake server and the client share the
# other. The four are measured in turn, ROUNDS times, and each figure is the median: a shared
# machine drifts by a factor of two within minutes.
#
# Knobs: ROUNDS (3), EVENTS (200), TTFE_COUNT (500), SERVER_RT (1: velmoran and the fake server
# at real-time priority too, where allowed; 0 schedules them as chat_stream.sh does),
# BUILD_DIR / VELMORAN_BIN / FAKE_BIN / TTFE_BIN, SERVER_CPU / CLIENT_CPU.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ROUNDS="${ROUNDS:-3}"
EVENTS="${EVENTS:-200}"
TTFE_COUNT="${TTFE_COUNT:-500}"
SERVER_RT="${SERVER_RT:-1}"
TARGETS=(direct chat messages responses)

need_cmd taskset node curl
need_file "$VELMORAN_BIN"
need_file "$FAKE_BIN"
need_file "$TTFE_BIN"

bench_init
# On a loaded machine velmoran and the fake server would wait behind other work on their cores,
# milliseconds at a time, at every wake-up, and the time velmoran adds would be mostly that. The
# fake server stays below the client, which must preempt it at the first event.
if [[ "$SERVER_RT" == 1 && ${#CLIENT_RT[@]} -gt 0 ]]; then
  VELMORAN_RT=(chrt -f 10)
  FAKE_RT=(chrt -f 5)
fi
node "$BENCH_DIR/lib/bodies.mjs" stream "$EVENTS" 0 >"$BENCH_TMP/chat.json"
node "$BENCH_DIR/lib/bodies.mjs" stream-messages >"$BENCH_TMP/messages.json"
node "$BENCH_DIR/lib/bodies.mjs" stream-responses >"$BENCH_TMP/responses.json"

# A translated request reaches the fake server without its x_fake script: the server's own
# default gives it the same EVENTS events as the chat body asks for.
start_fake "$CLIENT_CPU" 1 --stream-events "$EVENTS"
wait_port "$FAKE_PORT" 10 || die "fake model server not reachable"
VELMORAN_PORT="$(free_port)"
velmoran_chat_config "$VELMORAN_PORT" "$FAKE_PORT" >"$BENCH_TMP/velmoran.yaml"
start_velmoran "$SERVER_CPU" "$BENCH_TMP/velmoran.yaml" "$BENCH_TMP/velmoran.log" "$VELMORAN_PORT"

declare -A URL API BODY LAST DELTA TTFE50 TTFE99 ADD50 ADD99
URL[direct]="http://127.0.0.1:$FAKE_PORT/v1/chat/completions"
URL[chat]="http://127.0.0.1:$VELMORAN_PORT/v1/chat/completions"
URL[messages]="http://127.0.0.1:$VELMORAN_PORT/v1/messages"
URL[responses]="http://127.0.0.1:$VELMORAN_PORT/v1/responses"
for target in "${TARGETS[@]}"; do API[$target]=chat BODY[$target]="$BENCH_TMP/chat.json"; done
API[messages]=messages BODY[messages]="$BENCH_TMP/messages.json"
API[responses]=responses BODY[responses]="$BENCH_TMP/responses.json"
# The last event of each API, and the line of each content delta.
LAST[chat]='^data: \[DONE\]' LAST[messages]='^event: message_stop'
LAST[responses]='^event: response.completed'
DELTA[chat]='^data: .*"content":"tok' DELTA[messages]='^event: content_block_delta'
DELTA[responses]='^event: response.output_text.delta'

# One stream of each target must end cleanly with all its events before any is timed.
for target in "${TARGETS[@]}"; do
  check_chat "${URL[$target]}" "${BODY[$target]}"
  api="${API[$target]}"
  grep -q "${LAST[$api]}" "$BENCH_TMP/check.out" || die "$target: the stream did not end cleanly"
  deltas="$(grep -c "${DELTA[$api]}" "$BENCH_TMP/check.out" || true)"
  ((deltas == EVENTS)) || die "$target: $deltas content events, expected $EVENTS"
done

# measure TARGET ROUND: one p50 and p99 per round, and the time added over that round's direct.
measure() {
  local target="$1" round="$2" line p50 p99
  line="$(taskset -c "$CLIENT_CPU" "${CLIENT_RT[@]}" "$TTFE_BIN" --api "${API[$target]}" \
    "${URL[$target]}" "${BODY[$target]}" "$TTFE_COUNT" 20)" || die "$target: ttfe failed: $line"
  [[ "$line" == *" errors=0"* ]] || echo "warning: $target: $line" >&2
  p50="$(sed -n 's/.*p50_us=\([0-9.]*\).*/\1/p' <<<"$line")"
  p99="$(sed -n 's/.*p99_us=\([0-9.]*\).*/\1/p' <<<"$line")"
  TTFE50[$target]+="$p50 " TTFE99[$target]+="$p99 "
  if [[ "$target" == direct ]]; then
    direct50="$p50" direct99="$p99"
    echo "  round $round direct: ttfe p50 ${p50}us p99 ${p99}us"
  else
    ADD50[$target]+="$(diff_us "$p50" "$direct50") "
    ADD99[$target]+="$(diff_us "$p99" "$direct99") "
    echo "  round $round $target: ttfe p50 ${p50}us p99 ${p99}us," \
      "added p50 $(diff_us "$p50" "$direct50")us"
  fi
}

for ((round = 1; round <= ROUNDS; round++)); do
  for target in "${TARGETS[@]}"; do measure "$target" "$round"; done
done
for target in "${TARGETS[@]}"; do
  TTFE50[$target]="$(median ${TTFE50[$target]})"
  TTFE99[$target]="$(median ${TTFE99[$target]})"
  ADD50[$target]="$(median ${ADD50[$target]:-})"
  ADD99[$target]="$(median ${ADD99[$target]:-})"
done

echo
echo "== translated streams to a chat upstream: $EVENTS events a stream, time to first event" \
  "at 1 connection, medians of $ROUNDS rounds =="
printf '%-10s %14s %14s %15s %15s\n' target 'ttfe p50 (us)' 'ttfe p99 (us)' 'added p50 (us)' \
  'added p99 (us)'
for target in "${TARGETS[@]}"; do
  printf '%-10s %14s %14s %15s %15s\n' "$target" "${TTFE50[$target]}" "${TTFE99[$target]}" \
    "${ADD50[$target]:--}" "${ADD99[$target]:--}"
done
echo "added time over direct, translated / chat relay (p50):" \
  "added_ratio_messages=$(ratio "${ADD50[messages]}" "${ADD50[chat]}")" \
  "added_ratio_responses=$(ratio "${ADD50[responses]}" "${ADD50[chat]}")"
echo "the same at p99: added_ratio_p99_messages=$(ratio "${ADD99[messages]}" "${ADD99[chat]}")" \
  "added_ratio_p99_responses=$(ratio "${ADD99[responses]}" "${ADD99[chat]}")"
