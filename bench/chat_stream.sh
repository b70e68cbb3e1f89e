#!/usr/bin/env bash
# Streaming chat completions through velmoran, against the fake model server directly and nginx
# (proxy_buffering off) in velmoran's place. The proxy under test runs alone on the server core;
# the fake server and the clients share the other.
#  1. Streams of EVENTS events sent back to back: time to first event at one connection
#     (bin/bench_ttfe, sequential), and whole streams per second at STREAM_CONNECTIONS (wrk).
#     The three targets are measured in turn, ROUNDS times, and each figure is the median: a
#     shared machine drifts by a factor of two within minutes.
#  2. Open streams: HOLD_TARGET streams open at once, one event a second each
#     (lib/hold_streams.mjs); the proxy's resident memory before and with them open.
#
# Knobs: DURATION (wrk run, default 5s), WARMUP (2s), ROUNDS (3), EVENTS (200),
# STREAM_CONNECTIONS (16), TTFE_COUNT (500), HOLD_TARGET (20000, lowered to what the descriptor limit allows: a proxy needs
# two descriptors a stream), HOLD_SECONDS (15), RAMP_SECONDS (120), HOLD_PARALLEL (256),
# HOLD_CONTEXT_KB (0: the held streams carry a conversation of about this many KiB before their
# question, as a coding tool's do), SKIP_HOLD=1, BUILD_DIR / VELMORAN_BIN / FAKE_BIN,
# SERVER_CPU / CLIENT_CPU.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-3}"
WARMUP="${WARMUP:-2s}"
EVENTS="${EVENTS:-200}"
STREAM_CONNECTIONS="${STREAM_CONNECTIONS:-16}"
TTFE_COUNT="${TTFE_COUNT:-500}"
HOLD_TARGET="${HOLD_TARGET:-20000}"
HOLD_SECONDS="${HOLD_SECONDS:-15}"
RAMP_SECONDS="${RAMP_SECONDS:-120}"
HOLD_PARALLEL="${HOLD_PARALLEL:-256}"
HOLD_CONTEXT_KB="${HOLD_CONTEXT_KB:-0}"
SKIP_HOLD="${SKIP_HOLD:-0}"
PATH_CHAT="/v1/chat/completions"

need_cmd taskset wrk node curl
need_file "$VELMORAN_BIN"
need_file "$FAKE_BIN"
need_file "$TTFE_BIN"
[[ -x "$NGINX_BIN" ]] || die "nginx not found"

# Each open stream holds a client socket in the client and two in the proxy. Processes started
# from here inherit the raised limit.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fd_limit="$(ulimit -n)"
hold_count="$HOLD_TARGET"
# A margin for listeners, logs and sockets still closing.
max_by_fds=$(((fd_limit - 2000) / 2))
if ((hold_count > max_by_fds)); then
  echo "note: descriptor limit $fd_limit allows $max_by_fds streams through a proxy;" \
    "holding $max_by_fds of the $HOLD_TARGET asked" >&2
  hold_count="$max_by_fds"
fi
# One source address has ~28k ephemeral ports towards one destination.
local_addresses=0
if ((hold_count > 25000)); then local_addresses=$(((hold_count + 19999) / 20000)); fi

bench_init
node "$BENCH_DIR/lib/bodies.mjs" stream "$EVENTS" 0 >"$BENCH_TMP/stream.json"
# Long enough to outlast the ramp and the hold: one event a second.
node "$BENCH_DIR/lib/bodies.mjs" stream "$((RAMP_SECONDS + HOLD_SECONDS + 60))" 1000 \
  "$HOLD_CONTEXT_KB" >"$BENCH_TMP/hold.json"

start_fake "$CLIENT_CPU" 1
wait_port "$FAKE_PORT" 10 || die "fake model server not reachable"

declare -A TTFE50 TTFE99 SPS HOLD_OPEN HOLD_CPU_MS RSS0 RSS1 PER_STREAM URL

