# Shared helpers of the shell benchmarks: locating the binaries, starting pinned processes on
# loopback, stopping them on exit, and reading wrk's report. Sourced, never run.
# Every wait here is bounded; every process started here is stopped by the EXIT trap.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROOT_DIR="$(cd "$BENCH_DIR/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"
VELMORAN_BIN="${VELMORAN_BIN:-$BUILD_DIR/bin/velmoran}"
FAKE_BIN="${FAKE_BIN:-$BUILD_DIR/bin/fake_model_server}"
TTFE_BIN="${TTFE_BIN:-$BUILD_DIR/bin/bench_ttfe}"
NGINX_BIN="${NGINX_BIN:-$(command -v nginx || echo /usr/sbin/nginx)}"
# The service under test and the proxy it is compared with run here; clients and the fake model
# server run on the other core.
SERVER_CPU="${SERVER_CPU:-0}"
CLIENT_CPU="${CLIENT_CPU:-1}"

BENCH_PIDS=()
BENCH_TMP=""
# A client that times one stream at a time shares its core with the fake model server, which goes
# on writing the rest of the stream after its first event. Woken by that event, the client would
# wait out the server's time slice (about 1.5 ms on two cores) in a varying share of the runs,
# whichever proxy is measured; at real-time priority it runs at once. Filled by bench_init.
CLIENT_RT=()
# A script may run velmoran and the fake model server at real-time priority too, below the
# client's, so that on a loaded machine neither waits behind other work on its core at every
# wake-up (api_stream.sh does); empty, they are scheduled as any other process.
VELMORAN_RT=()
FAKE_RT=()

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do stop_pid "$pid"; done
  BENCH_PIDS=()
  if [[ -n "$BENCH_TMP" && -d "$BENCH_TMP" && "${BENCH_KEEP_TMP:-0}" != 1 ]]; then
    rm -rf "$BENCH_TMP"
  fi
}

# Creates the scratch directory and installs the clean-up trap.
bench_init() {
  BENCH_TMP="$(mktemp -d "${TMPDIR:-/tmp}/velmoran-bench.XXXXXX")"
  chmod 755 "$BENCH_TMP"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  if chrt -f 10 true 2>/dev/null; then
    CLIENT_RT=(chrt -f 10)
  else
    echo "note: no real-time priority here; first-event times include scheduler waits" >&2
  fi
}

die() {
  echo "error: $*" >&2
  exit 1
}

need_cmd() {
  local c
  for c in "$@"; do command -v "$c" >/dev/null 2>&1 || die "$c not found"; done
}

need_file() {
  [[ -x "$1" ]] || die "$1 not found (build first: ./scripts/setup.sh, or set BUILD_DIR)"
}

# Stops one process started here: TERM, then KILL after two seconds.
stop_pid() {
  local pid="$1" i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 40; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Forgets a stopped pid so the trap does not signal a recycled one.
stop_tracked() {
  local pid="$1" kept=() p
  stop_pid "$pid"
  for p in "${BENCH_PIDS[@]}"; do [[ "$p" == "$pid" ]] || kept+=("$p"); done
  BENCH_PIDS=("${kept[@]}")
}

# A free loopback port (the kernel picks it; a small race with other programs is accepted).
free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}

