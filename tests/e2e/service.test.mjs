// The process's signals through the real binary: SIGTERM and SIGINT drain the server (streams in
// flight finish, new connections are refused, HTTP/2 clients get GOAWAY, what outlasts the grace
// is cut, a second signal ends it at once), and SIGHUP reloads the configuration file.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import { after, before, describe, test } from 'node:test';

import {
  FakeModelServer, Velmoran, freePort, getJson, logLines, runVelmoran, waitFor, writeConfig,
} from './lib/harness.mjs';

function configFor(fake, server = {}, extra = {}) {
  return {
    server: { upstream_url: fake.url('/default/v1'), ...server },
    llm: { endpoint: fake.url('/local/v1/chat/completions'), model: 'local-m' },
    ...extra,
  };
}

function chatBody(text, extra = {}) {
  return JSON.stringify({ model: 'gpt-4o', messages: [{ role: 'user', content: text }], ...extra });
}

// A streamed chat request over HTTP/1.1. `first` settles with the first piece of the body;
// `done` with { complete, text } once the response is over, `complete` false when it was cut.
function openStream(v, fakeScript) {
  let onFirst;
  const first = new Promise((resolve) => (onFirst = resolve));
  let answered = false;
  const done = new Promise((resolve, reject) => {
    const req = http.request(v.url('/v1/chat/completions'), {
      method: 'POST', agent: false, headers: { 'content-type': 'application/json' },
    }, (res) => {
      answered = true;
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        text += d;
        onFirst();
      });
      res.on('error', () => {});
      res.on('close', () => resolve({ status: res.statusCode, complete: res.complete, text, headers: res.headers }));
    });
    // A cut answer is seen through the response's end.
    req.on('error', (err) => answered || reject(err));
    req.end(chatBody('design a cache', { stream: true, x_fake: fakeScript }));
  });
  return { first, done };
}

async function refused(v) {
  try {
    await getJson(v.url('/health'));
    return false;
  } catch (err) {
    return err.code === 'ECONNREFUSED';
  }
}

function lineWith(v, text) {
  return logLines(v.stdout).find((l) => l.includes(text));
}

