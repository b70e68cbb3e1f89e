// Start-up: the three start-up lines, log levels, colours, the daily log file, the listening
// address (in use, IPv6), proxy settings that cannot be honoured.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  FakeModelServer,
  VELMORAN_BIN,
  Velmoran,
  childEnv,
  curl,
  freePort,
  getJson,
  hasIpv6Loopback,
  logLines,
  runVelmoran,
  tempDir,
  utcDate,
  waitFor,
  writeConfig,
} from './lib/harness.mjs';

const STARTUP = [
  / INFO .*velmoran: Starting VELMORAN v0\.1\.0$/,
  / INFO .*velmoran: Configuration loaded from: "(.*)"$/,
  / INFO .*velmoran::server: Starting VELMORAN proxy server on (\S+)$/,
];

function startupIndexes(lines) {
  return STARTUP.map((re) => lines.findIndex((line) => re.test(line)));
}

describe('start-up lines', () => {
  test('are logged in order with their targets and the listening address', async () => {
    const v = await Velmoran.start();
    try {
      const lines = logLines(v.stdout);
      const idx = startupIndexes(lines);
      assert.ok(idx.every((i) => i >= 0), v.stdout);
      assert.deepEqual([...idx].sort((a, b) => a - b), idx, 'start-up lines out of order');
      assert.equal(STARTUP[1].exec(lines[idx[1]])[1], 'velmoran.yaml');
      assert.equal(STARTUP[2].exec(lines[idx[2]])[1], v.bind);
    } finally {
      await v.stop();
    }
  });

  test('the configuration path is quoted with escapes, as given', async () => {
    const v = await Velmoran.start({ configName: 'odd"name.yaml' });
    try {
      assert.match(v.stdout, /Configuration loaded from: "odd\\"name\.yaml"\n/);
    } finally {
      await v.stop();
    }
  });
});

describe('log filter', () => {
  // Each row: the configured level, the -l option, and which start-up lines must appear.
  const rows = [
    { level: 'warn', option: null, shown: [false, false, false] },
    { level: 'warn', option: 'debug', shown: [true, true, true] },
    { level: 'error', option: 'info,velmoran::server=debug', shown: [true, true, true] },
    { level: 'info', option: 'error,velmoran::server=info', shown: [false, false, true] },
    { level: 'warn', option: 'velmoran::server=', shown: [true, true, true] },
    { level: 'info', option: 'off', shown: [false, false, false] },
  ];
  for (const row of rows) {
    test(`logging.level ${row.level} with -l ${row.option ?? '(none)'}`, async () => {
      const args = row.option === null ? [] : ['--log-level', row.option];
      const v = await Velmoran.start({ config: { logging: { level: row.level } }, args,
                                       waitForLine: false });
      try {
        const lines = logLines(v.stdout);
        assert.deepEqual(startupIndexes(lines).map((i) => i >= 0), row.shown, v.stdout);
        // A malformed filter falls back to info silently.
        assert.doesNotMatch(v.stdout + v.stderr, /WARN/);
      } finally {
        await v.stop();
      }
    });
  }
});

describe('colours', () => {
  for (const [value, coloured] of [['1', false], ['', true]]) {
    test(`NO_COLOR=${JSON.stringify(value)} ${coloured ? 'keeps' : 'removes'} colour codes`,
         async () => {
           const v = await Velmoran.start({ env: { NO_COLOR: value } });
           try {
             assert.equal(v.stdout.includes('\x1b['), coloured, JSON.stringify(v.stdout));
           } finally {
             await v.stop();
           }
         });
  }

  test('NO_COLOR unset keeps colour codes', async () => {
    const v = await Velmoran.start({ env: { NO_COLOR: undefined } });
    try {
      assert.ok(v.stdout.includes('\x1b['));
    } finally {
      await v.stop();
    }
  });
});

describe('log file', () => {
  test('logging.file writes NAME.<UTC date> in the working directory', async () => {
    const before = utcDate();
    const v = await Velmoran.start({ config: { logging: { file: 'velmoran.log' } } });
    const afterDate = utcDate();
    try {
      const candidates = [...new Set([before, afterDate])].map((d) =>
        path.join(v.dir, `velmoran.log.${d}`));
      const file = await waitFor(
        () => candidates.find((f) => fs.existsSync(f) &&
                              fs.readFileSync(f, 'utf8').includes('Starting VELMORAN proxy')),
        'log file with the start-up lines');
      const lines = logLines(fs.readFileSync(file, 'utf8'));
      const idx = startupIndexes(lines);
      assert.ok(idx.every((i) => i >= 0), lines.join('\n'));
      assert.deepEqual([...idx].sort((a, b) => a - b), idx);
      assert.ok(!fs.readFileSync(file, 'utf8').includes('\x1b['), 'NO_COLOR=1 applies to the file');
      // Console output goes on alongside the file.
      assert.equal(startupIndexes(logLines(v.stdout)).every((i) => i >= 0), true);
    } finally {
      await v.stop();
    }
  });
});

describe('standard descriptors', () => {
  test('a log reader that goes away does not stop the server', async () => {
    const v = await Velmoran.start({ config: { server: { upstream_url: `http://127.0.0.1:${await freePort()}/v1` } } });
    try {
      // Every later log line is written into a pipe nobody reads.
      v.proc.stdout.destroy();
      const res = await curl(v.url('/v1/chat/completions'), {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ model: 'gpt-4o', messages: [{ role: 'user', content: 'design a cache' }] }),
      });
      assert.equal(res.status, 502, res.stderr);
      assert.equal((await getJson(v.url('/health'))).status, 200);
      assert.equal(v.exit, null);
    } finally {
      await v.stop();
    }
  });

  test('with standard output closed, each line reaches the log file once', async () => {
    const dir = tempDir();
    const bind = `127.0.0.1:${await freePort()}`;
    writeConfig(dir, { server: { bind }, logging: { file: 'velmoran.log' } });
    const days = new Set([utcDate()]);
    const proc = spawn('sh', ['-c', 'exec "$0" -c velmoran.yaml >&-', VELMORAN_BIN],
      { cwd: dir, env: childEnv(dir), stdio: 'ignore' });
    const closed = once(proc, 'close');
    try {
      await waitFor(async () => (await getJson(`http://${bind}/health`).catch(() => null))?.status === 200,
        'velmoran /health');
      days.add(utcDate());
      const file = await waitFor(() => [...days].map((d) => path.join(dir, `velmoran.log.${d}`))
        .find((f) => fs.existsSync(f) && fs.readFileSync(f, 'utf8').includes('Starting VELMORAN proxy')),
      'log file with the start-up lines');
      const text = fs.readFileSync(file, 'utf8');
      assert.equal(text.split('Starting VELMORAN proxy server on').length, 2, text);
    } finally {
      proc.kill('SIGTERM');
      await closed;
    }
  });
});