# Waits until something accepts on 127.0.0.1:PORT, at most TIMEOUT seconds.
wait_port() {
  local port="$1" timeout="${2:-10}" i
  for ((i = 0; i < timeout * 20; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# start_velmoran CPU CONFIG LOG PORT: sets VELMORAN_PID once it accepts on PORT; dies with the log
# if it does not within 10 s.
start_velmoran() {
  local cpu="$1" config="$2" log="$3" port="$4"
  taskset -c "$cpu" "${VELMORAN_RT[@]}" "$VELMORAN_BIN" -c "$config" >"$log" 2>&1 &
  VELMORAN_PID=$!
  BENCH_PIDS+=("$VELMORAN_PID")
  wait_port "$port" 10 || { cat "$log" >&2; die "velmoran did not start"; }
}

# start_fake CPU THREADS [OPTION...]: sets FAKE_PID and FAKE_PORT; the options go to the server.
start_fake() {
  local cpu="$1" threads="$2" out="$BENCH_TMP/fake.out" i
  shift 2
  : >"$out"
  taskset -c "$cpu" "${FAKE_RT[@]}" "$FAKE_BIN" --port 0 --threads "$threads" --no-record "$@" \
    >"$out" 2>&1 &
  FAKE_PID=$!
  BENCH_PIDS+=("$FAKE_PID")
  FAKE_PORT=""
  for ((i = 0; i < 200; i++)); do
    FAKE_PORT="$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$out" | head -n1)"
    [[ -n "$FAKE_PORT" ]] && return 0
    kill -0 "$FAKE_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$out" >&2
  die "fake model server did not start"
}

# start_nginx CPU CONF PORT: sets NGINX_PID once it accepts on PORT; dies with its error log if
# it does not within 10 s. The configuration must say "daemon off".
start_nginx() {
  local cpu="$1" conf="$2" port="$3"
  taskset -c "$cpu" "$NGINX_BIN" -p "$BENCH_TMP/nginx/" -c "$conf" -e "$BENCH_TMP/nginx/error.log" \
    >"$BENCH_TMP/nginx/stdout.log" 2>&1 &
  NGINX_PID=$!
  BENCH_PIDS+=("$NGINX_PID")
  wait_port "$port" 10 || { cat "$BENCH_TMP/nginx/error.log" >&2; die "nginx did not start"; }
}

# nginx_conf_head [WORKER_CONNECTIONS] [DIR]: the head of a temporary nginx.conf: one worker, no
# access log, all paths in DIR (default: the scratch dir's nginx/), request bodies kept in memory
# (the 1 MiB chat body must not go through a temp file).
nginx_conf_head() {
  local worker_connections="${1:-4096}" dir="${2:-$BENCH_TMP/nginx}"
  mkdir -p "$dir/tmp"
  chmod -R 777 "$dir"
  # A root master would hand the worker to "nobody"; keep it as the invoking user instead.
  [[ "$(id -u)" == 0 ]] && echo "user root root;"
  cat <<EOF
worker_processes 1;
worker_rlimit_nofile $(ulimit -Hn);
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $worker_connections; multi_accept on; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_max_body_size 4m;
  client_body_buffer_size 4m;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
EOF
}

# run_wrk OUT CONNECTIONS DURATION URL [LUA_SCRIPT]: wrk pinned to the client core, keep-alive.
run_wrk() {
  local out="$1" conns="$2" duration="$3" url="$4" script="${5:-}"
  local args=(-t1 -c"$conns" -d"$duration" --latency --timeout 10s)
  [[ -n "$script" ]] && args+=(-s "$script")
  taskset -c "$CLIENT_CPU" wrk "${args[@]}" "$url" >"$out" 2>&1 || {
    cat "$out" >&2
    die "wrk failed against $url"
  }
  if grep -q 'Non-2xx or 3xx responses' "$out"; then
    echo "warning: $(grep 'Non-2xx' "$out" | tr -s ' ') from $url" >&2
  fi
  if grep -q 'Socket errors' "$out"; then
    echo "warning: $(grep 'Socket errors' "$out" | tr -s ' ') from $url" >&2
  fi
}

# wrk_rps OUT: requests per second.
wrk_rps() {
  awk '/^Requests\/sec:/ {print $2}' "$1"
}

# wrk_pct OUT PCT: a latency percentile (50, 99, ...) in microseconds.
wrk_pct() {
  awk -v p="$2%" '
    $1 == p {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); print v + 0 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); print v * 1000 }
      else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000000 }
      exit
    }' "$1"
}