describe('draining on SIGTERM and SIGINT', () => {
  let fake;
  before(async () => {
    fake = await FakeModelServer.start({ threads: 2 });
  });
  after(async () => {
    await fake?.stop();
  });

  test('a stream in flight finishes cleanly, new connections are refused, exit 0 within the grace', async () => {
    const v = await Velmoran.start({ config: configFor(fake, { shutdown_grace_secs: 10 }) });
    try {
      // An idle keep-alive connection does not hold the drain up.
      const idle = new http.Agent({ keepAlive: true });
      await new Promise((resolve, reject) => http.get(v.url('/health'), { agent: idle }, (res) => {
        res.resume();
        res.on('end', resolve);
      }).on('error', reject));

      const stream = openStream(v, { stream: 8, interval_ms: 250 });
      await stream.first;
      const signalled = Date.now();
      v.proc.kill('SIGTERM');
      await v.waitForOutput('Shutdown signal received (SIGTERM): draining 1 open request (grace 10s)');
      assert.ok(await refused(v), 'a new connection is refused');

      const res = await stream.done;
      assert.equal(res.status, 200);
      assert.ok(res.complete, res.text);
      assert.match(res.text, /tok8[\s\S]*data: \[DONE\]/);
      const exit = await v.waitExit(10000);
      assert.equal(exit.code, 0, v.describe());
      assert.ok(Date.now() - signalled < 10000, 'within the grace');
      assert.ok(lineWith(v, 'Shutdown complete: every open request finished'), v.stdout);
      idle.destroy();
    } finally {
      await v.stop();
    }
  });

  test('a stream longer than the grace is cut, not ended cleanly, and the exit is still 0', async () => {
    const v = await Velmoran.start({ config: configFor(fake, { shutdown_grace_secs: 1 }) });
    try {
      const stream = openStream(v, { stream: 100, interval_ms: 100 });
      await stream.first;
      const signalled = Date.now();
      v.proc.kill('SIGTERM');
      const res = await stream.done;
      assert.equal(res.complete, false, 'cut short');
      assert.doesNotMatch(res.text, /\[DONE\]/);
      const exit = await v.waitExit(10000);
      const elapsed = Date.now() - signalled;
      assert.equal(exit.code, 0, v.describe());
      assert.ok(elapsed >= 900 && elapsed < 4000, `exit ${elapsed} ms after the signal`);
      assert.ok(lineWith(v, 'Shutdown grace of 1s over: cut 1 open request on 1 connection'), v.stdout);
    } finally {
      await v.stop();
    }
  });

  test('a second signal during the drain ends the process at once', async () => {
    const v = await Velmoran.start({ config: configFor(fake, { shutdown_grace_secs: 60 }) });
    try {
      const stream = openStream(v, { stream: 100, interval_ms: 100 });
      await stream.first;
      v.proc.kill('SIGTERM');
      await v.waitForOutput('Shutdown signal received (SIGTERM)');
      const signalled = Date.now();
      v.proc.kill('SIGINT');
      const exit = await v.waitExit(5000);
      assert.equal(exit.code, 130, v.describe());
      assert.ok(Date.now() - signalled < 3000);
      assert.ok(lineWith(v, 'Second shutdown signal (SIGINT): exiting at once'), v.stdout);
      assert.equal((await stream.done).complete, false);
    } finally {
      await v.stop();
    }
  });

  test('an HTTP/2 client gets GOAWAY naming its open stream, which then finishes', async () => {
    const v = await Velmoran.start({ config: configFor(fake, { shutdown_grace_secs: 10 }) });
    try {
      const session = http2.connect(v.baseUrl);
      session.on('error', () => {});
      const goaway = new Promise((resolve) => session.on('goaway', (code, lastStreamID) => resolve({ code, lastStreamID })));
      const req = session.request({ ':method': 'POST', ':path': '/v1/chat/completions', 'content-type': 'application/json' });
      let text = '';
      let onFirst;
      const first = new Promise((resolve) => (onFirst = resolve));
      req.setEncoding('utf8');
      req.on('data', (d) => {
        text += d;
        onFirst();
      });
      const ended = new Promise((resolve) => {
        req.on('end', () => resolve(true));
        req.on('close', () => resolve(false));
      });
      req.on('error', () => {});
      req.end(chatBody('design a cache', { stream: true, x_fake: { stream: 6, interval_ms: 250 } }));
      await first;
      v.proc.kill('SIGTERM');
      const g = await goaway;
      assert.equal(g.code, http2.constants.NGHTTP2_NO_ERROR);
      assert.equal(g.lastStreamID, req.id);
      assert.ok(await ended, 'clean end of the stream');
      assert.match(text, /tok6[\s\S]*data: \[DONE\]/);
      const exit = await v.waitExit(10000);
      assert.equal(exit.code, 0, v.describe());
      session.destroy();
    } finally {
      await v.stop();
    }
  });
});