# measure TARGET ROUND: one value per round is kept for the medians.
measure() {
  local target="$1" round="$2" url="${URL[$1]}" line out p50 p99 sps
  check_chat "$url" "$BENCH_TMP/stream.json"
  grep -q '\[DONE\]' "$BENCH_TMP/check.out" || die "$target: stream did not end with [DONE]"
  line="$(taskset -c "$CLIENT_CPU" "${CLIENT_RT[@]}" "$TTFE_BIN" "$url" "$BENCH_TMP/stream.json" \
    "$TTFE_COUNT" 20)" || die "$target: ttfe failed: $line"
  p50="$(sed -n 's/.*p50_us=\([0-9.]*\).*/\1/p' <<<"$line")"
  p99="$(sed -n 's/.*p99_us=\([0-9.]*\).*/\1/p' <<<"$line")"
  [[ "$line" == *" errors=0"* ]] || echo "warning: $target: $line" >&2
  export BODY_FILE="$BENCH_TMP/stream.json"
  run_wrk "$BENCH_TMP/warm.txt" "$STREAM_CONNECTIONS" "$WARMUP" "$url" "$BENCH_DIR/lib/post.lua"
  out="$BENCH_TMP/$target-streams-$round.txt"
  run_wrk "$out" "$STREAM_CONNECTIONS" "$DURATION" "$url" "$BENCH_DIR/lib/post.lua"
  sps="$(wrk_rps "$out")"
  TTFE50[$target]+="$p50 " TTFE99[$target]+="$p99 " SPS[$target]+="$sps "
  echo "  round $round $target: ttfe p50 ${p50}us p99 ${p99}us, $sps streams/s at" \
    "$STREAM_CONNECTIONS connections"
}

URL[direct]="http://127.0.0.1:$FAKE_PORT$PATH_CHAT"

# As many nginx connections as descriptors: it starts closing idle ones well before it runs out.
start_proxies off "$fd_limit"
URL[velmoran]="http://127.0.0.1:$VELMORAN_PORT$PATH_CHAT"
URL[nginx]="http://127.0.0.1:$NGINX_PORT$PATH_CHAT"

for ((round = 1; round <= ROUNDS; round++)); do
  for target in direct velmoran nginx; do measure "$target" "$round"; done
done
for target in direct velmoran nginx; do
  TTFE50[$target]="$(median ${TTFE50[$target]})"
  TTFE99[$target]="$(median ${TTFE99[$target]})"
  SPS[$target]="$(median ${SPS[$target]})"
done

[[ "$SKIP_HOLD" == 1 ]] ||
  hold_streams velmoran "$VELMORAN_PORT" "$VELMORAN_PID" "$BENCH_TMP/hold.json" "$hold_count" \
    "$local_addresses"
stop_tracked "$VELMORAN_PID"
if [[ "$SKIP_HOLD" != 1 ]]; then
  # The master only supervises: the worker holds the connections.
  worker="$(pgrep -P "$NGINX_PID" | head -n1)"
  [[ -n "$worker" ]] || die "nginx worker not found"
  hold_streams nginx "$NGINX_PORT" "$worker" "$BENCH_TMP/hold.json" "$hold_count" "$local_addresses"
fi
stop_tracked "$NGINX_PID"

echo
echo "== streaming chat: $EVENTS events a stream, medians of $ROUNDS rounds =="
printf '%-9s %14s %14s %12s\n' target 'ttfe p50 (us)' 'ttfe p99 (us)' 'streams/s'
for target in direct velmoran nginx; do
  printf '%-9s %14s %14s %12s\n' "$target" "${TTFE50[$target]}" "${TTFE99[$target]}" "${SPS[$target]}"
done
echo "ratio velmoran/nginx: ttfe p50 $(ratio "${TTFE50[velmoran]}" "${TTFE50[nginx]}")," \
  "ttfe p99 $(ratio "${TTFE99[velmoran]}" "${TTFE99[nginx]}"), streams/s $(ratio "${SPS[velmoran]}" "${SPS[nginx]}")"
echo "added ttfe over direct (p50): velmoran $(diff_us "${TTFE50[velmoran]}" "${TTFE50[direct]}")us," \
  "nginx $(diff_us "${TTFE50[nginx]}" "${TTFE50[direct]}")us"
if [[ "$SKIP_HOLD" != 1 ]]; then
  echo "== open streams (asked $hold_count, one event a second) =="
  printf '%-9s %8s %12s %12s %12s\n' target open 'RSS0 KiB' 'RSS KiB' 'KiB/stream'
  for target in velmoran nginx; do
    printf '%-9s %8s %12s %12s %12s\n' "$target" "${HOLD_OPEN[$target]}" "${RSS0[$target]}" \
      "${RSS1[$target]}" "${PER_STREAM[$target]}"
  done
  echo "ratio velmoran/nginx memory per stream: $(ratio "${PER_STREAM[velmoran]}" "${PER_STREAM[nginx]}")"
fi
