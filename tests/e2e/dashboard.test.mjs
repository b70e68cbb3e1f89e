// The /dashboard page in a real browser: headless Debian Chromium loads it from the binary, the
// page reads /stats, and the numbers it shows must be the traffic the test sent. A screenshot is
// kept in VELMORAN_ARTIFACTS (default: e2e-artifacts beside the binary's bin directory).
//
// CHROMIUM_BIN names the browser (default /usr/bin/chromium); without it the tests fail.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { FakeModelServer, VELMORAN_BIN, Velmoran, curl, waitFor } from './lib/harness.mjs';

const CHROMIUM_BIN = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
const ARTIFACTS =
  process.env.VELMORAN_ARTIFACTS ??
  path.resolve(path.dirname(VELMORAN_BIN || '.'), '..', 'e2e-artifacts');

const LOCAL_MODEL = 'local-m';
// Client-controlled text that must show as text, never become markup.
const ODD_MODEL = '<b id="injected">odd</b> & "model"';
const ODD_LIMIT = '<i id="injected">60</i>';
const KEYS = { alpha: 'sk-alpha', beta: 'sk-beta' };

// The traffic, with what velmoran must count for each request. `usage` is what the fake model
// scripts into the answer (prompt, completion); null when the answer never reports it.
const TRAFFIC = [
  { route: 'local', text: 'list the files in src', profile: 'alpha', usage: [11, 7] },
  { route: 'local', text: 'Who are you?', profile: 'beta', usage: [120, 30] },
  { route: 'local', text: 'list the files', stream: true, profile: 'alpha', usage: [50, 25] },
  { route: 'remote', text: 'design a plugin system', model: 'gpt-4o', profile: 'alpha',
    usage: [1200, 345], headers: { 'x-ratelimit-remaining-tokens': '98765' } },
  { route: 'remote', text: 'refactor this module', model: 'gpt-4o', stream: true, profile: 'beta',
    usage: [2000, 1500], headers: { 'x-ratelimit-remaining-tokens': '97000' } },
  { route: 'bypass', text: 'design a cache', model: 'bypass-m', profile: 'alpha',
    usage: [3000, 1000] },
  { route: 'remote', text: 'design a parser', model: ODD_MODEL, profile: 'beta',
    usage: [1234567, 89], headers: { 'x-ratelimit-limit-requests': ODD_LIMIT } },
  { route: 'remote', text: 'design a queue', model: 'gpt-4o', stream: true, profile: 'alpha',
    usage: null, breakAfter: 2 },
  // The local model finds it too long; the remote side answers.
  { route: 'fallback', text: 'list the files in build', model: 'gpt-4o', profile: 'beta',
    usage: [40, 4] },
];

function send(v, c) {
  let x_fake = { headers: c.headers ?? {} };
  if (c.usage) x_fake.usage = c.usage;
  if (c.stream) x_fake.stream = 3;
  if (c.breakAfter) Object.assign(x_fake, { stream: 5, break_after: c.breakAfter });
  if (c.route === 'fallback') x_fake = [{ only_path: '/local/', context_400: true }, x_fake];
  const headers = { 'content-type': 'application/json', authorization: `Bearer ${KEYS[c.profile]}` };
  if (c.route === 'bypass') headers['x-velmoran-bypass'] = 'true';
  return curl(v.url('/v1/chat/completions'), {
    method: 'POST',
    headers,
    body: JSON.stringify({
      model: c.model ?? 'gpt-4o',
      stream: Boolean(c.stream),
      messages: [{ role: 'user', content: c.text }],
      x_fake,
    }),
  });
}

// What /stats counts for one request: one entry per side that answered it. A request the local
// model turns away as too long counts there too (its error answer, no tokens), then remotely.
function counted(c) {
  const local = { route: 'local', model: LOCAL_MODEL, usage: c.usage };
  const remote = { route: c.route, model: c.model, usage: c.usage };
  if (c.route === 'local') return [local];
  if (c.route === 'fallback') return [{ ...local, usage: null }, { ...remote, route: 'remote' }];
  return [remote];
}

