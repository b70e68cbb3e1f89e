#!/usr/bin/env bash
# What one non-streaming chat request costs velmoran and nginx (proxy_pass in its place), in
# counts that do not drift with the machine: system calls (counted by perf from the kernel's
# tracepoints) and user-space instructions (counted by valgrind's callgrind). Rates measured by
# the clock move by a factor of two within minutes on a shared machine; these counts move by a
# few per cent, so they show what a change did. Small body, routed remote, at 1 connection and at
# CONNECTIONS connections. With KIND=stream, the same for one streamed answer of EVENTS events
# sent back to back (nginx with proxy_buffering off), counted per stream. With UPSTREAM=tls, both
# reach the fake server through an nginx that terminates TLS (on the client core): the cost of a
# call over a kept TLS connection.
#
# Needs perf (Debian: linux-perf) and valgrind, and tracepoint access (root, or
# kernel.perf_event_paranoid at -1). Knobs: DURATION (each counted run, default 4s; callgrind runs
# take twice as long, as valgrind slows the proxy), CONNECTIONS (64), KIND (small or stream),
# EVENTS (200), UPSTREAM (plain or tls), SKIP_INSTRUCTIONS=1, TOP (12: how many of velmoran's
# dearest functions to list), TARGETS ("velmoran nginx"; "velmoran" alone to compare builds of it
# quickly), KEEP_CALLGRIND (a directory to keep the callgrind profiles in, for
# callgrind_annotate), BUILD_DIR / VELMORAN_BIN / FAKE_BIN, SERVER_CPU / CLIENT_CPU.
#
# The instructions are broken down by object (velmoran, libc, jemalloc, OpenSSL, libstdc++, ...;
# the kernel is not counted) and velmoran's own by room of src/ (lib/callgrind_rooms.awk): by
# namespace, which needs no debug information; functions outside any namespace are placed by
# source file only in a build with it (CMAKE_ARGS=-DCMAKE_CXX_FLAGS=-g: the same code).
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

DURATION="${DURATION:-4}"
CONNECTIONS="${CONNECTIONS:-64}"
SKIP_INSTRUCTIONS="${SKIP_INSTRUCTIONS:-0}"
TOP="${TOP:-12}"
KEEP_CALLGRIND="${KEEP_CALLGRIND:-}"
KIND="${KIND:-small}"
UPSTREAM="${UPSTREAM:-plain}"
EVENTS="${EVENTS:-200}"
TARGETS="${TARGETS:-velmoran nginx}"
PATH_CHAT="/v1/chat/completions"
SYSCALLS=(epoll_wait epoll_ctl poll read write readv recvfrom recvmsg sendto sendmsg writev ioctl
  timerfd_settime getsockopt setsockopt connect accept4 close)

need_cmd taskset wrk node curl perf
[[ "$SKIP_INSTRUCTIONS" == 1 ]] || need_cmd valgrind callgrind_control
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
if [[ "$UPSTREAM" == tls ]]; then
  need_cmd openssl
  start_tls_front "$CLIENT_CPU"
  WHAT+=", over a kept TLS connection to the upstream"
fi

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
  # (perf's warnings about tracepoint formats it cannot print do not touch the counts.)
  perf stat -x, -e "$events" -p "$pid" -o "$BENCH_TMP/perf.txt" -- sleep "$DURATION" 2>/dev/null &
  local perf_pid=$!
  n="$(load "$conns" "$DURATION" "$url")"
  wait "$perf_pid"
  # perf stops when its sleep ends, with wrk's run; a few requests either side do not matter.
  awk -F, -v n="$n" '$3 ~ /sys_enter/ {
      name = $3; sub(/^.*sys_enter_?/, "", name); if (name == "") name = "all"
      if ($1 + 0 > 0 || name == "all") printf "%s=%.2f ", name, $1 / n }' "$BENCH_TMP/perf.txt"
}

# count_instructions KEY CONNS URL PORT CMD...: user-space instructions per request of CMD, started
# under callgrind on the server core; counting starts after a warm-up. Prints the total and leaves
# where they went (lib/callgrind_rooms.awk) in $BENCH_TMP/rooms-KEY.txt.
count_instructions() {
  local key="$1" conns="$2" url="$3" port="$4" vg_pid n
  shift 4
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
  if [[ -n "$KEEP_CALLGRIND" ]]; then
    cp "$BENCH_TMP/callgrind.out.1" "$KEEP_CALLGRIND/callgrind-$key.out"
    echo "$n" >"$KEEP_CALLGRIND/requests-$key.txt"
  fi
  awk -v BIN="$(readlink -f "$1")" -v NAME="${key%-*}" -v N="$n" -v TOP="$TOP" \
    -f "$BENCH_DIR/lib/callgrind_rooms.awk" "$BENCH_TMP/callgrind.out.1" \
      >"$BENCH_TMP/rooms-$key.txt"
  awk -F'\t' '$1 == "total" { print $2 }' "$BENCH_TMP/rooms-$key.txt"
}

