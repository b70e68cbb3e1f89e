// End-to-end harness: starts the built velmoran binary and the fake model server as child
// processes in throw-away working directories, and talks to them with curl.
//
// VELMORAN_BIN and FAKE_MODEL_SERVER name the two executables (CTest sets both).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const VELMORAN_BIN = process.env.VELMORAN_BIN ?? '';
export const FAKE_MODEL_SERVER = process.env.FAKE_MODEL_SERVER ?? '';

const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits until `check()` is truthy; returns its value or throws `what` after `timeoutMs`.
export async function waitFor(check, what, timeoutMs = 10000, stepMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

export async function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function hasIpv6Loopback() {
  try {
    await freePort('::1');
    return true;
  } catch {
    return false;
  }
}

export function tempDir(prefix = 'velmoran-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// JSON is YAML too, so an object becomes a flow mapping; a string is written as it is.
export function writeConfig(dir, config, name = 'velmoran.yaml') {
  const file = path.join(dir, name);
  fs.writeFileSync(file, typeof config === 'string' ? config : JSON.stringify(config, null, 1));
  return file;
}

// The environment of a child: no proxy settings (the fake upstream is on loopback), no user
// configuration directory, and no colour codes unless a test asks for them.
export function childEnv(dir, extra) {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(key) || key === 'NO_COLOR') delete env[key];
  }
  env.HOME = dir;
  env.XDG_CONFIG_HOME = path.join(dir, 'xdg-config');
  env.NO_COLOR = '1';
  for (const [key, value] of Object.entries(extra ?? {})) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }
  return env;
}

// A child process whose output is kept for failure messages; every one still running when the
// test process exits is killed.
export class Child {
  constructor(command, args, options) {
    if (!command) throw new Error('VELMORAN_BIN and FAKE_MODEL_SERVER must name the executables');
    this.command = command;
    this.proc = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    live.add(this.proc);
    this.stdout = '';
    this.stderr = '';
    this.proc.stdout.setEncoding('utf8');
    this.proc.stderr.setEncoding('utf8');
    this.proc.stdout.on('data', (d) => (this.stdout += d));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    this.exit = null;
    this.exited = new Promise((resolve) => {
      this.proc.on('error', (err) => {
        this.exit = { code: null, signal: null, error: err };
        live.delete(this.proc);
        resolve(this.exit);
      });
      this.proc.on('close', (code, signal) => {
        this.exit = { code, signal };
        live.delete(this.proc);
        resolve(this.exit);
      });
    });
  }

  describe() {
    return `${this.command}\n--- stdout ---\n${this.stdout}\n--- stderr ---\n${this.stderr}`;
  }

  async waitForOutput(pattern, timeoutMs = 10000) {
    const matches = () =>
      typeof pattern === 'string' ? this.stdout.includes(pattern) : pattern.test(this.stdout);
    try {
      await waitFor(() => matches() || this.exit, `output ${pattern}`, timeoutMs);
    } catch (err) {
      throw new Error(`${err.message}\n${this.describe()}`);
    }
    if (!matches()) throw new Error(`process ended before printing ${pattern}\n${this.describe()}`);
  }

  async waitExit(timeoutMs = 10000) {
    const result = await this.exitedWithin(timeoutMs);
    if (!result) throw new Error(`process did not exit within ${timeoutMs} ms\n${this.describe()}`);
    return result;
  }

  async stop() {
    if (this.exit) return this.exit;
    this.proc.kill('SIGTERM');
    if (!(await this.exitedWithin(3000))) this.proc.kill('SIGKILL');
    return this.exited;
  }

  // The exit, or null after `timeoutMs`; the timer is cleared so that it does not keep the test
  // process alive.
  async exitedWithin(timeoutMs) {
    let timer;
    const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }
}

