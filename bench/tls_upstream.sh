#!/usr/bin/env bash
# New TLS connections to a remote upstream. STREAMS streaming chat requests are opened at once
# through velmoran, and then through nginx, to an HTTPS model server (lib/tls_upstream.mjs, one
# event a second). Every stream runs on its own upstream connection, so each one costs the proxy
# a TLS handshake with certificate verification, in full or resuming a session it has. Reported
# per proxy: the CPU time it spent until all streams were open, per stream, its resident memory
# per open stream, and how many of its handshakes the upstream saw in full and resumed. The key
# exchange dominates: it runs in every TLS 1.3 handshake, resumed ones too, with the first group
# of the system's OpenSSL configuration, while a resumed TLS 1.2 handshake has none.
#
# The upstream's certificate comes from a throwaway CA made here, appended to a copy of the system
# bundle. velmoran's TLS context takes OpenSSL's default trust paths, so it is pointed at that
# bundle with SSL_CERT_FILE (SSL_CERT_DIR names no directory, so that it looks up no hashed
# certificate directory either); nginx is told to trust the same bundle
# (proxy_ssl_trusted_certificate). Both verify against the whole system store plus that CA, and
# nothing outside the scratch directory changes, so no root is needed.
#
# Knobs: STREAMS (400), HOLD_SECONDS (10), BUILD_DIR / VELMORAN_BIN, SERVER_CPU / CLIENT_CPU.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

STREAMS="${STREAMS:-400}"
HOLD_SECONDS="${HOLD_SECONDS:-10}"
RAMP_SECONDS=60
HOLD_PARALLEL="$STREAMS"

need_cmd taskset node openssl curl
need_file "$VELMORAN_BIN"
[[ -x "$NGINX_BIN" ]] || die "nginx not found"
ulimit -n "$(ulimit -Hn)"

bench_init
tls="$BENCH_TMP/tls"
make_tls_files "$tls"

# Long enough to outlast the ramp and the hold.
taskset -c "$CLIENT_CPU" node "$BENCH_DIR/lib/tls_upstream.mjs" "$tls/server.key" \
  "$tls/server.crt" $((RAMP_SECONDS + HOLD_SECONDS + 30)) >"$BENCH_TMP/upstream.out" 2>&1 &
BENCH_PIDS+=("$!")
for ((i = 0; i < 100; i++)); do
  UP_PORT="$(sed -n 's/^listening \([0-9]*\)/\1/p' "$BENCH_TMP/upstream.out")"
  [[ -n "$UP_PORT" ]] && break
  sleep 0.1
done
[[ -n "${UP_PORT:-}" ]] || { cat "$BENCH_TMP/upstream.out" >&2; die "TLS upstream did not start"; }
node "$BENCH_DIR/lib/bodies.mjs" stream 1 0 >"$BENCH_TMP/body.json"

declare -A HOLD_OPEN HOLD_CPU_MS RSS0 RSS1 PER_STREAM CPU_PER FULL RESUMED
TARGETS=(velmoran nginx nginx-tls1.3)

# Full and resumed handshakes the upstream has seen so far, as "FULL RESUMED".
handshakes() {
  local last
  last="$(sed -n 's/^handshakes full=\([0-9]*\) resumed=\([0-9]*\)$/\1 \2/p' \
    "$BENCH_TMP/upstream.out" | tail -n1)"
  echo "${last:-0 0}"
}

# hold_counted TARGET PORT PID: hold_streams, and the handshakes the upstream saw meanwhile.
hold_counted() {
  local before after
  sleep 1.5 # the upstream reports once a second
  read -r -a before <<<"$(handshakes)"
  hold_streams "$1" "$2" "$3" "$BENCH_TMP/body.json" "$STREAMS"
  read -r -a after <<<"$(handshakes)"
  FULL[$1]=$((after[0] - before[0]))
  RESUMED[$1]=$((after[1] - before[1]))
}

VELMORAN_PORT="$(free_port)"
velmoran_chat_config "$VELMORAN_PORT" "$UP_PORT" |
  sed 's#url: "http://#url: "https://#' >"$BENCH_TMP/velmoran.yaml"
SSL_CERT_FILE="$tls/bundle.crt" SSL_CERT_DIR="$tls/no-cert-dir" \
  taskset -c "$SERVER_CPU" "$VELMORAN_BIN" -c "$BENCH_TMP/velmoran.yaml" \
  >"$BENCH_TMP/velmoran.log" 2>&1 &
VELMORAN_PID=$!
BENCH_PIDS+=("$VELMORAN_PID")
wait_port "$VELMORAN_PORT" 10 || { cat "$BENCH_TMP/velmoran.log" >&2; die "velmoran did not start"; }
check_chat "http://127.0.0.1:$VELMORAN_PORT/v1/chat/completions" "$BENCH_TMP/body.json"
# The check's own connection goes before the measurement starts.
sleep 2
hold_counted velmoran "$VELMORAN_PORT" "$VELMORAN_PID"
stop_tracked "$VELMORAN_PID"

# nginx twice: with the upstream protocols of its own default (TLS 1.2 only up to nginx 1.23.3,
# whose resumed handshakes need no key exchange), and with TLS 1.3 allowed, as velmoran does.
for target in nginx nginx-tls1.3; do
  protocols=""
  [[ "$target" == nginx-tls1.3 ]] && protocols="proxy_ssl_protocols TLSv1.2 TLSv1.3;"
  NGINX_PORT="$(free_port)"
  {
    nginx_conf_head 65536
    cat <<EOF
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location / {
      proxy_pass https://127.0.0.1:$UP_PORT;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_read_timeout 600s;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $tls/bundle.crt;
      proxy_ssl_name localhost;
      $protocols
    }
  }
}
EOF
  } >"$BENCH_TMP/nginx.conf"
  start_nginx "$SERVER_CPU" "$BENCH_TMP/nginx.conf" "$NGINX_PORT"
  check_chat "http://127.0.0.1:$NGINX_PORT/v1/chat/completions" "$BENCH_TMP/body.json"
  worker="$(pgrep -P "$NGINX_PID" | head -n1)"
  [[ -n "$worker" ]] || die "nginx worker not found"
  hold_counted "$target" "$NGINX_PORT" "$worker"
  stop_tracked "$NGINX_PID"
done

echo
echo "== $STREAMS streams opened at once, each on a new TLS connection to the upstream =="
printf '%-13s %7s %16s %16s %21s\n' target opened 'CPU/stream (ms)' 'KiB/open stream' \
  'handshakes full/res.'
for target in "${TARGETS[@]}"; do
  per_ms="$(awk -v c="${HOLD_CPU_MS[$target]}" -v n="${HOLD_OPEN[$target]}" \
    'BEGIN { if (n + 0 == 0) print "n/a"; else printf "%.2f\n", c / n }')"
  CPU_PER[$target]="$per_ms"
  printf '%-13s %7s %16s %16s %21s\n' "$target" "${HOLD_OPEN[$target]}" "$per_ms" \
    "${PER_STREAM[$target]}" "${FULL[$target]}/${RESUMED[$target]}"
done
for target in nginx nginx-tls1.3; do
  echo "ratio velmoran/$target: CPU per stream" \
    "$(ratio "${CPU_PER[velmoran]}" "${CPU_PER[$target]}")," \
    "memory per stream $(ratio "${PER_STREAM[velmoran]}" "${PER_STREAM[$target]}")"
done
