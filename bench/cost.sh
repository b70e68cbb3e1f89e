#!/usr/bin/env bash
# What one non-streaming chat request costs velmoran and nginx (proxy_pass in its place), in
# counts that do not drift with the machine: system calls (counted by perf from the kernel's
# tracepoints) and user-space instructions (counted by valgrind's callgrind). Rates measured by
# the clock move by a factor of two within minutes on a shared machine; these counts move by a
# few per cent, so they show what a change did. Small body, routed remote, at 1 connection and at
# CONNECTIONS connections. With KIND=stream, the same for one streamed answer of EVENTS events
# sent back to back (nginx with proxy_buffering off), counted per stream.
#
# Needs perf (Debian: linux-perf) and valgrind, and tracepoint access (root, or
# kernel.perf_event_paranoid at -1). Knobs: DURATION (each counted run, default 4s; callgrind runs
# take twice as long, as valgrind slows the proxy), CONNECTIONS (64), KIND (small or stream),
# EVENTS (200), SKIP_INSTRUCTIONS=1, BUILD_DIR / VELMORAN_BIN / FAKE_BIN, SERVER_CPU / CLIENT_CPU.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

DURATION="${DURATION:-4}"
CONNECTIONS="${CONNECTIONS:-64}"
SKIP_INSTRUCTIONS="${SKIP_INSTRUCTIONS:-0}"
KIND="${KIND:-small}"
EVENTS="${EVENTS:-200}"
PATH_CHAT="/v1/chat/completions"
SYSCALLS=(epoll_wait epoll_ctl poll recvfrom sendto sendmsg writev timerfd_settime getsockopt)

need_cmd taskset wrk node curl perf
[[ "$SKIP_INSTRUCTIONS" == 1 ]] || need_cmd valgrind callgrind_control callgrind_annotate
need_file "$VELMORAN_BIN"
need_file "$FAKE_BIN"
[[ -x "$NGINX_BIN" ]] || die "nginx not found"
bench_init

case "$KIND" in
  small) node "$BENCH_DIR/lib/bodies.mjs" small >"$BENCH_TMP/body.json"
    BUFFERING=on WHAT="one small non-streaming chat request" ;;
  stream) node "$BENCH_DIR/lib/bodies.mjs" stream "$EVENTS" 0 >"$BENCH_TMP/body.json"
    BUFFERING=off WHAT="one streamed answer of $EVENTS events" ;;
  *) die "KIND must be small or stream" ;;
esac
export BODY_FILE="$BENCH_TMP/body.json"
start_fake "$CLIENT_CPU" 1
wait_port "$FAKE_PORT" 10 || die "fake model server not reachable"

# load CONNS SECONDS URL: runs wrk; prints the number of requests it completed.
load() {
  local out="$BENCH_TMP/load.txt"
  run_wrk "$out" "$1" "$2s" "$3" "$BENCH_DIR/lib/post.lua"
  awk '/requests in/ {print $1}' "$out"
}

# count_syscalls PID CONNS URL: system calls per request, in total and by kind.
count_syscalls() {
  local pid="$1" conns="$2" url="$3" events="raw_syscalls:sys_enter" s n
  for s in "${SYSCALLS[@]}"; do events+=",syscalls:sys_enter_$s"; done
  load "$conns" 1 "$url" >/dev/null
  perf stat -x, -e "$events" -p "$pid" -o "$BENCH_TMP/perf.txt" -- sleep "$DURATION" &
  local perf_pid=$!
  n="$(load "$conns" "$DURATION" "$url")"
  wait "$perf_pid"
  # perf stops when its sleep ends, with wrk's run; a few requests either side do not matter.
  awk -F, -v n="$n" '$3 ~ /sys_enter/ {
      name = $3; sub(/^.*sys_enter_?/, "", name); if (name == "") name = "all"
      if ($1 + 0 > 0 || name == "all") printf "%s=%.2f ", name, $1 / n }' "$BENCH_TMP/perf.txt"
}