# ratio A B: A/B with two decimals, "n/a" when B is zero or missing.
ratio() {
  awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

# median V...: the middle value (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2];
          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# diff_us A B: A-B, one decimal.
diff_us() {
  awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { printf "%.1f\n", a - b }'
}

# rss_kb PID: resident memory in KiB.
rss_kb() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# cpu_ticks PID: user and system time so far, in clock ticks.
cpu_ticks() {
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# hold_streams TARGET PORT PID BODY_FILE COUNT [LOCAL_ADDRESSES]: opens COUNT streams through the
# proxy on PORT (lib/hold_streams.mjs; HOLD_SECONDS, RAMP_SECONDS, HOLD_PARALLEL), samples the
# resident memory of PID while they are held, and fills RSS0, RSS1, HOLD_OPEN, PER_STREAM (KiB)
# and HOLD_CPU_MS (the CPU time PID spent until all were open) for TARGET; the caller declares
# those associative arrays.
hold_streams() {
  local target="$1" port="$2" pid="$3" body="$4" count="$5" addresses="${6:-0}"
  local out="$BENCH_TMP/hold-$1.out" client i rss max=0 ready="" cpu0
  RSS0[$target]="$(rss_kb "$pid")"
  cpu0="$(cpu_ticks "$pid")"
  taskset -c "$CLIENT_CPU" node "$BENCH_DIR/lib/hold_streams.mjs" "$port" "$body" "$count" \
    "$HOLD_SECONDS" "$RAMP_SECONDS" "$HOLD_PARALLEL" "$addresses" >"$out" 2>&1 &
  client=$!
  BENCH_PIDS+=("$client")
  for ((i = 0; i < (RAMP_SECONDS + 10) * 10; i++)); do
    ready="$(grep -m1 '^ready' "$out" || true)"
    [[ -n "$ready" ]] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$ready" ]] || { cat "$out" >&2; die "$target: the stream client never got ready"; }
  HOLD_CPU_MS[$target]=$((($(cpu_ticks "$pid") - cpu0) * 1000 / $(getconf CLK_TCK)))
  # Let the first events of the last streams pass, then take the peak of a few samples.
  for ((i = 0; i < HOLD_SECONDS - 2 && i < 8; i++)); do
    sleep 1
    rss="$(rss_kb "$pid")"
    if ((rss > max)); then max="$rss"; fi
  done
  RSS1[$target]="$max"
  for ((i = 0; i < (HOLD_SECONDS + 30) * 10; i++)); do
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  stop_tracked "$client"
  HOLD_OPEN[$target]="$(sed -n 's/^ready opened=\([0-9]*\).*/\1/p' "$out")"
  PER_STREAM[$target]="$(awk -v a="${RSS1[$target]}" -v b="${RSS0[$target]}" -v n="${HOLD_OPEN[$target]}" \
    'BEGIN { if (n + 0 == 0) print "n/a"; else printf "%.1f\n", (a - b) / n }')"
  echo "  $target: $ready; $(grep '^alive' "$out" | tail -n1);" \
    "RSS ${RSS0[$target]} -> ${RSS1[$target]} KiB, ${PER_STREAM[$target]} KiB/stream," \
    "${HOLD_CPU_MS[$target]} ms CPU to open them"
  grep '^done' "$out" | sed 's/^/    /'
}

# velmoran_chat_config PORT FAKE_PORT: a demo-like configuration on stdout, both the local model
# and the remote upstream played by the fake server; warn level, as nginx runs without access log.
velmoran_chat_config() {
  cat <<EOF2
server:
  bind: "127.0.0.1:$1"
  upstream_url: "http://127.0.0.1:$2/v1"
  upstream_timeout_secs: 600
llm:
  endpoint: "http://127.0.0.1:$2/v1/chat/completions"
  model: "qwen2-vl-7b-instruct-q4_k_m"
  max_context: 8192
routing:
  fast_local_intents: ["SHELL", "META"]
  confidence_threshold: 0.8
upstreams:
  - name: "bench-remote"
    url: "http://127.0.0.1:$2/v1"
    models: ["gpt-4o"]
logging:
  level: "warn"
EOF2
}

# nginx_proxy_conf PORT FAKE_PORT BUFFERING: a reverse proxy to the fake server with a pool of
# kept-alive upstream connections, on stdout.
nginx_proxy_conf() {
  local worker_connections="${4:-4096}" scheme="${UP_SCHEME:-http}" tls=""
  # Over TLS (UP_SCHEME=https, see start_tls_front): verified, resumed, TLS 1.3 as velmoran.
  [[ "$scheme" == https ]] && tls="proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $TLS_FILES/bundle.crt;
      proxy_ssl_name localhost;
      proxy_ssl_protocols TLSv1.2 TLSv1.3;"
  nginx_conf_head "$worker_connections"
  cat <<EOF2
  upstream fake {
    server 127.0.0.1:$2;
    # Kept as velmoran keeps them (up to 256 idle, never ended by count): a new TLS one costs a
    # handshake.
    keepalive 256;
    keepalive_requests 100000000;
  }
  server {
    listen 127.0.0.1:$1 backlog=4096;
    location / {
      proxy_pass $scheme://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering $3;
      proxy_read_timeout 600s;
      $tls
    }
  }
}
EOF2
}

# start_tls_front CPU: nginx terminating TLS in front of the fake server (its own scratch dir), on
# CPU; sets UP_SCHEME=https and UP_PORT to it,
# TLS_FILES to its certificate files (make_tls_files), and SSL_CERT_FILE for velmoran.
start_tls_front() {
  local cpu="$1" dir="$BENCH_TMP/tls-front"
  TLS_FILES="$BENCH_TMP/tls"
  make_tls_files "$TLS_FILES"
  UP_PORT="$(free_port)"
  UP_SCHEME=https
  mkdir -p "$dir"
  {
    nginx_conf_head 4096 "$dir"
    cat <<EOF2
  upstream fake {
    server 127.0.0.1:$FAKE_PORT;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$UP_PORT ssl backlog=4096;
    ssl_certificate $TLS_FILES/server.crt;
    ssl_certificate_key $TLS_FILES/server.key;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 600s;
    }
  }
}
EOF2
  } >"$dir/nginx.conf"
  taskset -c "$cpu" "$NGINX_BIN" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" \
    >"$dir/stdout.log" 2>&1 &
  BENCH_PIDS+=("$!")
  wait_port "$UP_PORT" 10 || { cat "$dir/error.log" >&2; die "the TLS front did not start"; }
  export SSL_CERT_FILE="$TLS_FILES/bundle.crt" SSL_CERT_DIR="$TLS_FILES/no-cert-dir"
}