// What the page must show for `traffic`, worked out from the traffic alone.
function expected(traffic) {
  const zero = () => ({ requests: 0, stream_requests: 0, prompt_tokens: 0, completion_tokens: 0 });
  const routes = { local: zero(), remote: zero(), bypass: zero() };
  const models = {};
  const profiles = {};
  const limits = {};
  let midBreaks = 0;
  let fallbacks = 0;
  for (const c of traffic) {
    for (const side of counted(c)) {
      const [p, q] = side.usage ?? [0, 0];
      for (const row of [routes[side.route], (models[side.model] ??= zero()),
                         (profiles[c.profile] ??= zero())]) {
        // A non-streaming request counts when its answer is back; a stream when it starts.
        if (c.stream) row.stream_requests += 1;
        else row.requests += 1;
      }
      // Bypass tokens share the remote counters.
      for (const row of [routes[side.route === 'bypass' ? 'remote' : side.route],
                         models[side.model], profiles[c.profile]]) {
        row.prompt_tokens += p;
        row.completion_tokens += q;
      }
      // Rate-limit headers are the upstreams'; the local model's are not kept.
      if (side.route === 'local') continue;
      for (const [h, value] of Object.entries(c.headers ?? {})) {
        (limits[side.model] ??= {})[h] = value;
      }
    }
    if (c.breakAfter) midBreaks += 1;
    if (c.route === 'fallback') fallbacks += 1;
  }
  const total = (r) => ({ ...r, total_tokens: r.prompt_tokens + r.completion_tokens });
  const map = (o) => Object.fromEntries(Object.entries(o).map(([k, r]) => [k, total(r)]));
  const local = routes.local.requests + routes.local.stream_requests;
  const answered = local + routes.remote.requests + routes.remote.stream_requests +
    routes.bypass.requests;
  const bypass = { requests: routes.bypass.requests, stream_requests: null, prompt_tokens: null,
                   completion_tokens: null, total_tokens: null };
  return {
    routes: { ...map({ local: routes.local, remote: routes.remote }), bypass },
    models: map(models),
    profiles: map(profiles),
    limits,
    midBreaks,
    fallbacks,
    local,
    answered,
    received: traffic.length,
  };
}

