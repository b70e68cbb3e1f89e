// Command line and start-up failures: exit statuses and the texts on standard error.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { logLines, runVelmoran, tempDir, writeConfig } from './lib/harness.mjs';

describe('command line', () => {
  test('--help and --version exit 0 without reading a configuration', async () => {
    for (const flag of ['--help', '-h']) {
      const res = await runVelmoran([flag, '-c', 'does-not-exist.yaml']);
      assert.equal(res.code, 0, flag);
      assert.match(res.stdout, /Local LLM preprocessor - guards the boundary/, flag);
      assert.match(res.stdout, /--config/, flag);
      assert.match(res.stdout, /--log-level/, flag);
      assert.equal(res.stderr, '', flag);
    }
    for (const flag of ['--version', '-V']) {
      const res = await runVelmoran([flag, '-c', 'does-not-exist.yaml']);
      assert.equal(res.code, 0, flag);
      assert.equal(res.stdout.trim(), 'velmoran 0.1.0', flag);
    }
  });

  test('usage errors exit 2 with a message on standard error', async () => {
    for (const args of [['--frobnicate'], ['extra-positional'], ['--config']]) {
      const res = await runVelmoran(args);
      assert.equal(res.code, 2, args.join(' '));
      assert.notEqual(res.stderr, '', args.join(' '));
      assert.doesNotMatch(res.stdout, /Starting VELMORAN/, args.join(' '));
    }
  });
});

describe('start-up failures', () => {
  test('a missing configuration file exits 1 with NotFound and logs nothing', async () => {
    const res = await runVelmoran(['-c', 'nope.yaml']);
    assert.equal(res.code, 1);
    assert.ok(res.stderr.startsWith('Error: NotFound("Configuration file not found: '), res.stderr);
    assert.equal(
      res.stderr,
      'Error: NotFound("Configuration file not found: \\"nope.yaml\\". ' +
        'Create one from config/default.yaml")\n',
    );
    assert.equal(res.stdout, '');
  });

  test('without -c, velmoran.yaml is missing and config/default.yaml is used instead', async () => {
    const dir = tempDir();
    fs.mkdirSync(path.join(dir, 'config'));
    writeConfig(dir, { server: { bind: 'localhost:1' } }, 'config/default.yaml');
    const res = await runVelmoran([], { cwd: dir });
    // The fallback file was read: its bad bind address is what stops start-up.
    assert.equal(res.code, 1);
    assert.match(res.stderr, /Invalid bind address/);
    assert.match(res.stdout, /Configuration loaded from: "velmoran.yaml"/);
  });

  const failures = [
    {
      name: 'invalid YAML',
      config: 'server: [unclosed\n',
      stderr: /^Error: Parse\(/,
      logged: false,
    },
    {
      name: 'wrong value type',
      config: 'image_pipeline:\n  jpeg_quality: 300\n',
      stderr: /^Error: Parse\(/,
      logged: false,
    },
    {
      name: 'validation failure',
      config: 'server:\n  bind: ""\nllm:\n  endpoint: ""\n',
      stderr: /^Error: Validation\("server\.bind must not be empty"\)\n$/,
      logged: false,
    },
    {
      name: 'host name as bind address',
      config: 'server:\n  bind: "localhost:8080"\n',
      stderr:
        /^Error: Config\(Validation\("Invalid bind address: invalid socket address syntax"\)\)\n$/,
      logged: true,
    },
  ];
  for (const f of failures) {
    test(`${f.name} exits 1 with its error text`, async () => {
      const dir = tempDir();
      writeConfig(dir, f.config);
      const res = await runVelmoran(['-c', 'velmoran.yaml'], { cwd: dir });
      assert.equal(res.code, 1, res.stderr);
      assert.match(res.stderr, f.stderr);
      const lines = logLines(res.stdout);
      if (f.logged) {
        // Lines 1 and 2 come before the server is built; line 3 never does.
        assert.equal(lines.length, 2, res.stdout);
        assert.match(lines[0], /velmoran: Starting VELMORAN v0\.1\.0$/);
        assert.match(lines[1], /velmoran: Configuration loaded from: "velmoran.yaml"$/);
      } else {
        assert.deepEqual(lines, []);
      }
    });
  }
});