# breakdown KEY [ROOMS]: where the instructions of one count went, dearest first, as
# "name count (pct)": by object, or with ROOMS=1 velmoran's own code by room.
breakdown() {
  local f="$BENCH_TMP/rooms-$1.txt"
  awk -F'\t' -v rooms="${2:-0}" '$1 == "total" { total = $2 }
    $1 == "group" { name = $2; n = $3
      if (rooms) { if (name !~ /^velmoran /) next; sub(/^velmoran /, "", name) }
      else sub(/^velmoran .*/, "velmoran", name)
      sum[name] += n }
    END { for (k in sum) printf "%d\t%s\t%.0f\n", sum[k], k, 100 * sum[k] / total }' "$f" |
    sort -rn | awk -F'\t' '{ printf "%s%s %d (%d%%)", (NR > 1 ? ", " : ""), $2, $1, $3 } END { print "" }'
}

declare -A SC INS
# has TARGET: whether TARGET is measured.
has() { [[ " $TARGETS " == *" $1 "* ]]; }
start_proxies "$BUFFERING"
URL_V="http://127.0.0.1:$VELMORAN_PORT$PATH_CHAT"
URL_N="http://127.0.0.1:$NGINX_PORT$PATH_CHAT"
check_chat "$URL_V" "$BODY_FILE"
check_chat "$URL_N" "$BODY_FILE"
# The worker, not the master, serves nginx's connections.
NGINX_WORKER="$(pgrep -P "$NGINX_PID" | head -n1)"
for conns in 1 "$CONNECTIONS"; do
  if has velmoran; then SC[velmoran-$conns]="$(count_syscalls "$VELMORAN_PID" "$conns" "$URL_V")"; fi
  if has nginx; then SC[nginx-$conns]="$(count_syscalls "$NGINX_WORKER" "$conns" "$URL_N")"; fi
done

if [[ "$SKIP_INSTRUCTIONS" != 1 ]]; then
  stop_tracked "$VELMORAN_PID"
  stop_tracked "$NGINX_PID"
  port="$(free_port)"
  velmoran_upstream_config "$port" >"$BENCH_TMP/velmoran-vg.yaml"
  # One process that serves connections itself, as valgrind follows no fork.
  { echo "master_process off;"; nginx_proxy_conf "$port" "${UP_PORT:-$FAKE_PORT}" "$BUFFERING"; } >"$BENCH_TMP/nginx-vg.conf"
  for conns in 1 "$CONNECTIONS"; do
    if has velmoran; then INS[velmoran-$conns]="$(count_instructions "velmoran-$conns" "$conns" \
      "http://127.0.0.1:$port$PATH_CHAT" "$port" "$VELMORAN_BIN" -c "$BENCH_TMP/velmoran-vg.yaml")"; fi
    if has nginx; then INS[nginx-$conns]="$(count_instructions "nginx-$conns" "$conns" \
      "http://127.0.0.1:$port$PATH_CHAT" "$port" \
      "$NGINX_BIN" -p "$BENCH_TMP/nginx/" -c "$BENCH_TMP/nginx-vg.conf" -e "$BENCH_TMP/nginx/error.log")"; fi
  done
fi

echo
echo "== $WHAT: system calls and user-space instructions =="
printf '%-9s %6s %10s %14s  %s\n' target conns syscalls instructions 'syscalls by kind'
for conns in 1 "$CONNECTIONS"; do
  for target in $TARGETS; do
    key="$target-$conns"
    all="$(sed -n 's/.*all=\([0-9.]*\).*/\1/p' <<<"${SC[$key]}")"
    printf '%-9s %6s %10s %14s  %s\n' "$target" "$conns" "$all" "${INS[$key]:--}" \
      "$(sed 's/all=[0-9.]* //' <<<"${SC[$key]}")"
  done
done
for conns in 1 "$CONNECTIONS"; do
  has velmoran && has nginx || break
  a="$(sed -n 's/.*all=\([0-9.]*\).*/\1/p' <<<"${SC[velmoran-$conns]}")"
  b="$(sed -n 's/.*all=\([0-9.]*\).*/\1/p' <<<"${SC[nginx-$conns]}")"
  echo "ratio velmoran/nginx at $conns connection(s): syscalls $(ratio "$a" "$b")," \
    "instructions $(ratio "${INS[velmoran-$conns]:-0}" "${INS[nginx-$conns]:-0}")"
done
if [[ "$SKIP_INSTRUCTIONS" != 1 ]]; then
  for conns in 1 "$CONNECTIONS"; do
    echo
    echo "-- where the user-space instructions go at $conns connection(s), per request" \
      "(velmoran's own code by room of src/, template code by where it comes from) --"
    for target in $TARGETS; do echo "$target by object: $(breakdown "$target-$conns")"; done
    echo "velmoran's own code by room: $(breakdown "velmoran-$conns" 1)"
    if ((TOP > 0)); then
      echo "velmoran's $TOP dearest functions (self cost):"
      awk -F'\t' '$1 == "fn" { printf "%8d  %s\n", $3, $2 }' "$BENCH_TMP/rooms-velmoran-$conns.txt" |
        sort -rn | head -n "$TOP" | cut -c1-160
    fi
  done
fi
