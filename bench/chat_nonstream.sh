#!/usr/bin/env bash
# Non-streaming chat completions: what a proxy adds over talking to the model server directly.
# The fake model server runs on the client core; velmoran (or nginx with proxy_pass and a kept-alive
# upstream pool, in its place) runs alone on the server core. Two bodies, both routed remote
# without cutting: ~300 B and a ~1 MiB coding conversation. For each: p50/p99 latency at one
# connection and requests/s at 64 connections, direct / velmoran / nginx.
# A shared machine drifts by a factor of two within minutes, so the three targets are measured in
# turn, ROUNDS times, and each figure is the median over the rounds.
#
# Knobs: DURATION (each wrk run, default 5s), WARMUP (default 2s), ROUNDS (default 3),
# CONNECTIONS (default 64), FAKE_THREADS (default 1), BUILD_DIR / VELMORAN_BIN / FAKE_BIN,
# SERVER_CPU / CLIENT_CPU.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-3}"
WARMUP="${WARMUP:-2s}"
CONNECTIONS="${CONNECTIONS:-64}"
FAKE_THREADS="${FAKE_THREADS:-1}"
PATH_CHAT="/v1/chat/completions"

need_cmd taskset wrk node curl
need_file "$VELMORAN_BIN"
need_file "$FAKE_BIN"
[[ -x "$NGINX_BIN" ]] || die "nginx not found"
bench_init

node "$BENCH_DIR/lib/bodies.mjs" small >"$BENCH_TMP/small.json"
node "$BENCH_DIR/lib/bodies.mjs" large >"$BENCH_TMP/large.json"
echo "bodies: small $(wc -c <"$BENCH_TMP/small.json") B, large $(wc -c <"$BENCH_TMP/large.json") B"

start_fake "$CLIENT_CPU" "$FAKE_THREADS"
wait_port "$FAKE_PORT" 10 || die "fake model server not reachable"

declare -A P50 P99 RPS URL
# measure TARGET ROUND: both bodies against TARGET; one value per round is kept for the medians.
measure() {
  local target="$1" round="$2" url="${URL[$1]}" size out key p50 p99 rps
  for size in small large; do
    key="$target-$size"
    export BODY_FILE="$BENCH_TMP/$size.json"
    check_chat "$url" "$BODY_FILE"
    run_wrk "$BENCH_TMP/warm.txt" "$CONNECTIONS" "$WARMUP" "$url" "$BENCH_DIR/lib/post.lua"
    out="$BENCH_TMP/$key-c1-$round.txt"
    run_wrk "$out" 1 "$DURATION" "$url" "$BENCH_DIR/lib/post.lua"
    p50="$(wrk_pct "$out" 50)" p99="$(wrk_pct "$out" 99)"
    out="$BENCH_TMP/$key-c$CONNECTIONS-$round.txt"
    run_wrk "$out" "$CONNECTIONS" "$DURATION" "$url" "$BENCH_DIR/lib/post.lua"
    rps="$(wrk_rps "$out")"
    P50[$key]+="$p50 " P99[$key]+="$p99 " RPS[$key]+="$rps "
    echo "  round $round $target $size: p50 ${p50}us p99 ${p99}us, $rps req/s at $CONNECTIONS" \
      "connections"
  done
}

URL[direct]="http://127.0.0.1:$FAKE_PORT$PATH_CHAT"

start_proxies on
URL[velmoran]="http://127.0.0.1:$VELMORAN_PORT$PATH_CHAT"
URL[nginx]="http://127.0.0.1:$NGINX_PORT$PATH_CHAT"

for ((round = 1; round <= ROUNDS; round++)); do
  for target in direct velmoran nginx; do measure "$target" "$round"; done
done
for key in "${!RPS[@]}"; do
  P50[$key]="$(median ${P50[$key]})"
  P99[$key]="$(median ${P99[$key]})"
  RPS[$key]="$(median ${RPS[$key]})"
done

echo
echo "== non-streaming chat, latency at 1 connection (us), req/s at $CONNECTIONS connections," \
  "medians of $ROUNDS rounds =="
printf '%-6s %-9s %10s %10s %12s %14s %14s\n' body target p50 p99 'req/s' 'added p50' 'added p99'
for size in small large; do
  for target in direct velmoran nginx; do
    key="$target-$size"
    if [[ "$target" == direct ]]; then
      added50="-" added99="-"
    else
      added50="$(diff_us "${P50[$key]}" "${P50[direct-$size]}")"
      added99="$(diff_us "${P99[$key]}" "${P99[direct-$size]}")"
    fi
    printf '%-6s %-9s %10s %10s %12s %14s %14s\n' "$size" "$target" "${P50[$key]}" "${P99[$key]}" \
      "${RPS[$key]}" "$added50" "$added99"
  done
done
for size in small large; do
  v50="$(diff_us "${P50[velmoran-$size]}" "${P50[direct-$size]}")"
  n50="$(diff_us "${P50[nginx-$size]}" "${P50[direct-$size]}")"
  v99="$(diff_us "${P99[velmoran-$size]}" "${P99[direct-$size]}")"
  n99="$(diff_us "${P99[nginx-$size]}" "${P99[direct-$size]}")"
  echo "$size: velmoran/nginx added p50 $(ratio "$v50" "$n50"), added p99 $(ratio "$v99" "$n99")," \
    "req/s $(ratio "${RPS[velmoran-$size]}" "${RPS[nginx-$size]}")"
done
