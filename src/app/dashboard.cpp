#include "app/dashboard.hpp"

#include <string_view>

namespace velmoran::app {
namespace {

// Everything inline: the policy below lets the page reach nothing but its own origin (/stats, and
// /metrics for the fallback counts). Model and profile names and upstream header values come from
// clients and upstreams, so the script puts them in with textContent and attributes, never as
// markup.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>velmoran dashboard</title>
<style>
:root { color-scheme: light; --fg: #1f2328; --muted: #59636e; --line: #d8dee4; --bg: #f6f8fa;
  --bad: #b42318; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  color: var(--fg); background: #fff; }
header { display: flex; align-items: baseline; gap: 1rem; padding: .7rem 1.5rem;
  border-bottom: 1px solid var(--line); background: var(--bg); }
h1 { font-size: 1.15rem; margin: 0; }
header .sub { color: var(--muted); }
#updated { margin-left: auto; color: var(--muted); font-variant-numeric: tabular-nums; }
#error { margin: .8rem 1.5rem 0; padding: .5rem .8rem; border: 1px solid var(--bad);
  border-radius: 6px; color: var(--bad); background: #fef3f2; }
main { padding: .9rem 1.5rem 1.5rem; max-width: 1280px; }
main.stale { opacity: .55; }
.cards { display: grid; grid-template-columns: repeat(6, minmax(0, 1fr)); gap: .7rem; }
.card { border: 1px solid var(--line); border-radius: 6px; padding: .55rem .8rem; }
.card .label { color: var(--muted); font-size: .8rem; }
.card .value { font-size: 1.45rem; font-weight: 600; font-variant-numeric: tabular-nums;
  overflow-wrap: anywhere; }
.card .note { color: var(--muted); font-size: .78rem; }
.cols { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 1.5rem; }
h2 { font-size: .95rem; margin: 1.2rem 0 .35rem; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: .28rem .6rem; border-bottom: 1px solid var(--line); text-align: left;
  vertical-align: top; }
th { color: var(--muted); font-size: .8rem; font-weight: 600; }
.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.text { overflow-wrap: anywhere; }
tr.empty td { color: var(--muted); font-style: italic; }
p.foot { margin: .3rem 0 0; color: var(--muted); font-size: .78rem; }
</style>
</head>
<body>
<header>
<h1>velmoran</h1><span class="sub">usage since the server started</span>
<span id="updated" data-updated="">Waiting for /stats&hellip;</span>
</header>
<div id="error" role="alert" hidden></div>
<main id="content">
<div class="cards">
<div class="card"><div class="label">Requests taken in</div>
<div class="value" data-stat="received">&ndash;</div>
<div class="note">read and authorised, failed ones included</div></div>
<div class="card"><div class="label">Answers counted</div>
<div class="value" data-stat="answered">&ndash;</div>
<div class="note">on the routes below</div></div>
<div class="card"><div class="label">Answered locally</div>
<div class="value" data-stat="local-share">&ndash;</div>
<div class="note" data-stat="local-share-detail"></div></div>
<div class="card"><div class="label">Tokens</div>
<div class="value" data-stat="tokens">&ndash;</div>
<div class="note">prompt and completion, all routes</div></div>
<div class="card"><div class="label">Fallbacks to remote</div>
<div class="value" data-stat="fallbacks">&ndash;</div>
<div class="note" data-stat="fallbacks-note"></div></div>
<div class="card"><div class="label">Mid-stream breaks</div>
<div class="value" data-stat="mid-stream-breaks">&ndash;</div>
<div class="note">upstream streams cut before their end</div></div>
</div>

<h2>Routes</h2>
<table>
<thead><tr><th>Route</th><th class="num">Requests</th><th class="num">Streamed</th>
<th class="num">Prompt tokens</th><th class="num">Completion tokens</th>
<th class="num">Total tokens</th></tr></thead>
<tbody id="routes"></tbody>
</table>
<p class="foot">As /stats counts them: a non-streaming request when its answer comes back (an
error answer too), a stream when it starts; a request the local model turns away as too long counts
on both rows. Bypass takes non-streaming requests only, and its tokens are counted in the remote
row.</p>

<h2>Models</h2>
<table>
<thead><tr><th>Model</th><th class="num">Requests</th><th class="num">Streamed</th>
<th class="num">Prompt tokens</th><th class="num">Completion tokens</th>
<th class="num">Total tokens</th></tr></thead>
<tbody id="models"></tbody>
</table>

<div class="cols">
<section>
<h2>API-key profiles</h2>
<table>
<thead><tr><th>Profile</th><th class="num">Requests</th><th class="num">Streamed</th>
<th class="num">Prompt tokens</th><th class="num">Completion tokens</th>
<th class="num">Total tokens</th></tr></thead>
<tbody id="profiles"></tbody>
</table>
</section>
<section>
<h2>Last rate-limit headers</h2>
<table>
<thead><tr><th>Model</th><th>Header</th><th>Value</th></tr></thead>
<tbody id="rate-limits"></tbody>
</table>
</section>
</div>
</main>
<script>
'use strict';
(() => {
  const every = Math.min(3600, Math.max(0.5,
      Number(new URLSearchParams(location.search).get('refresh')) || 3));
  const fmt = new Intl.NumberFormat('en-US');
  const content = document.getElementById('content');
  const updated = document.getElementById('updated');
  const errorBox = document.getElementById('error');
  let haveData = false;

  // The counters are unsigned 64-bit and stop at their maximum: integers are read from their
  // source text as BigInt, so values past 2^53 still show exactly.
  function reviver(key, value, context) {
    if (typeof value !== 'number' || !Number.isInteger(value)) return value;
    const source = context && context.source;
    return typeof source === 'string' && /^\d+$/.test(source) ? BigInt(source) : BigInt(value);
  }
  const big = (v) => (typeof v === 'bigint' ? v : 0n);
  const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
  const byteOrder = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

  function cell(tr, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    tr.appendChild(td);
    return td;
  }
  // A count, or a dash where the route has none of its own.
  function num(tr, field, value) {
    const td = cell(tr, value === null ? '\u2014' : fmt.format(value), 'num');
    td.dataset.field = field;
    td.dataset.value = value === null ? '' : String(value);
  }
  function fill(id, rows, emptyText, columns) {
    const body = document.getElementById(id);
    if (rows.length === 0) {
      const tr = document.createElement('tr');
      tr.className = 'empty';
      cell(tr, emptyText).colSpan = columns;
      rows = [tr];
    }
    body.replaceChildren(...rows);
  }
  function stat(name, text, value) {
    const el = document.querySelector('[data-stat="' + name + '"]');
    el.textContent = text;
    el.dataset.value = value === undefined ? '' : String(value);
  }

  function countsRow(kind, name, label, c) {
    const tr = document.createElement('tr');
    tr.dataset[kind] = name;
    cell(tr, label, 'text');
    num(tr, 'requests', c.requests);
    num(tr, 'stream_requests', c.stream_requests);
    num(tr, 'prompt_tokens', c.prompt);
    num(tr, 'completion_tokens', c.completion);
    num(tr, 'total_tokens', c.total);
    return tr;
  }
  function entryCounts(e) {
    return { requests: big(e.requests), stream_requests: big(e.stream_requests),
             prompt: big(e.input_tokens), completion: big(e.output_tokens),
             total: big(e.total_tokens) };
  }

  function render(doc, fallbacks) {
    const llm = doc.llm;
    const remote = doc.remote;
    const routes = {
      local: { requests: big(llm.requests), stream_requests: big(llm.stream_requests),
               prompt: big(llm.input_tokens) + big(llm.stream_input_tokens),
               completion: big(llm.output_tokens) + big(llm.stream_output_tokens),
               total: big(llm.total_tokens) },
      remote: { requests: big(remote.requests), stream_requests: big(remote.stream_requests),
                prompt: big(remote.total_input_tokens), completion: big(remote.total_output_tokens),
                total: big(remote.total_tokens) },
      bypass: { requests: big(remote.bypass_requests), stream_requests: null, prompt: null,
                completion: null, total: null },
    };
    fill('routes', [
      countsRow('route', 'local', 'Local model', routes.local),
      countsRow('route', 'remote', 'Remote', routes.remote),
      countsRow('route', 'bypass', 'Bypass', routes.bypass),
    ], '', 6);

    const local = routes.local.requests + routes.local.stream_requests;
    const answered = local + routes.remote.requests + routes.remote.stream_requests +
                     routes.bypass.requests;
    stat('received', fmt.format(big(doc.requests_processed)), big(doc.requests_processed));
    stat('answered', fmt.format(answered), answered);
    if (answered === 0n) {
      stat('local-share', '\u2013');
      stat('local-share-detail', 'no answers yet');
    } else {
      const permille = (local * 2000n / answered + 1n) / 2n;  // rounded to the nearest tenth
      stat('local-share', (permille / 10n) + '.' + (permille % 10n) + '%', permille);
      stat('local-share-detail', fmt.format(local) + ' of ' + fmt.format(answered) + ' answers');
    }
    const tokens = routes.local.total + routes.remote.total;
    stat('tokens', fmt.format(tokens), tokens);
    if (fallbacks) {
      stat('fallbacks', fmt.format(fallbacks.total), fallbacks.total);
      stat('fallbacks-note', fallbacks.causes.map(([cause, n]) =>
          fmt.format(n) + ' ' + (CAUSES[cause] || cause.replace(/_/g, ' '))).join(', '));
    } else {
      stat('fallbacks', 'n/a');
      stat('fallbacks-note', 'cannot read /metrics');
    }
    stat('mid-stream-breaks', fmt.format(big(remote.stream_mid_errors)),
         big(remote.stream_mid_errors));

    const models = isObject(doc.per_model) ? doc.per_model : {};
    const names = Object.keys(models).filter((m) => isObject(models[m])).sort(byteOrder);
    fill('models', names.map((m) => countsRow('model', m, m, entryCounts(models[m]))),
         'no requests yet', 6);

    const profiles = isObject(doc.per_profile) ? doc.per_profile : {};
    fill('profiles', Object.keys(profiles).filter((p) => isObject(profiles[p])).sort(byteOrder)
             .map((p) => countsRow('profile', p, p, entryCounts(profiles[p]))),
         'none used', 6);

    const limits = [];
    for (const m of names) {
      const headers = isObject(models[m].rate_limits) ? models[m].rate_limits : {};
      for (const h of Object.keys(headers).sort(byteOrder)) {
        const tr = document.createElement('tr');
        tr.dataset.model = m;
        tr.dataset.header = h;
        cell(tr, m, 'text');
        cell(tr, h, 'text');
        cell(tr, String(headers[h]), 'text').dataset.field = 'value';
        limits.push(tr);
      }
    }
    fill('rate-limits', limits, 'none received', 3);
  }

  const CAUSES = { local_unreachable: 'local model down',
                   context_overflow: 'too long for local' };

  // /stats does not count fallbacks; /metrics does, per cause, in the Prometheus text format.
  async function readFallbacks(signal) {
    const res = await fetch('metrics', { cache: 'no-store', signal });
    if (!res.ok) throw new Error('HTTP status ' + res.status);
    const causes = [];
    let total = 0n;
    for (const line of (await res.text()).split('\n')) {
      const m = /^velmoran_fallbacks_total\{cause="([a-z_]*)"\} (\S+)$/.exec(line);
      const n = m ? Number(m[2]) : NaN;
      if (!Number.isFinite(n) || n < 0) continue;
      causes.push([m[1], BigInt(Math.round(n))]);
      total += BigInt(Math.round(n));
    }
    if (causes.length === 0) throw new Error('no fallback counts');
    return { total, causes };
  }

  async function readStats(signal) {
    const res = await fetch('stats', { cache: 'no-store', signal });
    if (!res.ok) throw new Error('HTTP status ' + res.status);
    let doc;
    try {
      doc = JSON.parse(await res.text(), reviver);
    } catch (e) {
      if (e && e.name === 'TimeoutError') throw e;
      throw new Error('the answer is not JSON');
    }
    if (!isObject(doc) || !isObject(doc.llm) || !isObject(doc.remote)) {
      throw new Error('the answer is not a statistics document');
    }
    return doc;
  }

  function describe(err) {
    if (err && err.name === 'TimeoutError') return 'no answer within ' + every + ' s';
    if (err instanceof TypeError) return 'the server cannot be reached';
    return String(err && err.message ? err.message : err);
  }

  async function refresh() {
    try {
      const signal = AbortSignal.timeout(Math.max(every, 2) * 1000);
      const [doc, fallbacks] = await Promise.allSettled([readStats(signal),
                                                         readFallbacks(signal)]);
      if (doc.status === 'rejected') throw doc.reason;
      render(doc.value, fallbacks.status === 'fulfilled' ? fallbacks.value : null);
      haveData = true;
      const now = new Date();
      updated.textContent = 'Updated ' + now.toLocaleTimeString('en-GB');
      updated.dataset.updated = now.toISOString();
      errorBox.hidden = true;
      errorBox.textContent = '';
      content.classList.remove('stale');
    } catch (err) {
      errorBox.textContent = 'Cannot read /stats: ' + describe(err) + '. ' +
          (haveData ? 'The figures below are from the last successful read; ' : '') +
          'trying again every ' + every + ' s.';
      errorBox.hidden = false;
      content.classList.toggle('stale', haveData);
    } finally {
      setTimeout(refresh, every * 1000);
    }
  }
  refresh();
})();
</script>
</body>
</html>
)html";

}  // namespace

front::Response dashboard_page() {
  front::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  r.headers.emplace_back("content-security-policy",
                         "default-src 'none'; script-src 'unsafe-inline'; "
                         "style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
                         "form-action 'none'; frame-ancestors 'none'");
  r.headers.emplace_back("x-content-type-options", "nosniff");
  r.headers.emplace_back("referrer-policy", "no-referrer");
  // A new binary may bring a new page: have the browser ask again rather than reuse an old copy.
  r.headers.emplace_back("cache-control", "no-cache");
  r.body = std::string(kPage);
  return r;
}

}  // namespace velmoran::app
