#!/usr/bin/env bash
# Non-streaming chat completions: what a proxy adds over talking to the model server directly.
# The fake model server runs on the client core; velmoran (or nginx with proxy_pass and a kept-alive
# upstream pool, in its place) runs alone on the server core. Two bodies, both routed remote
# without cutting: ~300 B and a ~1 MiB coding conversation. For each: p50/p99 latency at one
# connection and requests/s at 64 connections, direct / velmoran / nginx.
#
# Knobs: DURATION (each wrk run, default 10s), WARMUP (default 2s), CONNECTIONS (default 64),
# FAKE_THREADS (default 1), BUILD_DIR / VELMORAN_BIN / FAKE_BIN, SERVER_CPU / CLIENT_CPU.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

DURATION="${DURATION:-10s}"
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

declare -A P50 P99 RPS
# measure TARGET URL: both bodies, latency at one connection, throughput at many.
measure() {
  local target="$1" url="$2" size out
  for size in small large; do
    export BODY_FILE="$BENCH_TMP/$size.json"
    check_chat "$url" "$BODY_FILE"
    run_wrk "$BENCH_TMP/warm.txt" "$CONNECTIONS" "$WARMUP" "$url" "$BENCH_DIR/lib/post.lua"
    out="$BENCH_TMP/$target-$size-c1.txt"
    run_wrk "$out" 1 "$DURATION" "$url" "$BENCH_DIR/lib/post.lua"
    P50[$target-$size]="$(wrk_pct "$out" 50)"
    P99[$target-$size]="$(wrk_pct "$out" 99)"
    out="$BENCH_TMP/$target-$size-c$CONNECTIONS.txt"
    run_wrk "$out" "$CONNECTIONS" "$DURATION" "$url" "$BENCH_DIR/lib/post.lua"
    RPS[$target-$size]="$(wrk_rps "$out")"
    echo "  $target $size: p50 ${P50[$target-$size]}us p99 ${P99[$target-$size]}us," \
      "${RPS[$target-$size]} req/s at $CONNECTIONS connections"
  done
}

echo "direct to the fake server"
measure direct "http://127.0.0.1:$FAKE_PORT$PATH_CHAT"

echo "through velmoran"
port="$(free_port)"
velmoran_chat_config "$port" "$FAKE_PORT" >"$BENCH_TMP/velmoran.yaml"
start_velmoran "$SERVER_CPU" "$BENCH_TMP/velmoran.yaml" "$BENCH_TMP/velmoran.log" "$port"
measure velmoran "http://127.0.0.1:$port$PATH_CHAT"
stop_tracked "$VELMORAN_PID"

echo "through nginx"
port="$(free_port)"
nginx_proxy_conf "$port" "$FAKE_PORT" on >"$BENCH_TMP/nginx.conf"
start_nginx "$SERVER_CPU" "$BENCH_TMP/nginx.conf" "$port"
measure nginx "http://127.0.0.1:$port$PATH_CHAT"
stop_tracked "$NGINX_PID"

echo
echo "== non-streaming chat, latency at 1 connection (us), req/s at $CONNECTIONS connections =="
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
