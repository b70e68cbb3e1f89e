// velmoran as a real coding tool sees it: the official OpenAI Node client pointed at the router.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';

import { FakeModelServer, Velmoran, curl, waitFor } from './lib/harness.mjs';

describe('the official OpenAI client through velmoran', () => {
  let fake;
  let v;
  let client;
  before(async () => {
    fake = await FakeModelServer.start();
    v = await Velmoran.start({
      config: {
        server: { upstream_url: fake.url('/v1') },
        llm: { endpoint: fake.url('/local/v1/chat/completions'), model: 'local-m' },
      },
    });
    client = new OpenAI({ baseURL: v.url('/v1'), apiKey: 'sk-client', maxRetries: 0 });
  });
  after(async () => {
    await v?.stop();
    await fake?.stop();
  });

  test('a non-streaming answer', async () => {
    const completion = await client.chat.completions.create({
      model: 'gpt-4o',
      messages: [{ role: 'user', content: 'design a module' }],
    });
    assert.equal(completion.choices[0].message.content, 'Hello from fake');
    assert.equal(completion.usage.total_tokens, 15);
    const sent = (await fake.requests()).at(-1);
    assert.equal(Object.fromEntries(sent.headers).authorization, 'Bearer sk-client');
  });

  test('a streamed answer arrives chunk by chunk with the usage at the end', async () => {
    const t0 = Date.now();
    const stream = await client.chat.completions.create({
      model: 'gpt-4o',
      stream: true,
      stream_options: { include_usage: true },
      messages: [{ role: 'user', content: 'design a module' }],
      x_fake: { stream: 4, interval_ms: 150 },
    });
    const seen = [];
    let usage;
    for await (const chunk of stream) {
      if (chunk.choices.length > 0) seen.push({ at: Date.now() - t0, text: chunk.choices[0].delta.content });
      if (chunk.usage) usage = chunk.usage;
    }
    assert.deepEqual(seen.map((s) => s.text), ['tok1', 'tok2', 'tok3', 'tok4']);
    assert.ok(seen[3].at - seen[0].at >= 400, `chunks arrived together: ${JSON.stringify(seen)}`);
    assert.equal(usage.prompt_tokens, 10);
    assert.equal(usage.completion_tokens, 5);
  });

  test('a tool call', async () => {
    const completion = await client.chat.completions.create({
      model: 'gpt-4o',
      messages: [{ role: 'user', content: 'design the weather lookup' }],
      tools: [{ type: 'function', function: { name: 'get_weather', description: 'Weather by city',
        parameters: { type: 'object', properties: { city: { type: 'string' } } } } }],
      tool_choice: 'auto',
      x_fake: { tool_call: true },
    });
    const call = completion.choices[0].message.tool_calls[0];
    assert.equal(call.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });
    const sent = JSON.parse((await fake.requests()).at(-1).body);
    assert.equal(sent.tools[0].function.name, 'get_weather');
    assert.equal(sent.tool_choice, 'auto');
  });

  test('an upstream error surfaces as the client API error with its status', async () => {
    await assert.rejects(
      client.chat.completions.create({
        model: 'gpt-4o',
        messages: [{ role: 'user', content: 'design' }],
        x_fake: { status: 429, body: '{"error":{"message":"rate limited","type":"rate_limit"}}' },
      }),
      (err) => {
        assert.ok(err instanceof OpenAI.APIError, String(err));
        assert.equal(err.status, 429);
        assert.match(err.message, /rate limited/);
        return true;
      },
    );
  });

  test('a stream over HTTP/2 with curl', async () => {
    const res = await curl(v.url('/v1/chat/completions'), {
      method: 'POST',
      http2: true,
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'gpt-4o', stream: true, messages: [{ role: 'user', content: 'design' }],
        x_fake: { stream: 3 } }),
    });
    assert.equal(res.exitCode, 0, res.stderr);
    assert.match(res.statusLine, /^HTTP\/2 200/);
    assert.equal(res.header('content-type'), 'text/event-stream');
    assert.match(res.body, /tok1[\s\S]*tok3[\s\S]*data: \[DONE\]/);
    await waitFor(() => v.stdout.includes('Stream complete (model=gpt-4o'), 'completion line');
  });
});