# velmoran_upstream_config PORT: velmoran_chat_config with the fake server behind the TLS front
# when one runs.
velmoran_upstream_config() {
  if [[ "${UP_SCHEME:-http}" == https ]]; then
    velmoran_chat_config "$1" "$FAKE_PORT" | sed "s#http://127.0.0.1:$FAKE_PORT#https://127.0.0.1:$UP_PORT#g"
  else
    velmoran_chat_config "$1" "$FAKE_PORT"
  fi
}

# make_tls_files DIR: a throwaway CA and a certificate it signed for 127.0.0.1 and localhost
# (DIR/server.key, DIR/server.crt), and DIR/bundle.crt: the system bundle with that CA appended,
# for a client to trust (velmoran through SSL_CERT_FILE, nginx through
# proxy_ssl_trusted_certificate), so that nothing outside DIR changes and no root is needed.
make_tls_files() {
  local dir="$1" system_bundle=/etc/ssl/certs/ca-certificates.crt
  [[ -r "$system_bundle" ]] || die "no system CA bundle at $system_bundle"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -subj "/CN=velmoran bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/server.key" \
    -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 1 -extfile "$dir/ext.cnf" -out "$dir/server.crt" 2>/dev/null
  cat "$system_bundle" "$dir/ca.crt" >"$dir/bundle.crt"
}

# start_proxies BUFFERING [WORKER_CONNECTIONS]: velmoran and nginx (proxy_buffering BUFFERING) in
# front of the fake server, both on the server core and up for the whole script, so that the
# targets can be measured in turn; only the one being measured has work. Sets VELMORAN_PORT,
# VELMORAN_PID, NGINX_PORT, NGINX_PID.
start_proxies() {
  VELMORAN_PORT="$(free_port)"
  velmoran_upstream_config "$VELMORAN_PORT" >"$BENCH_TMP/velmoran.yaml"
  start_velmoran "$SERVER_CPU" "$BENCH_TMP/velmoran.yaml" "$BENCH_TMP/velmoran.log" "$VELMORAN_PORT"
  NGINX_PORT="$(free_port)"
  nginx_proxy_conf "$NGINX_PORT" "${UP_PORT:-$FAKE_PORT}" "$1" "${2:-}" >"$BENCH_TMP/nginx.conf"
  start_nginx "$SERVER_CPU" "$BENCH_TMP/nginx.conf" "$NGINX_PORT"
}

# check_chat URL BODY_FILE: one POST must answer 200; prints the first bytes otherwise.
check_chat() {
  local code
  code="$(curl -s -o "$BENCH_TMP/check.out" -w '%{http_code}' -H 'content-type: application/json' \
    --data-binary "@$2" --max-time 30 "$1")" || true
  if [[ "$code" != 200 ]]; then
    head -c 400 "$BENCH_TMP/check.out" >&2 || true
    echo >&2
    die "POST $1 answered '$code'"
  fi
}
