# Where a process's user-space instructions go, read from a callgrind profile (events: Ir) as the
# self cost of each function: by object (libc, jemalloc, OpenSSL, libstdc++, ...) and, inside the
# program's own binary (BIN), by room of the source tree (front, proxy, upstream, chat, json,
# routing, ...), taken from the function's namespace, or for a function outside any namespace from
# its source file when the binary has debug information. Template code instantiated in the binary
# counts under the namespace it comes from (asio, beast, std), wherever it was called from.
# The profile is read directly rather than through callgrind_annotate, which (3.19) counts the
# cost of calls still running at a dump (calls=0) as the caller's own.
# Variables: BIN (the program's path), NAME (its name; rooms for velmoran only), N (requests:
# figures are per request), TOP (non-zero: also the cost of each function). Prints tab-separated
# lines, unsorted: "total COUNT", "group NAME COUNT" and, with TOP, "fn GROUP | FUNCTION COUNT".

function room_of(name, file,    s, prev, n, t, i, q) {
  s = name
  # Template arguments and parameter lists: innermost first, until none is left.
  do { prev = s; gsub(/<[^<>]*>/, "", s); gsub(/\([^()]*\)/, "", s) } while (s != prev)
  # The qualified name is the last token with a scope in it (a return type may come first).
  n = split(s, t, " ")
  q = ""
  for (i = 1; i <= n; i++) if (t[i] ~ /::/) q = t[i]
  if (q ~ /^velmoran::/) {
    sub(/^velmoran::/, "", q)
    if (q ~ /^(front|proxy|upstream|chat|json|routing|api|app|config|stats|metrics|log|error|util)::/) {
      sub(/::.*/, "", q)
      return q
    }
    return "other"
  }
  if (file ~ /\/src\/[a-z_]+\//) {
    sub(/^.*\/src\//, "", file)
    sub(/\/.*/, "", file)
    return file
  }
  if (q ~ /^boost::asio::/) return "asio templates"
  if (q ~ /^boost::beast::/) return "beast templates"
  if (q ~ /^boost::/) return "other boost templates"
  if (q ~ /^std::/ || q ~ /^__gnu_cxx::/) return "std templates"
  if (q ~ /^simdjson::/) return "simdjson (inline)"
  if (q ~ /^(fmt|spdlog)::/) return "fmt/spdlog (inline)"
  return "other"
}

function object_of(obj) {
  if (obj == BIN) return NAME
  if (obj ~ /\/libc\.so/ || obj ~ /\/libm\.so/) return "libc"
  if (obj ~ /jemalloc/) return "jemalloc"
  if (obj ~ /\/lib(ssl|crypto)\.so/) return "OpenSSL"
  if (obj ~ /\/libstdc\+\+\.so/ || obj ~ /\/libgcc_s\.so/) return "libstdc++"
  if (obj ~ /\/ld-linux/) return "dynamic linker"
  if (obj ~ /simdjson/) return "simdjson"
  if (obj ~ /\/lib(spdlog|fmt)\.so/) return "fmt/spdlog"
  if (obj ~ /nghttp2/) return "nghttp2"
  s = obj
  sub(/^.*\//, "", s)
  return s
}

# name_of KIND REST: a compressed name "(id) name" defines id, "(id)" refers to it.
function name_of(kind, rest,    id) {
  if (rest !~ /^\(/) return rest
  id = rest
  sub(/\).*/, "", id)
  sub(/^\(/, "", id)
  if (rest ~ /^\([0-9]+\) /) {
    sub(/^\([0-9]+\) /, "", rest)
    names[kind, id] = rest
  }
  return names[kind, id]
}

/^(summary|totals): / { total = $2; next }
/^ob=/ { ob = name_of("ob", substr($0, 4)); next }
/^fl=/ { fl = name_of("fl", substr($0, 4)); next }
/^(fi|fe)=/ { name_of("fl", substr($0, 4)); next }
/^fn=/ { fn = name_of("fn", substr($0, 4)); key = ob SUBSEP fl SUBSEP fn; next }
/^cob=/ { name_of("ob", substr($0, 5)); next }
/^cf[il]=/ { name_of("fl", substr($0, 5)); next }
/^cfn=/ { name_of("fn", substr($0, 5)); next }
# The line after calls= is the cost of that call, counted in the callee.
/^calls=/ { skip = 1; next }
/^[0-9+*-]/ {
  if (skip) { skip = 0; next }
  self[key] += $NF
  next
}

END {
  for (k in self) {
    split(k, part, SUBSEP)
    group = object_of(part[1])
    if (part[1] == BIN && NAME == "velmoran") group = "velmoran " room_of(part[3], part[2])
    cost[group] += self[k]
    if (TOP + 0 > 0) fcost[group " | " part[3]] += self[k]
  }
  printf "total\t%.0f\n", total / N
  for (g in cost) printf "group\t%s\t%.0f\n", g, cost[g] / N
  if (TOP + 0 > 0) for (f in fcost) printf "fn\t%s\t%.0f\n", f, fcost[f] / N
}