// Runs velmoran to completion (for start-up failures, --help, --version).
export async function runVelmoran(args, { cwd, env, timeoutMs = 10000 } = {}) {
  const dir = cwd ?? tempDir();
  const child = new Child(VELMORAN_BIN, args, { cwd: dir, env: childEnv(dir, env) });
  const exit = await child.waitExit(timeoutMs);
  return { ...exit, stdout: child.stdout, stderr: child.stderr, dir };
}

export class Velmoran extends Child {
  // config: object or YAML text; its server.bind is filled in with a free port when absent.
  // waitForLine: wait for the listening log line before polling /health (off when a test
  // filters that line out).
  static async start({
    config = {},
    args = [],
    env,
    cwd,
    configName = 'velmoran.yaml',
    waitForLine = true,
    ready = true,
  } = {}) {
    const dir = cwd ?? tempDir();
    let bind;
    if (typeof config === 'object') {
      config = structuredClone(config);
      config.server ??= {};
      config.server.bind ??= `127.0.0.1:${await freePort()}`;
      bind = config.server.bind;
    }
    const configPath = writeConfig(dir, config, configName);
    const child = new Velmoran(VELMORAN_BIN, ['-c', configName, ...args], {
      cwd: dir,
      env: childEnv(dir, env),
    });
    child.dir = dir;
    child.configPath = configPath;
    child.bind = bind;
    if (ready) await child.ready(waitForLine);
    return child;
  }

  get baseUrl() {
    return `http://${this.bind}`;
  }

  url(p) {
    return `${this.baseUrl}${p}`;
  }

  async ready(waitForLine = true) {
    if (waitForLine) await this.waitForOutput('Starting VELMORAN proxy server on');
    const healthy = async () => {
      if (this.exit) throw new Error(`velmoran exited early: ${JSON.stringify(this.exit)}`);
      try {
        return (await getJson(this.url('/health'))).status === 200;
      } catch {
        return false;
      }
    };
    try {
      await waitFor(healthy, 'velmoran /health', 10000);
    } catch (err) {
      throw new Error(`${err.message}\n${this.describe()}`);
    }
  }

  async stats() {
    const res = await getJson(this.url('/stats'));
    return JSON.parse(res.body);
  }
}

export class FakeModelServer extends Child {
  static async start({ threads = 1, host = '127.0.0.1', streamEvents } = {}) {
    const args = ['--port', '0', '--host', host, '--threads', String(threads)];
    if (streamEvents !== undefined) args.push('--stream-events', String(streamEvents));
    const child = new FakeModelServer(FAKE_MODEL_SERVER, args, {});
    await child.waitForOutput(/listening on (\d+)/);
    child.port = Number(/listening on (\d+)/.exec(child.stdout)[1]);
    child.host = host;
    return child;
  }

  get baseUrl() {
    return `http://${this.host}:${this.port}`;
  }

  url(p) {
    return `${this.baseUrl}${p}`;
  }

  async requests() {
    return JSON.parse((await getJson(this.url('/_fake/requests'))).body);
  }

  async clearRequests() {
    await getJson(this.url('/_fake/requests'), 'DELETE');
  }

  async stats() {
    return JSON.parse((await getJson(this.url('/_fake/stats'))).body);
  }
}

// A small HTTP/1.1 request through Node itself (health polling, control endpoints).
export function getJson(url, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('request timed out')));
    req.end();
  });
}

// One HTTP/2 request through Node's client. curl 7.88 drops a response that the server ends
// with RST_STREAM(NO_ERROR) while the upload is still running (RFC 9113 8.1), so early answers
// such as 413 are read this way. Returns { status, headers, body, rstCode }.
export function h2request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const session = http2.connect(u.origin);
    session.on('error', reject);
    const req = session.request({ ':method': method, ':path': u.pathname + u.search, ...headers });
    let status = 0;
    let responseHeaders = {};
    const chunks = [];
    req.on('response', (h) => {
      status = h[':status'];
      responseHeaders = h;
    });
    req.on('data', (d) => chunks.push(d));
    req.on('error', () => {});
    req.on('close', () => {
      session.close();
      resolve({ status, headers: responseHeaders, body: Buffer.concat(chunks).toString('utf8'),
                rstCode: req.rstCode });
    });
    req.end(body);
  });
}