# count_instructions CONNS URL PORT CMD...: user-space instructions per request of CMD, started
# under callgrind on the server core; counting starts after a warm-up.
count_instructions() {
  local conns="$1" url="$2" port="$3" vg_pid n
  shift 3
  rm -f "$BENCH_TMP"/callgrind.out*
  taskset -c "$SERVER_CPU" valgrind --tool=callgrind --callgrind-out-file="$BENCH_TMP/callgrind.out" \
    "$@" >"$BENCH_TMP/valgrind.log" 2>&1 &
  vg_pid=$!
  BENCH_PIDS+=("$vg_pid")
  wait_port "$port" 60 || { cat "$BENCH_TMP/valgrind.log" >&2; die "$1 did not start under valgrind"; }
  load "$conns" 2 "$url" >/dev/null
  callgrind_control -z "$vg_pid" >/dev/null 2>&1
  n="$(load "$conns" "$((DURATION * 2))" "$url")"
  callgrind_control -d "$vg_pid" >/dev/null 2>&1
  stop_tracked "$vg_pid"
  # The total, and what of it ran in libcurl's own code (callbacks into the caller excluded).
  callgrind_annotate --inclusive=no --threshold=100 "$BENCH_TMP/callgrind.out.1" 2>/dev/null |
    awk -v n="$n" '/PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
      /\[.*libcurl[^]]*\]$/ { gsub(",", "", $1); curl += $1 }
      END { printf "%.0f %.0f\n", total / n, curl / n }'
}

declare -A SC INS CURL
start_proxies "$BUFFERING"
URL_V="http://127.0.0.1:$VELMORAN_PORT$PATH_CHAT"
URL_N="http://127.0.0.1:$NGINX_PORT$PATH_CHAT"
check_chat "$URL_V" "$BODY_FILE"
check_chat "$URL_N" "$BODY_FILE"
# The worker, not the master, serves nginx's connections.
NGINX_WORKER="$(pgrep -P "$NGINX_PID" | head -n1)"
for conns in 1 "$CONNECTIONS"; do
  SC[velmoran-$conns]="$(count_syscalls "$VELMORAN_PID" "$conns" "$URL_V")"
  SC[nginx-$conns]="$(count_syscalls "$NGINX_WORKER" "$conns" "$URL_N")"
done

if [[ "$SKIP_INSTRUCTIONS" != 1 ]]; then
  stop_tracked "$VELMORAN_PID"
  stop_tracked "$NGINX_PID"
  port="$(free_port)"
  velmoran_chat_config "$port" "$FAKE_PORT" >"$BENCH_TMP/velmoran-vg.yaml"
  # One process that serves connections itself, as valgrind follows no fork.
  { echo "master_process off;"; nginx_proxy_conf "$port" "$FAKE_PORT" "$BUFFERING"; } >"$BENCH_TMP/nginx-vg.conf"
  for conns in 1 "$CONNECTIONS"; do
    read -r INS[velmoran-$conns] CURL[$conns] < <(count_instructions "$conns" "http://127.0.0.1:$port$PATH_CHAT" "$port" \
      "$VELMORAN_BIN" -c "$BENCH_TMP/velmoran-vg.yaml")
    read -r INS[nginx-$conns] _ < <(count_instructions "$conns" "http://127.0.0.1:$port$PATH_CHAT" "$port" \
      "$NGINX_BIN" -p "$BENCH_TMP/nginx/" -c "$BENCH_TMP/nginx-vg.conf" -e "$BENCH_TMP/nginx/error.log")
  done
fi

echo
echo "== $WHAT: system calls and user-space instructions =="
printf '%-9s %6s %10s %14s  %s\n' target conns syscalls instructions 'syscalls by kind'
for conns in 1 "$CONNECTIONS"; do
  for target in velmoran nginx; do
    key="$target-$conns"
    all="$(sed -n 's/.*all=\([0-9.]*\).*/\1/p' <<<"${SC[$key]}")"
    printf '%-9s %6s %10s %14s  %s\n' "$target" "$conns" "$all" "${INS[$key]:--}" \
      "$(sed 's/all=[0-9.]* //' <<<"${SC[$key]}")"
  done
done
for conns in 1 "$CONNECTIONS"; do
  a="$(sed -n 's/.*all=\([0-9.]*\).*/\1/p' <<<"${SC[velmoran-$conns]}")"
  b="$(sed -n 's/.*all=\([0-9.]*\).*/\1/p' <<<"${SC[nginx-$conns]}")"
  echo "ratio velmoran/nginx at $conns connection(s): syscalls $(ratio "$a" "$b")," \
    "instructions $(ratio "${INS[velmoran-$conns]:-0}" "${INS[nginx-$conns]:-0}")"
  [[ -n "${CURL[$conns]:-}" ]] && echo "  of velmoran's instructions at $conns connection(s)," \
    "libcurl's own code runs ${CURL[$conns]} ($(ratio "${CURL[$conns]}" "${INS[velmoran-$conns]}") of them)"
done
