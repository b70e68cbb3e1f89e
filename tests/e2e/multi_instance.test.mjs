// Two velmoran instances behind nginx (round robin), both scraped by one Prometheus: every request
// is counted once across the instances, and an instance drained with SIGTERM loses no request,
// neither the streams it is serving nor the new ones, which nginx sends to the other instance.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  Child,
  FakeModelServer,
  Velmoran,
  childEnv,
  curl,
  freePort,
  getJson,
  sleep,
  sseEvents,
  tempDir,
  waitFor,
} from './lib/harness.mjs';

// nginx and prometheus come from apt (scripts/setup.sh installs both); NGINX_BIN and
// PROMETHEUS_BIN name other builds. A missing one fails the test: it must not pass unrun.
function program(name, envVar) {
  const executable = (file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  };
  if (process.env[envVar]) {
    if (executable(process.env[envVar])) return process.env[envVar];
    throw new Error(`${envVar}=${process.env[envVar]} is not an executable`);
  }
  const dirs = [...(process.env.PATH ?? '').split(path.delimiter), '/usr/sbin', '/usr/bin'];
  const found = dirs.filter(Boolean).map((dir) => path.join(dir, name)).find(executable);
  if (found) return found;
  throw new Error(
    `${name} is not installed (not in PATH, /usr/sbin or /usr/bin; ${envVar} names another): ` +
      'scripts/setup.sh installs it',
  );
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// Round robin over the instances. No upstream keep-alive: each request opens its own connection,
// which an instance that is draining refuses, and nginx then tries the other one. The header
// names the instances tried, the last one answered.
function nginxConf(dir, port, binds) {
  return `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  upstream velmoran {
${binds.map((b) => `    server ${b};`).join('\n')}
  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://velmoran;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_next_upstream error timeout;
      add_header X-Served-By $upstream_addr always;
    }
  }
}
`;
}

// One process (master_process off), so that killing it leaves no worker holding the port.
class Nginx extends Child {
  static async start(bin, binds) {
    const dir = tempDir('velmoran-nginx-');
    const port = await freePort();
    const conf = path.join(dir, 'nginx.conf');
    fs.writeFileSync(conf, nginxConf(dir, port, binds));
    const child = new Nginx(bin, ['-p', `${dir}/`, '-c', conf, '-e', path.join(dir, 'error.log')], {
      cwd: dir,
      env: childEnv(dir),
    });
    child.dir = dir;
    child.port = port;
    try {
      await waitFor(async () => child.exit || (await accepts(port)), 'nginx to listen');
    } catch (err) {
      await child.stop();
      throw new Error(`${err.message}\n${child.describe()}`);
    }
    if (child.exit) throw new Error(`nginx exited at start-up\n${child.describe()}`);
    return child;
  }

  describe() {
    let log = '';
    try {
      log = fs.readFileSync(path.join(this.dir, 'error.log'), 'utf8');
    } catch {
      // not written yet
    }
    return `${super.describe()}\n--- error.log ---\n${log}`;
  }

  url(p) {
    return `http://127.0.0.1:${this.port}${p}`;
  }
}

class Prometheus extends Child {
  static async start(bin, targets) {
    const dir = tempDir('velmoran-prometheus-');
    const port = await freePort();
    const conf = path.join(dir, 'prometheus.yml');
    const config = {
      global: { scrape_interval: '1s', scrape_timeout: '1s' },
      scrape_configs: [{ job_name: 'velmoran', static_configs: [{ targets }] }],
    };
    fs.writeFileSync(conf, JSON.stringify(config, null, 1));
    const child = new Prometheus(
      bin,
      [
        `--config.file=${conf}`,
        `--storage.tsdb.path=${path.join(dir, 'data')}`,
        `--web.listen-address=127.0.0.1:${port}`,
      ],
      { cwd: dir, env: childEnv(dir) },
    );
    child.dir = dir;
    child.port = port;
    const ready = async () => {
      if (child.exit) throw new Error('prometheus exited at start-up');
      try {
        return (await getJson(child.url('/-/ready'))).status === 200;
      } catch {
        return false;
      }
    };
    try {
      await waitFor(ready, 'prometheus to be ready', 30000, 100);
    } catch (err) {
      await child.stop();
      throw new Error(`${err.message}\n${child.describe()}`);
    }
    return child;
  }

  url(p) {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  async query(q) {
    const res = await getJson(this.url(`/api/v1/query?query=${encodeURIComponent(q)}`));
    const body = JSON.parse(res.body);
    if (body.status !== 'success') throw new Error(`query ${q}: ${res.body}`);
    return body.data.result;
  }

  // {value of `label`: number} of an instant vector.
  async byLabel(q, label) {
    return Object.fromEntries(
      (await this.query(q)).map((r) => [r.metric[label] ?? '', Number(r.value[1])]),
    );
  }

  // Waits until each instance has been scraped, successfully, by a scrape begun after `ms`. `up`
  // is written with the samples of its scrape, so they are there too.
  async scrapedAfter(instances, ms) {
    await waitFor(
      async () => {
        const up = await this.byLabel('up{job="velmoran"}', 'instance');
        const at = await this.byLabel('timestamp(up{job="velmoran"})', 'instance');
        return instances.every((i) => up[i] === 1 && at[i] * 1000 > ms);
      },
      `a scrape of ${instances.join(' and ')}`,
      15000,
      100,
    );
  }

  // The request count of an instance's last successful scrape, and when that scrape began.
  async lastCount(instance) {
    const up = await this.query(`up{instance="${instance}"}[10m]`);
    const good = (up[0]?.values ?? []).filter(([, v]) => v === '1').map(([ts]) => ts);
    assert.ok(good.length > 0, `no successful scrape of ${instance} in Prometheus`);
    const last = Math.max(...good);
    let total = 0;
    for (const s of await this.query(`velmoran_requests_total{instance="${instance}"}[10m]`)) {
      for (const [ts, v] of s.values) if (ts === last) total += Number(v);
    }
    return { atMs: last * 1000, total };
  }
}

const USER = [{ role: 'user', content: 'design a plugin system' }];
const tokens = (n) => Array.from({ length: n }, (_, i) => `tok${i + 1}`).join('');

// The kinds of request sent, each with the test of a whole answer.
const chat = {
  name: 'chat',
  path: '/v1/chat/completions',
  body: { model: 'gpt-4o', messages: USER },
  complete: (body) => typeof JSON.parse(body).choices[0].message.content === 'string',
};
const messages = {
  name: 'messages',
  path: '/v1/messages',
  body: { model: 'gpt-4o', max_tokens: 50, messages: USER },
  complete: (body) => JSON.parse(body).type === 'message',
};
const messagesStream = {
  name: 'messages stream',
  path: '/v1/messages',
  body: { model: 'gpt-4o', max_tokens: 50, stream: true, messages: USER },
  complete: (body) => sseEvents(body).at(-1)?.event === 'message_stop',
};
function chatStream(events, intervalMs = 0) {
  return {
    name: `chat stream of ${events}`,
    path: '/v1/chat/completions',
    body: { model: 'gpt-4o', stream: true, messages: USER, x_fake: { stream: events, interval_ms: intervalMs } },
    complete: (body) => {
      const ev = sseEvents(body);
      const text = ev
        .slice(0, -1)
        .map((e) => JSON.parse(e.data).choices[0]?.delta?.content ?? '')
        .join('');
      return ev.at(-1)?.data === '[DONE]' && text === tokens(events);
    },
  };
}

// Sends one request through nginx: when it began and ended, which instances nginx tried, and
// whether the whole answer came.
async function send(front, kind) {
  const start = Date.now();
  const res = await curl(front.url(kind.path), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(kind.body),
  });
  const end = Date.now();
  const hops = (res.header('x-served-by') ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  let complete = false;
  try {
    complete = res.exitCode === 0 && res.status === 200 && kind.complete(res.body);
  } catch {
    // an answer that does not parse is not whole
  }
  return {
    kind: kind.name, start, end, hops, servedBy: hops.at(-1), complete,
    status: res.status, exitCode: res.exitCode, body: res.body.slice(0, 400), stderr: res.stderr,
  };
}

function assertAllComplete(results, front) {
  const bad = results.filter((r) => !r.complete);
  assert.equal(bad.length, 0, `${bad.length} of ${results.length} requests failed:\n` +
    `${JSON.stringify(bad.slice(0, 5), null, 1)}\n${front.describe()}`);
}

function countBy(results, key) {
  const out = {};
  for (const r of results) out[key(r)] = (out[key(r)] ?? 0) + 1;
  return out;
}

async function openStreams(v) {
  const text = (await curl(v.url('/metrics'))).body;
  return Number(/^velmoran_streams_open (\d+)/m.exec(text)?.[1] ?? 0);
}

// The fake model server, two instances with the same configuration, nginx in front and
// Prometheus scraping both; all stopped after the test, whatever its outcome.
async function startStack(t) {
  const nginxBin = program('nginx', 'NGINX_BIN');
  const prometheusBin = program('prometheus', 'PROMETHEUS_BIN');
  const stack = { instances: [] };
  t.after(async () => {
    await Promise.allSettled([stack.nginx?.stop(), stack.prometheus?.stop()]);
    for (const dir of [stack.nginx?.dir, stack.prometheus?.dir]) {
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    }
    await Promise.allSettled(stack.instances.map((v) => v.stop()));
    await stack.fake?.stop();
  });
  stack.fake = await FakeModelServer.start({ threads: 2 });
  const config = {
    server: { upstream_url: stack.fake.url('/default/v1'), shutdown_grace_secs: 20 },
    llm: { endpoint: stack.fake.url('/local/v1/chat/completions'), model: 'local-m' },
    upstreams: [{ name: 'remote', url: stack.fake.url('/default/v1'), models: ['gpt-4o'] }],
  };
  for (let i = 0; i < 2; i++) stack.instances.push(await Velmoran.start({ config }));
  stack.binds = stack.instances.map((v) => v.bind);
  stack.nginx = await Nginx.start(nginxBin, stack.binds);
  stack.prometheus = await Prometheus.start(prometheusBin, stack.binds);
  try {
    await stack.prometheus.scrapedAfter(stack.binds, 0);
  } catch (err) {
    throw new Error(`${err.message}\n${stack.prometheus.describe()}`);
  }
  return stack;
}

describe('more than one instance', () => {
  test('requests through nginx are spread over both instances and counted once in Prometheus', async (t) => {
    const stack = await startStack(t);
    const mix = [chat, chatStream(3), messages, messagesStream];
    const plan = Array.from({ length: 24 }, (_, i) => mix[i % mix.length]);
    const results = [];
    const worker = async (first) => {
      for (let i = first; i < plan.length; i += 3) results.push(await send(stack.nginx, plan[i]));
    };
    await Promise.all([0, 1, 2].map(worker));
    assertAllComplete(results, stack.nginx);
    const served = countBy(results, (r) => r.servedBy);
    assert.deepEqual(Object.keys(served).sort(), [...stack.binds].sort(), 'each instance got traffic');

    // A request is counted when it ends, which may be just after its client has read it.
    await stack.prometheus.scrapedAfter(stack.binds, Date.now() + 200);
    const prom = stack.prometheus;
    const total = (await prom.byLabel('sum(velmoran_requests_total)', ''))[''];
    assert.equal(total, plan.length, 'requests counted over both instances');
    const perInstance = await prom.byLabel('sum by (instance) (velmoran_requests_total)', 'instance');
    assert.deepEqual(perInstance, served, 'each instance counted what nginx says it answered');
    const perApi = await prom.byLabel('sum by (api) (velmoran_requests_total)', 'api');
    assert.deepEqual(perApi, { chat: plan.length / 2, messages: plan.length / 2 }, 'requests by API');
  });

  test('an instance drained with SIGTERM loses no request', async (t) => {
    const stack = await startStack(t);
    const [stay, drained] = stack.instances;
    const slow = chatStream(8, 150);
    const mix = [slow, chat, messages, slow];
    const results = [];
    let stopping = false;
    const worker = async (first) => {
      for (let i = first; !stopping; i++) results.push(await send(stack.nginx, mix[i % mix.length]));
    };
    const workers = Promise.all([0, 1, 2, 3].map(worker));
    let termAt;
    try {
      // Drain once Prometheus has seen the instance answer, with streams open on it.
      const busy = async () =>
        (await stack.prometheus.lastCount(drained.bind)).total >= 3 && (await openStreams(drained)) >= 2;
      await waitFor(busy, 'streams open on an instance Prometheus has seen answer', 15000, 50);
      termAt = Date.now();
      drained.proc.kill('SIGTERM');
      await sleep(2000);
    } finally {
      stopping = true;
      await workers;
    }
    const exit = await drained.waitExit(30000);

    assertAllComplete(results, stack.nginx);
    assert.deepEqual(exit, { code: 0, signal: null }, `the drained instance's exit\n${drained.describe()}`);
    const onDrained = results.filter((r) => r.servedBy === drained.bind);
    const onStay = results.filter((r) => r.servedBy === stay.bind);
    assert.equal(onDrained.length + onStay.length, results.length, 'every answer names its instance');
    assert.ok(onDrained.some((r) => r.start < termAt && r.end > termAt),
      'streams in flight on the drained instance at SIGTERM ran to their end');
    const retried = results.filter((r) => r.hops.length > 1);
    assert.ok(retried.length > 0, 'a request after SIGTERM was refused by the drained instance');
    for (const r of retried) assert.deepEqual(r.hops, [drained.bind, stay.bind]);

    // The surviving instance counted exactly what it answered.
    await stack.prometheus.scrapedAfter([stay.bind], Date.now() + 200);
    const perInstance = await stack.prometheus.byLabel(
      `sum by (instance) (velmoran_requests_total{instance="${stay.bind}"})`, 'instance');
    assert.equal(perInstance[stay.bind], onStay.length, 'requests counted by the surviving instance');
    // Prometheus may not reach the drained instance once it stops accepting, so its last scrape
    // there holds at least the requests that had ended by then (with a margin: a request may be
    // counted just after its client has read the end) and at most the ones begun before that
    // scrape could have been answered.
    const last = await stack.prometheus.lastCount(drained.bind);
    const ended = onDrained.filter((r) => r.end < last.atMs - 250).length;
    const begun = onDrained.filter((r) => r.start < last.atMs + 1000).length;
    assert.ok(ended <= last.total && last.total <= begun,
      `drained instance's last count ${last.total}, expected from ${ended} to ${begun}`);
  });
});