// Thousands separators, written independently of the page's formatter.
function sep(n) {
  return n === null ? '\u2014' : String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// Everything the page shows, as { text, value } per number.
function readPage(page) {
  return page.evaluate(() => {
    const cells = (tr) =>
      Object.fromEntries([...tr.querySelectorAll('td[data-field]')].map((td) =>
        [td.dataset.field, { text: td.textContent, value: td.dataset.value }]));
    const rows = (id, key) =>
      Object.fromEntries([...document.querySelectorAll(`#${id} tr[data-${key}]`)]
        .map((tr) => [tr.dataset[key], cells(tr)]));
    const stats = Object.fromEntries([...document.querySelectorAll('[data-stat]')]
      .map((el) => [el.dataset.stat, { text: el.textContent, value: el.dataset.value }]));
    const limits = {};
    for (const tr of document.querySelectorAll('#rate-limits tr[data-header]')) {
      (limits[tr.dataset.model] ??= {})[tr.dataset.header] = {
        text: tr.querySelector('td[data-field="value"]').textContent,
        cells: [...tr.cells].map((td) => td.textContent),
      };
    }
    return {
      routes: rows('routes', 'route'),
      models: rows('models', 'model'),
      profiles: rows('profiles', 'profile'),
      modelNames: [...document.querySelectorAll('#models tr[data-model] td:first-child')]
        .map((td) => td.textContent),
      limits,
      stats,
      updated: document.getElementById('updated').dataset.updated,
      error: document.getElementById('error').hidden ? null
        : document.getElementById('error').textContent,
      injected: document.querySelectorAll('#injected, main b, main i').length,
    };
  });
}

// Every number of a table row: the text with separators and the exact value behind it.
function assertRow(shown, want, what) {
  assert.ok(shown, `${what}: row missing`);
  for (const [field, n] of Object.entries(want)) {
    assert.deepEqual(shown[field], { text: sep(n), value: n === null ? '' : String(n) },
      `${what} ${field}`);
  }
}

function assertPageShows(shown, want) {
  for (const [name, row] of Object.entries(want.routes)) assertRow(shown.routes[name], row, `route ${name}`);
  assert.deepEqual(Object.keys(shown.models).sort(), Object.keys(want.models).sort());
  for (const [name, row] of Object.entries(want.models)) assertRow(shown.models[name], row, `model ${name}`);
  assert.deepEqual(Object.keys(shown.profiles).sort(), Object.keys(want.profiles).sort());
  for (const [name, row] of Object.entries(want.profiles)) {
    assertRow(shown.profiles[name], row, `profile ${name}`);
  }
  const limits = Object.fromEntries(Object.entries(shown.limits).map(([m, hs]) =>
    [m, Object.fromEntries(Object.entries(hs).map(([h, v]) => [h, v.text]))]));
  assert.deepEqual(limits, want.limits, 'last rate-limit headers per model');

  const s = shown.stats;
  assert.equal(s.received.text, sep(want.received));
  assert.equal(s.answered.text, sep(want.answered));
  const permille = Math.round((want.local * 1000) / want.answered);
  assert.equal(s['local-share'].text, `${Math.floor(permille / 10)}.${permille % 10}%`);
  assert.equal(s['local-share-detail'].text, `${sep(want.local)} of ${sep(want.answered)} answers`);
  const tokens = want.routes.local.total_tokens + want.routes.remote.total_tokens;
  assert.equal(s.tokens.text, sep(tokens));
  assert.equal(s['mid-stream-breaks'].text, sep(want.midBreaks));
  assert.equal(s.fallbacks.text, sep(want.fallbacks));
  assert.equal(s['fallbacks-note'].text,
    `0 local model down, ${sep(want.fallbacks)} too long for local`);
  assert.equal(shown.error, null);
}

// The same numbers straight from /stats, so the page and the document cannot drift apart.
function assertPageMatchesStats(shown, doc) {
  const num = (cell) => Number(cell.value);
  assert.equal(num(shown.routes.local.requests), doc.llm.requests);
  assert.equal(num(shown.routes.local.stream_requests), doc.llm.stream_requests);
  assert.equal(num(shown.routes.local.total_tokens), doc.llm.total_tokens);
  assert.equal(num(shown.routes.remote.requests), doc.remote.requests);
  assert.equal(num(shown.routes.remote.stream_requests), doc.remote.stream_requests);
  assert.equal(num(shown.routes.remote.prompt_tokens), doc.remote.total_input_tokens);
  assert.equal(num(shown.routes.remote.completion_tokens), doc.remote.total_output_tokens);
  assert.equal(num(shown.routes.bypass.requests), doc.remote.bypass_requests);
  assert.equal(Number(shown.stats.received.value), doc.requests_processed);
  assert.equal(Number(shown.stats['mid-stream-breaks'].value), doc.remote.stream_mid_errors);
  for (const [name, m] of Object.entries(doc.per_model)) {
    assert.equal(num(shown.models[name].requests), m.requests, name);
    assert.equal(num(shown.models[name].stream_requests), m.stream_requests, name);
    assert.equal(num(shown.models[name].prompt_tokens), m.input_tokens, name);
    assert.equal(num(shown.models[name].completion_tokens), m.output_tokens, name);
    for (const [h, value] of Object.entries(m.rate_limits)) {
      assert.equal(shown.limits[name][h].text, value, `${name} ${h}`);
    }
  }
  for (const [name, p] of Object.entries(doc.per_profile)) {
    assert.equal(num(shown.profiles[name].total_tokens), p.total_tokens, name);
  }
}

describe('the dashboard page', () => {
  let fake;
  let v;
  let config;
  let browser;
  before(async () => {
    fake = await FakeModelServer.start({ threads: 2 });
    config = {
      server: { upstream_url: fake.url('/default/v1') },
      llm: { endpoint: fake.url('/local/v1/chat/completions'), model: LOCAL_MODEL },
      upstreams: [{ name: 'A', url: fake.url('/a/v1') }],
      api_key_profiles: Object.entries(KEYS).map(([name, key]) => ({ name, key, chain: ['A'] })),
    };
    v = await Velmoran.start({ config });
    config.server.bind = v.bind;
  });
  after(async () => {
    await browser?.close();
    await v?.stop();
    await fake?.stop();
  });

  test('is one self-contained page with a policy that lets it reach nothing but its origin', async () => {
    for (const http2 of [false, true]) {
      const res = await curl(v.url('/dashboard'), { http2 });
      assert.equal(res.status, 200);
      assert.equal(res.header('content-type'), 'text/html; charset=utf-8');
      assert.equal(res.header('x-content-type-options'), 'nosniff');
      const csp = res.header('content-security-policy');
      assert.match(csp, /default-src 'none'/);
      assert.match(csp, /connect-src 'self'/);
      assert.doesNotMatch(csp, /(?:^|[\s;])(?:script|style|connect)-src[^;]*(?:https?:|\*)/,
        'no other origin is allowed');
      assert.match(res.body, /^<!doctype html>/);
    }
  });

  test('shows the traffic sent, refreshes by itself, and says when /stats cannot be read', async (t) => {
    // A missing browser is a failure, not a skip: the setup script installs it.
    assert.ok(fs.existsSync(CHROMIUM_BIN), `the dashboard test needs headless Chromium at ` +
      `${CHROMIUM_BIN}: install it (apt-get install chromium) or set CHROMIUM_BIN`);
    browser = await chromium.launch({ executablePath: CHROMIUM_BIN, headless: true });
    for (const c of TRAFFIC) {
      const res = await send(v, c);
      if (c.breakAfter) assert.notEqual(res.exitCode, 0, 'the broken stream ends abnormally');
      else assert.equal(res.status, 200, `${c.text}: ${res.body}`);
    }
    let want = expected(TRAFFIC);
    // A stream's usage is counted as its last events pass; wait until all of it is in.
    await waitFor(async () => {
      const doc = await v.stats();
      return doc.remote.stream_mid_errors === want.midBreaks &&
        doc.llm.total_tokens === want.routes.local.total_tokens &&
        doc.remote.total_tokens === want.routes.remote.total_tokens;
    }, 'all usage counted');

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const requests = [];
    const problems = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
    });
    page.on('pageerror', (e) => problems.push(String(e)));

    const loadedAt = Date.now();
    await page.goto(v.url('/dashboard'));
    await page.waitForFunction(() => document.getElementById('updated').dataset.updated !== '');
    let shown = await readPage(page);
    assertPageShows(shown, want);
    assertPageMatchesStats(shown, await v.stats());
    const updated = Date.parse(shown.updated);
    assert.ok(updated >= loadedAt - 1000 && updated <= Date.now() + 1000, `updated ${shown.updated}`);
    // Names and header values are text: the markup in them must not have become elements.
    assert.equal(shown.injected, 0);
    assert.deepEqual(shown.limits[ODD_MODEL]['x-ratelimit-limit-requests'].cells,
      [ODD_MODEL, 'x-ratelimit-limit-requests', ODD_LIMIT]);
    assert.ok(shown.modelNames.includes(ODD_MODEL));

    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const shot = path.join(ARTIFACTS, 'dashboard.png');
    await page.screenshot({ path: shot, fullPage: true });
    t.diagnostic(`screenshot: ${shot}`);

    // More traffic while the page is open: it shows up at the next refresh.
    const more = { route: 'local', text: 'list the open ports', profile: 'beta', usage: [1000, 1] };
    assert.equal((await send(v, more)).status, 200);
    want = expected([...TRAFFIC, more]);
    await page.waitForFunction(
      (n) => document.querySelector('#routes tr[data-route="local"] td[data-field="requests"]')
        ?.dataset.value === String(n),
      want.routes.local.requests, { timeout: 10000 });
    shown = await readPage(page);
    assertPageShows(shown, want);

    const origin = new URL(v.baseUrl).origin;
    assert.ok(requests.some((u) => u === `${origin}/stats`), 'the page read /stats');
    assert.deepEqual(requests.filter((u) => new URL(u).origin !== origin), [],
      'no request left velmoran');
    assert.deepEqual(problems, [], 'no console errors, warnings or policy violations');

    // velmoran goes away: the page says so and keeps the last figures.
    await v.stop();
    await page.waitForFunction(() => !document.getElementById('error').hidden, null,
      { timeout: 10000 });
    shown = await readPage(page);
    assert.match(shown.error, /^Cannot read \/stats: the server cannot be reached\. The figures below are from the last successful read/);
    assert.equal(shown.routes.local.requests.text, sep(want.routes.local.requests));
    assert.ok(await page.locator('main').evaluate((m) => m.classList.contains('stale')));

    // And it comes back: a new process starts from zero and the note goes.
    v = await Velmoran.start({ config });
    await page.waitForFunction(() => document.getElementById('error').hidden, null,
      { timeout: 10000 });
    shown = await readPage(page);
    assert.equal(shown.stats.answered.text, '0');
    assert.equal(shown.stats['local-share'].text, '\u2013');
    assert.equal(shown.routes.local.requests.text, '0');
    assert.deepEqual(shown.models, {});
    assert.equal(await page.locator('#models').textContent(), 'no requests yet');
    await context.close();
  });
});