describe('reloading on SIGHUP', () => {
  let fake;
  before(async () => {
    fake = await FakeModelServer.start({ threads: 2 });
  });
  after(async () => {
    await fake?.stop();
  });

  async function pathOf(v, text, model = 'gpt-4o') {
    await fake.clearRequests();
    const res = await getJsonPost(v, JSON.stringify({ model, messages: [{ role: 'user', content: text }] }));
    assert.equal(res.status, 200, res.body);
    const requests = await fake.requests();
    return requests.map((r) => r.path);
  }

  test('a valid file applies to new requests; a stream begun before finishes; counts survive', async () => {
    const v = await Velmoran.start({ config: configFor(fake) });
    try {
      assert.deepEqual(await pathOf(v, 'design a plugin system'), ['/default/v1/chat/completions']);
      const stream = openStream(v, { stream: 6, interval_ms: 250 });
      await stream.first;
      const before = await v.stats();

      // A new upstream for the model; a new bind, which cannot change while running.
      const otherBind = `127.0.0.1:${await freePort()}`;
      writeConfig(v.dir, configFor(fake, { bind: otherBind }, {
        upstreams: [{ name: 'mapped', url: fake.url('/mapped/v1'), models: ['gpt-4o', 'gpt-new'] }],
      }));
      v.proc.kill('SIGHUP');
      await v.waitForOutput('Configuration reloaded from: "velmoran.yaml"');
      assert.ok(lineWith(v, `server.bind cannot change while running: still listening on ${v.bind} (the file says ${otherBind})`), v.stdout);

      assert.deepEqual(await pathOf(v, 'design a plugin system'), ['/mapped/v1/chat/completions']);
      const models = JSON.parse((await getJson(v.url('/v1/models'))).body).data.map((m) => m.id);
      assert.deepEqual(models, ['local-m', 'gpt-4o', 'gpt-new']);
      // A model the new file names is served, and counted under its own name (below).
      assert.deepEqual(await pathOf(v, 'design a plugin system', 'gpt-new'), ['/mapped/v1/chat/completions']);

      const res = await stream.done;
      assert.ok(res.complete);
      assert.match(res.text, /tok6[\s\S]*data: \[DONE\]/);

      const afterReload = await v.stats();
      assert.equal(afterReload.requests_processed, before.requests_processed + 2);
      assert.equal(afterReload.remote.requests, before.remote.requests + 2);
      const metrics = (await getJson(v.url('/metrics'))).body;
      const remote = (model) => Number(new RegExp(
        `^velmoran_requests_total\\{route="remote",api="chat",model="${model}",outcome="2xx"\\} (\\d+)$`, 'm',
      ).exec(metrics)?.[1]);
      // The first file names no remote model: what came before the reload counts as "other".
      assert.equal(remote('other'), 2, metrics);
      assert.equal(remote('gpt-4o'), 1, metrics);
      assert.equal(remote('gpt-new'), 1, metrics);
    } finally {
      await v.stop();
    }
  });

  test('an invalid file is refused with the start-up error text and the running configuration stays', async () => {
    const v = await Velmoran.start({ config: configFor(fake) });
    try {
      const broken = JSON.stringify(configFor(fake, {}, { routing: { confidence_threshold: 2 } }));
      // The text start-up gives for the same file.
      const dir = v.dir + '-startup';
      fs.mkdirSync(dir);
      writeConfig(dir, broken);
      const startup = await runVelmoran(['-c', 'velmoran.yaml'], { cwd: dir });
      assert.equal(startup.code, 1);
      const text = startup.stderr.replace(/^Error: /, '').trim();
      assert.equal(text, 'Validation("routing.confidence_threshold must be between 0.0 and 1.0")');

      writeConfig(v.dir, broken);
      v.proc.kill('SIGHUP');
      await v.waitForOutput(`Configuration reload refused, the running configuration stays: ${text}`);
      const line = lineWith(v, 'Configuration reload refused');
      assert.match(line, / ERROR /, line);
      assert.deepEqual(await pathOf(v, 'design a plugin system'), ['/default/v1/chat/completions']);

      // A file that does not parse either.
      writeConfig(v.dir, 'server: [');
      v.proc.kill('SIGHUP');
      const refusals = () => logLines(v.stdout).filter((l) => l.includes('Configuration reload refused'));
      await waitFor(() => refusals().length === 2, 'second refusal');
      assert.match(refusals()[1], /stays: Parse\(/);
      assert.deepEqual(await pathOf(v, 'design a plugin system'), ['/default/v1/chat/completions']);
    } finally {
      await v.stop();
    }
  });
});

// A non-streaming chat request over HTTP/1.1.
function getJsonPost(v, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(v.url('/v1/chat/completions'), {
      method: 'POST', agent: false, headers: { 'content-type': 'application/json' },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}
