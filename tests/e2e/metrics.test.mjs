// /metrics after a scripted mix of routes, APIs and outcomes: every request counted once, under
// the route that answered it, and a label set that clients cannot grow.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { FakeModelServer, Velmoran, curl, waitFor } from './lib/harness.mjs';

const LOCAL = 'local-m';

function post(v, path, body, headers = {}) {
  return curl(v.url(path), {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });
}

const chat = (text, extra = {}) => ({ model: 'gpt-4o', messages: [{ role: 'user', content: text }], ...extra });

// {"name{labels}": value} of an exposition text, for the lines of `name`.
function series(text, name) {
  const out = {};
  for (const line of text.split('\n')) {
    if (!line.startsWith(name + '{') && !line.startsWith(name + ' ')) continue;
    const at = line.lastIndexOf(' ');
    out[line.slice(0, at)] = Number(line.slice(at + 1));
  }
  return out;
}

describe('metrics', () => {
  let fake;
  let v;
  before(async () => {
    fake = await FakeModelServer.start({ threads: 2 });
    v = await Velmoran.start({
      config: {
        server: { upstream_url: fake.url('/default/v1') },
        llm: { endpoint: fake.url('/local/v1/chat/completions'), model: LOCAL },
        upstreams: [{ name: 'remote', url: fake.url('/default/v1'), models: ['gpt-4o'] }],
      },
    });
  });
  after(async () => {
    await v?.stop();
    await fake?.stop();
  });

  test('a mix of routes, APIs and outcomes is counted once each, with tokens and fallbacks', async () => {
    const sent = [
      ['/v1/chat/completions', chat('design a plugin system')],
      ['/v1/chat/completions', chat('list the files')],
      ['/v1/chat/completions', chat('list the files', { x_fake: { context_400: true, only_path: '/local/' } })],
      ['/v1/chat/completions', chat('design it'), { 'x-velmoran-bypass': 'true' }],
      ['/v1/messages', { model: 'gpt-4o', max_tokens: 10, stream: true,
        messages: [{ role: 'user', content: 'design a plugin system' }] }],
      ['/v1/responses', { model: 'gpt-4o', input: 'design a plugin system' }],
      ['/v1/chat/completions', chat('design', { stream: true, x_fake: { stream: 5, break_after: 2 } })],
      ['/v1/chat/completions', chat('design', { x_fake: { status: 500, body: '{"error":{"message":"down"}}' } })],
    ];
    for (const [path, body, headers] of sent) await post(v, path, body, headers);
    // Random model names a client invents all count as "other".
    for (let i = 0; i < 20; i++) await post(v, '/v1/chat/completions', { ...chat('design'), model: `made-up-${i}` });

    // A stream is counted when it ends, which may be just after its client has read it.
    let text = '';
    await waitFor(async () => {
      text = (await curl(v.url('/metrics'))).body;
      const total = Object.values(series(text, 'velmoran_requests_total')).reduce((a, b) => a + b, 0);
      return total === sent.length + 20;
    }, 'every request counted');

    const res = await curl(v.url('/metrics'));
    assert.match(res.header('content-type'), /^text\/plain; version=0\.0\.4/);
    const requests = series(text, 'velmoran_requests_total');
    const want = {
      'velmoran_requests_total{route="remote",api="chat",model="gpt-4o",outcome="2xx"}': 1,
      'velmoran_requests_total{route="local",api="chat",model="gpt-4o",outcome="2xx"}': 1,
      'velmoran_requests_total{route="fallback",api="chat",model="gpt-4o",outcome="2xx"}': 1,
      'velmoran_requests_total{route="bypass",api="chat",model="gpt-4o",outcome="2xx"}': 1,
      'velmoran_requests_total{route="remote",api="messages",model="gpt-4o",outcome="2xx"}': 1,
      'velmoran_requests_total{route="remote",api="responses",model="gpt-4o",outcome="2xx"}': 1,
      'velmoran_requests_total{route="remote",api="chat",model="gpt-4o",outcome="broken"}': 1,
      'velmoran_requests_total{route="remote",api="chat",model="gpt-4o",outcome="5xx"}': 1,
      'velmoran_requests_total{route="remote",api="chat",model="other",outcome="2xx"}': 20,
    };
    assert.deepEqual(requests, want, text);

    const fallbacks = series(text, 'velmoran_fallbacks_total');
    assert.equal(fallbacks['velmoran_fallbacks_total{cause="context_overflow"}'], 1);
    assert.equal(fallbacks['velmoran_fallbacks_total{cause="local_unreachable"}'], 0);
    // The fake model server reports 10 prompt and 5 completion tokens per answer.
    const prompt = series(text, 'velmoran_prompt_tokens_total');
    assert.equal(prompt[`velmoran_prompt_tokens_total{route="local",model="${LOCAL}"}`], 10, text);
    assert.equal(series(text, 'velmoran_completion_tokens_total')['velmoran_completion_tokens_total{route="remote",model="other"}'], 100);
    // Every call has its whole-call time; only streams a first-event time.
    assert.equal(series(text, 'velmoran_upstream_call_seconds_count')['velmoran_upstream_call_seconds_count{route="remote"}'], 25);
    assert.equal(series(text, 'velmoran_upstream_first_event_seconds_count')['velmoran_upstream_first_event_seconds_count{route="remote"}'], 2);
    assert.equal(series(text, 'velmoran_streams_open')['velmoran_streams_open'], 0);
    // The scrape's own connection is open while it is answered.
    assert.ok(series(text, 'velmoran_connections_open')['velmoran_connections_open'] >= 1, text);
    assert.equal(series(text, 'velmoran_request_body_bytes_count')['velmoran_request_body_bytes_count{api="chat"}'], 26);
  });
});