// Splits curl -i output into the final response head and the body (1xx heads are skipped).
function parseCurlOutput(buf) {
  let rest = buf;
  for (;;) {
    const end = rest.indexOf('\r\n\r\n');
    if (end < 0) return { status: 0, statusLine: '', headers: [], body: rest.toString('utf8') };
    const lines = rest.subarray(0, end).toString('latin1').split('\r\n');
    const statusLine = lines[0];
    const status = Number(/^HTTP\/[\d.]+ (\d{3})/.exec(statusLine)?.[1] ?? 0);
    rest = rest.subarray(end + 4);
    if (status >= 100 && status < 200) continue;
    const headers = lines.slice(1).map((line) => {
      const colon = line.indexOf(':');
      return [line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()];
    });
    return { status, statusLine, headers, body: rest.toString('utf8'), bodyBytes: rest };
  }
}

// Runs curl against `url`. Returns { status, statusLine, headers: [[name, value]...],
// header(name), headerAll(name), body, exitCode, stderr }.
export function curl(url, { method, headers = {}, body, http2 = false, args = [], timeoutMs } = {}) {
  const argv = ['-s', '-S', '-i', '--no-progress-meter', '--max-time', '30'];
  argv.push(http2 ? '--http2-prior-knowledge' : '--http1.1');
  if (method) argv.push('-X', method);
  // An empty value removes a header curl would add by itself ("Expect:").
  for (const [name, value] of Object.entries(headers)) {
    argv.push('-H', value === '' ? `${name}:` : `${name}: ${value}`);
  }
  if (body !== undefined) argv.push('--data-binary', '@-');
  argv.push(...args, '-g', url);
  return new Promise((resolve, reject) => {
    const child = spawn('curl', argv, { stdio: ['pipe', 'pipe', 'pipe'], env: childEnv(os.tmpdir()) });
    const out = [];
    let stderr = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    let timer;
    if (timeoutMs) timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (exitCode) => {
      clearTimeout(timer);
      const parsed = parseCurlOutput(Buffer.concat(out));
      resolve({
        ...parsed,
        exitCode,
        stderr,
        header: (name) => parsed.headers.find(([n]) => n === name.toLowerCase())?.[1],
        headerAll: (name) =>
          parsed.headers.filter(([n]) => n === name.toLowerCase()).map(([, v]) => v),
      });
    });
    child.stdin.on('error', () => {});
    if (body !== undefined) child.stdin.end(body);
    else child.stdin.end();
  });
}

// Runs curl with exactly `args`; returns { exitCode, stdout, stderr }.
export function curlRaw(args) {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', args, { stdio: ['ignore', 'pipe', 'pipe'], env: childEnv(os.tmpdir()) });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (exitCode) => resolve({ exitCode, stdout, stderr }));
  });
}

// The events of a text/event-stream body: [{ event, data }], `event` undefined when the event
// has no name (chat completions), `data` the text of its data lines joined by newlines.
export function sseEvents(body) {
  return body
    .split('\n\n')
    .filter((block) => block.trim() !== '')
    .map((block) => {
      let event;
      const data = [];
      for (const line of block.split('\n')) {
        if (line.startsWith('event:')) event = line.slice(6).trim();
        else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
      }
      return { event, data: data.join('\n') };
    });
}

// The log lines of `text` without colour codes.
export function logLines(text) {
  return text
    .replace(/\x1b\[[0-9;]*m/g, '')
    .split('\n')
    .filter((line) => line.length > 0);
}

export function utcDate(d = new Date()) {
  return d.toISOString().slice(0, 10);
}
