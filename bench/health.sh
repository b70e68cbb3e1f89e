#!/usr/bin/env bash
# GET /health through velmoran and through nginx serving the same fixed JSON body: each server
# alone on one core, one after the other, driven by wrk on the other core (64 keep-alive
# connections). Prints requests/s, p99 latency and the ratios velmoran/nginx.
#
# Knobs: DURATION (wrk run, default 10s), WARMUP (default 2s), CONNECTIONS (default 64),
# BUILD_DIR / VELMORAN_BIN, SERVER_CPU / CLIENT_CPU.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

DURATION="${DURATION:-10s}"
WARMUP="${WARMUP:-2s}"
CONNECTIONS="${CONNECTIONS:-64}"
HEALTH_BODY='{"service":"velmoran","status":"healthy","version":"0.1.0"}'

need_cmd taskset wrk node curl
need_file "$VELMORAN_BIN"
[[ -x "$NGINX_BIN" ]] || die "nginx not found"
bench_init

# velmoran
port="$(free_port)"
cat >"$BENCH_TMP/velmoran.yaml" <<EOF
server:
  bind: "127.0.0.1:$port"
logging:
  level: "warn"
EOF
start_velmoran "$SERVER_CPU" "$BENCH_TMP/velmoran.yaml" "$BENCH_TMP/velmoran.log" "$port"
body="$(curl -sf "http://127.0.0.1:$port/health")" || die "velmoran /health failed"
[[ "$body" == "$HEALTH_BODY" ]] || echo "warning: unexpected velmoran health body: $body" >&2
run_wrk "$BENCH_TMP/warm.txt" "$CONNECTIONS" "$WARMUP" "http://127.0.0.1:$port/health"
run_wrk "$BENCH_TMP/velmoran.txt" "$CONNECTIONS" "$DURATION" "http://127.0.0.1:$port/health"
stop_tracked "$VELMORAN_PID"

# nginx
port="$(free_port)"
{
  nginx_conf_head 4096
  cat <<EOF
  server {
    listen 127.0.0.1:$port;
    location / { return 200 '$HEALTH_BODY'; }
  }
}
EOF
} >"$BENCH_TMP/nginx.conf"
start_nginx "$SERVER_CPU" "$BENCH_TMP/nginx.conf" "$port"
body="$(curl -sf "http://127.0.0.1:$port/health")" || die "nginx /health failed"
[[ "$body" == "$HEALTH_BODY" ]] || echo "warning: unexpected nginx health body: $body" >&2
run_wrk "$BENCH_TMP/warm.txt" "$CONNECTIONS" "$WARMUP" "http://127.0.0.1:$port/health"
run_wrk "$BENCH_TMP/nginx.txt" "$CONNECTIONS" "$DURATION" "http://127.0.0.1:$port/health"
stop_tracked "$NGINX_PID"

v_rps="$(wrk_rps "$BENCH_TMP/velmoran.txt")"
v_p99="$(wrk_pct "$BENCH_TMP/velmoran.txt" 99)"
n_rps="$(wrk_rps "$BENCH_TMP/nginx.txt")"
n_p99="$(wrk_pct "$BENCH_TMP/nginx.txt" 99)"

echo
echo "== /health, 1 server core, wrk -t1 -c$CONNECTIONS -d$DURATION =="
printf '%-10s %12s %12s\n' target 'req/s' 'p99 (us)'
printf '%-10s %12s %12s\n' velmoran "$v_rps" "$v_p99"
printf '%-10s %12s %12s\n' nginx "$n_rps" "$n_p99"
echo "ratio velmoran/nginx: req/s $(ratio "$v_rps" "$n_rps")  p99 $(ratio "$v_p99" "$n_p99")"