describe('listening address', () => {
  test('an address already in use: start-up lines, then exit 1', async () => {
    const first = await Velmoran.start();
    try {
      const dir = tempDir();
      // The log file's directory does not exist yet; every line written before the exit must
      // still reach the file.
      writeConfig(dir, { server: { bind: first.bind }, logging: { file: 'logs/velmoran.log' } });
      const before = utcDate();
      const res = await runVelmoran(['-c', 'velmoran.yaml'], { cwd: dir });
      assert.equal(res.code, 1, res.stderr);
      assert.match(res.stderr, /^Error: Io\(/);
      const idx = startupIndexes(logLines(res.stdout));
      assert.ok(idx.every((i) => i >= 0), res.stdout);
      assert.ok(res.stdout.includes(`Starting VELMORAN proxy server on ${first.bind}`));
      const file = [...new Set([before, utcDate()])]
        .map((d) => path.join(dir, 'logs', `velmoran.log.${d}`))
        .find((f) => fs.existsSync(f));
      assert.ok(file, 'log file under logs/');
      const fileIdx = startupIndexes(logLines(fs.readFileSync(file, 'utf8')));
      assert.ok(fileIdx.every((i) => i >= 0), fs.readFileSync(file, 'utf8'));
    } finally {
      await first.stop();
    }
  });

  test('[::] takes IPv4 clients too (the system\'s dual-stack default)', async (t) => {
    const dualStack = fs.existsSync('/proc/sys/net/ipv6/bindv6only')
      && fs.readFileSync('/proc/sys/net/ipv6/bindv6only', 'utf8').trim() === '0';
    if (!dualStack || !(await hasIpv6Loopback())) {
      t.skip('no dual-stack IPv6 on this machine');
      return;
    }
    const port = await freePort('127.0.0.1');
    const v = await Velmoran.start({ config: { server: { bind: `[::]:${port}` } } });
    try {
      const res = await curl(`http://127.0.0.1:${port}/health`);
      assert.equal(res.status, 200);
    } finally {
      await v.stop();
    }
  });

  test('an IPv6 loopback bind serves /health', async (t) => {
    if (!(await hasIpv6Loopback())) {
      t.skip('no IPv6 loopback on this machine');
      return;
    }
    const port = await freePort('::1');
    const v = await Velmoran.start({ config: { server: { bind: `[::1]:${port}` } } });
    try {
      assert.ok(v.stdout.includes(`Starting VELMORAN proxy server on [::1]:${port}\n`), v.stdout);
      const res = await curl(`http://[::1]:${port}/health`);
      assert.equal(res.status, 200);
      assert.equal(res.body, '{"service":"velmoran","status":"healthy","version":"0.1.0"}');
    } finally {
      await v.stop();
    }
  });
});

describe('proxy settings', () => {
  test('a SOCKS proxy is refused once at start-up, without its password, and calls go direct', async () => {
    const fake = await FakeModelServer.start();
    const v = await Velmoran.start({
      config: { server: { upstream_url: `${fake.baseUrl}/v1` } },
      env: { all_proxy: 'socks5://user:s3cret@127.0.0.1:1080', https_proxy: 'https://127.0.0.1:3128' },
    });
    try {
      const res = await curl(v.url('/v1/chat/completions'), {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ model: 'gpt-4o', messages: [{ role: 'user', content: 'design a cache' }] }),
      });
      assert.equal(res.status, 200, res.body);
      const lines = logLines(v.stdout);
      const socks = lines.filter((l) => / WARN .*velmoran::upstream: .*SOCKS proxies are not supported/.test(l));
      assert.equal(socks.length, 1, v.stdout);
      assert.equal(lines.filter((l) => /TLS to a proxy is not supported/.test(l)).length, 1, v.stdout);
      assert.ok(!v.stdout.includes('s3cret'), v.stdout);
    } finally {
      await v.stop();
      await fake.stop();
    }
  });
});
