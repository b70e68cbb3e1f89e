// The fake model server on its own: the scripting the other end-to-end tests rely on.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { FakeModelServer, curl, sseEvents, waitFor } from './lib/harness.mjs';

function dataEvents(body) {
  return body
    .split('\n\n')
    .filter((e) => e.startsWith('data: '))
    .map((e) => e.slice('data: '.length));
}

describe('fake model server', () => {
  let fake;
  before(async () => {
    fake = await FakeModelServer.start({ threads: 2 });
  });
  after(async () => {
    await fake?.stop();
  });

  const post = (body, headers = {}) =>
    curl(fake.url('/v1/chat/completions'), {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });

  test('default answer is a chat completion naming the requested model', async () => {
    const res = await post({ model: 'm-7', messages: [{ role: 'user', content: 'hi' }] });
    assert.equal(res.status, 200);
    assert.equal(res.header('content-type'), 'application/json');
    const doc = JSON.parse(res.body);
    assert.equal(doc.object, 'chat.completion');
    assert.equal(doc.model, 'm-7');
    assert.deepEqual(doc.choices[0].message, { role: 'assistant', content: 'Hello from fake' });
    assert.equal(doc.choices[0].finish_reason, 'stop');
    assert.deepEqual(doc.usage, { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 });
  });

  test('status, body and repeated headers from the body script and from headers', async () => {
    const cases = [
      {
        name: 'body script',
        body: {
          model: 'm',
          x_fake: {
            status: 429,
            headers: { 'x-ratelimit-remaining-requests': '0', 'x-multi': ['a', 'b'] },
          },
        },
        headers: {},
      },
      {
        name: 'header script',
        body: { model: 'm' },
        headers: {
          'x-fake-status': '429',
          'x-fake-headers': 'x-ratelimit-remaining-requests: 0; x-multi: a; x-multi: b',
        },
      },
    ];
    for (const c of cases) {
      const res = await post(c.body, c.headers);
      assert.equal(res.status, 429, c.name);
      assert.equal(res.header('x-ratelimit-remaining-requests'), '0', c.name);
      assert.deepEqual(res.headerAll('x-multi'), ['a', 'b'], c.name);
      assert.equal(JSON.parse(res.body).error.code, 429, c.name);
    }
    const raw = await post({ x_fake: { status: 503, body: 'not json' } });
    assert.equal(raw.status, 503);
    assert.equal(raw.body, 'not json');
  });

  test('context_400 and tool_call answers', async () => {
    const ctx = await post({ model: 'm', x_fake: { context_400: true } });
    assert.equal(ctx.status, 400);
    assert.match(ctx.body, /maximum context length.*exceed/);
    const tool = JSON.parse((await post({ model: 'm', x_fake: { tool_call: true } })).body);
    assert.equal(tool.choices[0].finish_reason, 'tool_calls');
    assert.equal(tool.choices[0].message.tool_calls[0].type, 'function');
  });

  test('tool loop: a user message with tools offered gets a call built from the schema', async () => {
    const fn = (name, parameters) => ({ type: 'function', function: { name, parameters } });
    const ask = [{ role: 'user', content: 'go' }];
    const schema = {
      type: 'object',
      properties: {
        path: { type: 'string' },
        depth: { type: 'integer' },
        mode: { enum: ['fast', 'slow'] },
        tags: { type: 'array', items: { type: 'string' } },
        opts: { type: 'object', properties: { deep: { type: 'boolean' } } },
        maybe: { anyOf: [{ type: 'null' }, { type: 'number' }] },
        kind: { type: ['null', 'string'] },
        fixed: { const: 'x' },
      },
    };
    const cases = [
      {
        name: 'every kind of property',
        body: { messages: ask, tools: [fn('read', schema)] },
        call: ['read', { path: 'path', depth: 1, mode: 'fast', tags: ['tags'], opts: { deep: true },
          maybe: 1, kind: 'kind', fixed: 'x' }],
      },
      { name: 'no parameters', body: { messages: ask, tools: [fn('ping')] }, call: ['ping', {}] },
      {
        name: 'tools of other types are passed over',
        body: { messages: ask, tools: [{ type: 'custom', custom: { name: 'c' } }, fn('f')] },
        call: ['f', {}],
      },
      {
        name: 'the function tool_choice names',
        body: { messages: ask, tools: [fn('a'), fn('b')],
          tool_choice: { type: 'function', function: { name: 'b' } } },
        call: ['b', {}],
      },
      { name: 'tool_choice none', body: { messages: ask, tools: [fn('a')], tool_choice: 'none' } },
      { name: 'no tools', body: { messages: ask } },
      {
        name: 'last message not from the user',
        body: { messages: [...ask, { role: 'assistant', content: 'ok' }], tools: [fn('a')] },
      },
    ];
    for (const c of cases) {
      const doc = JSON.parse((await post({ model: 'm', ...c.body })).body);
      const choice = doc.choices[0];
      if (!c.call) {
        assert.deepEqual(choice.message, { role: 'assistant', content: 'Hello from fake' }, c.name);
        continue;
      }
      assert.equal(choice.finish_reason, 'tool_calls', c.name);
      assert.equal(choice.message.content, null, c.name);
      const [call] = choice.message.tool_calls;
      assert.equal(call.id, `call_fake_${c.body.messages.length}`, c.name);
      assert.equal(call.type, 'function', c.name);
      assert.equal(call.function.name, c.call[0], c.name);
      assert.deepEqual(JSON.parse(call.function.arguments), c.call[1], c.name);
    }
    // A script that names an answer still wins.
    const scripted = JSON.parse((await post({ messages: ask, tools: [fn('a')], x_fake: { tool_call: true } })).body);
    assert.equal(scripted.choices[0].message.tool_calls[0].function.name, 'get_weather');
  });

  test('tool loop: tool results last get a text quoting them', async () => {
    const doc = JSON.parse((await post({
      model: 'm',
      messages: [
        { role: 'tool', tool_call_id: 'old', content: 'stale' },
        { role: 'user', content: 'go' },
        { role: 'assistant', content: null, tool_calls: [] },
        { role: 'tool', tool_call_id: 'a', content: 'première' },
        { role: 'tool', tool_call_id: 'b', content: [{ type: 'text', text: 'two' }, { type: 'text', text: '!' }] },
      ],
    })).body);
    assert.deepEqual(doc.choices[0].message, { role: 'assistant', content: 'Tool result: première | two!' });
    assert.equal(doc.choices[0].finish_reason, 'stop');
  });

  test('tool loop streamed as OpenAI streams it', async () => {
    const tools = [{ type: 'function', function: { name: 'read', parameters: {
      type: 'object', properties: { path: { type: 'string' }, depth: { type: 'integer' } } } } }];
    const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
    const stream = async (messages, withUsage) => {
      const res = await post({ model: 'm', stream: true, messages, tools,
        ...(withUsage ? { stream_options: { include_usage: true } } : {}) });
      assert.equal(res.header('content-type'), 'text/event-stream');
      const events = dataEvents(res.body);
      assert.equal(events.pop(), '[DONE]');
      const docs = events.map((e) => JSON.parse(e));
      assert.deepEqual(docs.at(-1).usage, withUsage ? usage : undefined);
      if (withUsage) docs.pop();
      assert.ok(docs.every((d) => d.object === 'chat.completion.chunk' && d.model === 'm'));
      return docs.map((d) => d.choices[0]);
    };

    const ask = [{ role: 'user', content: 'éé' }];
    const call = await stream(ask, true);
    assert.deepEqual(call[0].delta, { role: 'assistant', content: null, tool_calls: [{ index: 0,
      id: 'call_fake_1', type: 'function', function: { name: 'read', arguments: '' } }] });
    const fragments = call.slice(1, -1).map((c) => {
      assert.deepEqual(Object.keys(c.delta.tool_calls[0]), ['index', 'function']);
      return c.delta.tool_calls[0].function.arguments;
    });
    assert.ok(fragments.length > 1, 'arguments arrive in pieces');
    assert.deepEqual(JSON.parse(fragments.join('')), { path: 'path', depth: 1 });
    assert.ok(call.slice(0, -1).every((c) => c.finish_reason === null));
    assert.deepEqual(call.at(-1), { index: 0, delta: {}, finish_reason: 'tool_calls' });

    const result = 'é'.repeat(20);
    const answer = await stream([...ask, { role: 'tool', tool_call_id: 'call_fake_1', content: result }], false);
    assert.deepEqual(answer[0].delta, { role: 'assistant', content: '' });
    const text = answer.slice(1, -1).map((c) => c.delta.content);
    assert.ok(text.length > 1, 'text arrives in pieces');
    assert.equal(text.join(''), `Tool result: ${result}`);
    assert.deepEqual(answer.at(-1), { index: 0, delta: {}, finish_reason: 'stop' });
  });

  test('stream: N chunks, usage when asked for, then [DONE]', async () => {
    const cases = [
      { body: { model: 'm', x_fake: { stream: 2 } }, usage: null },
      {
        body: { model: 'm', stream: true, stream_options: { include_usage: true } },
        chunks: 3,
        usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
      },
      {
        body: { model: 'm', x_fake: { stream: 1, usage: [12, 0] } },
        usage: { prompt_tokens: 12, completion_tokens: 0, total_tokens: 12 },
      },
    ];
    for (const c of cases) {
      const res = await post(c.body);
      assert.equal(res.status, 200);
      assert.equal(res.header('content-type'), 'text/event-stream');
      assert.equal(res.header('transfer-encoding'), 'chunked');
      const events = dataEvents(res.body);
      assert.equal(events.at(-1), '[DONE]');
      const chunks = c.chunks ?? c.body.x_fake.stream;
      const contents = events.slice(0, chunks).map((e) => JSON.parse(e).choices[0].delta.content);
      assert.deepEqual(contents, Array.from({ length: chunks }, (_, i) => `tok${i + 1}`));
      const usage = events.slice(chunks, -1).map((e) => JSON.parse(e).usage);
      assert.deepEqual(usage, c.usage ? [c.usage] : []);
    }
  });

  test('raw chunks are written one HTTP chunk each', async () => {
    const res = await post({ x_fake: { chunks: ['data: {"a":', '1}\n\n', 'data: [DONE]\n\n'] } });
    assert.equal(res.body, 'data: {"a":1}\n\ndata: [DONE]\n\n');
  });

  test('break_after closes the connection without the last chunk', async () => {
    const res = await post({ model: 'm', x_fake: { stream: 5, break_after: 2 } });
    assert.notEqual(res.exitCode, 0, 'curl must see an incomplete body');
    assert.equal(dataEvents(res.body).length, 2);
  });

  test('records requests in order with lower-cased header names and exact bodies', async () => {
    await fake.clearRequests();
    const body = '{"model":"rec","messages":[] }';
    await post(body, { 'X-Custom-Thing': 'Value' });
    const log = await fake.requests();
    assert.equal(log.length, 1);
    assert.equal(log[0].method, 'POST');
    assert.equal(log[0].target, '/v1/chat/completions');
    assert.equal(log[0].body, body);
    const names = log[0].headers.map(([n]) => n);
    assert.ok(names.indexOf('content-type') < names.indexOf('x-custom-thing'));
    assert.deepEqual(
      log[0].headers.find(([n]) => n === 'x-custom-thing'),
      ['x-custom-thing', 'Value'],
    );
    await fake.clearRequests();
    assert.deepEqual(await fake.requests(), []);
  });

  test('a client that leaves mid-stream is counted as an aborted stream', async () => {
    const before = await fake.stats();
    const res = await curl(fake.url('/v1/chat/completions'), {
      method: 'POST',
      body: JSON.stringify({ x_fake: { stream: 1000, interval_ms: 50 } }),
      args: ['--max-time', '0.5'],
    });
    assert.notEqual(res.exitCode, 0);
    const now = await waitFor(async () => {
      const s = await fake.stats();
      return s.aborted_streams > before.aborted_streams ? s : null;
    }, 'aborted stream count');
    assert.equal(now.connections_closed - before.connections_closed >= 1, true);
  });

  test('stall_ms delays the answer head', async () => {
    const start = Date.now();
    const res = await post({ x_fake: { stall_ms: 300 } });
    assert.equal(res.status, 200);
    assert.ok(Date.now() - start >= 300);
  });
});

// Each API's answer read back into one form: { model, text, calls: [{ id, name, args }], stop
// ('end' | 'tool'), usage: { input, output } }. The stream readers also check the order and
// bookkeeping of the events, and that the stream ended with its final event.
const STOPS = { stop: 'end', tool_calls: 'tool', end_turn: 'end', tool_use: 'tool' };

function readChat(doc) {
  const { message, finish_reason: finish } = doc.choices[0];
  return {
    model: doc.model,
    text: message.content ?? '',
    calls: (message.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name,
      args: JSON.parse(c.function.arguments) })),
    stop: STOPS[finish],
    usage: { input: doc.usage.prompt_tokens, output: doc.usage.completion_tokens },
  };
}

function readChatStream(body) {
  const events = sseEvents(body).map((e) => e.data);
  assert.equal(events.pop(), '[DONE]');
  const out = { text: '', calls: [], stop: undefined, usage: undefined };
  for (const doc of events.map((e) => JSON.parse(e))) {
    assert.equal(doc.object, 'chat.completion.chunk');
    out.model = doc.model;
    if (doc.usage) out.usage = { input: doc.usage.prompt_tokens, output: doc.usage.completion_tokens };
    const choice = doc.choices[0];
    if (!choice) continue;
    out.text += choice.delta.content ?? '';
    for (const call of choice.delta.tool_calls ?? []) {
      out.calls[call.index] ??= { id: call.id, name: call.function.name, args: '' };
      out.calls[call.index].args += call.function.arguments;
    }
    if (choice.finish_reason) out.stop = STOPS[choice.finish_reason];
  }
  for (const call of out.calls) call.args = JSON.parse(call.args);
  return out;
}

function readMessages(doc) {
  assert.equal(doc.type, 'message');
  assert.equal(doc.role, 'assistant');
  return {
    model: doc.model,
    text: doc.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    calls: doc.content.filter((b) => b.type === 'tool_use')
      .map((b) => ({ id: b.id, name: b.name, args: b.input })),
    stop: STOPS[doc.stop_reason],
    usage: { input: doc.usage.input_tokens, output: doc.usage.output_tokens },
  };
}

function readMessagesStream(body) {
  const events = sseEvents(body).map(({ event, data }) => {
    const doc = JSON.parse(data);
    assert.equal(doc.type, event, 'the event name repeats the type');
    return doc;
  });
  const start = events.shift();
  assert.equal(start.type, 'message_start');
  assert.deepEqual(start.message.content, []);
  assert.equal(events.pop().type, 'message_stop');
  const blocks = [];
  let open = null;
  let delta;
  for (const e of events) {
    if (e.type === 'ping') continue;
    assert.equal(delta, undefined, `${e.type} after message_delta`);
    if (e.type === 'content_block_start') {
      assert.equal(open, null);
      assert.equal(e.index, blocks.length);
      open = { ...e.content_block, json: '' };
      blocks.push(open);
    } else if (e.type === 'content_block_delta') {
      assert.equal(e.index, blocks.length - 1);
      if (e.delta.type === 'text_delta') open.text += e.delta.text;
      else if (e.delta.type === 'input_json_delta') open.json += e.delta.partial_json;
      else assert.fail(`delta ${e.delta.type}`);
    } else if (e.type === 'content_block_stop') {
      assert.equal(e.index, blocks.length - 1);
      open = null;
    } else {
      assert.equal(e.type, 'message_delta');
      assert.equal(open, null, 'every block stopped');
      delta = e;
    }
  }
  return readMessages({
    ...start.message,
    content: blocks.map(({ json, ...b }) => (b.type === 'tool_use' ? { ...b, input: JSON.parse(json) } : b)),
    stop_reason: delta.delta.stop_reason,
    usage: { ...start.message.usage, output_tokens: delta.usage.output_tokens },
  });
}

function readResponses(doc) {
  assert.equal(doc.object, 'response');
  assert.equal(doc.status, 'completed');
  assert.equal(doc.usage.total_tokens, doc.usage.input_tokens + doc.usage.output_tokens);
  const calls = doc.output.filter((i) => i.type === 'function_call')
    .map((i) => ({ id: i.call_id, name: i.name, args: JSON.parse(i.arguments) }));
  return {
    model: doc.model,
    text: doc.output.filter((i) => i.type === 'message').flatMap((i) => i.content)
      .filter((p) => p.type === 'output_text').map((p) => p.text).join(''),
    calls,
    stop: calls.length ? 'tool' : 'end',
    usage: { input: doc.usage.input_tokens, output: doc.usage.output_tokens },
  };
}

// Rebuilds the output from the item events alone and checks that response.completed agrees.
function readResponsesStream(body) {
  const events = sseEvents(body).map(({ event, data }, i) => {
    const doc = JSON.parse(data);
    assert.equal(doc.type, event, 'the event name repeats the type');
    assert.equal(doc.sequence_number, i);
    return doc;
  });
  assert.deepEqual(events.slice(0, 2).map((e) => [e.type, e.response.status]),
    [['response.created', 'in_progress'], ['response.in_progress', 'in_progress']]);
  const completed = events.at(-1);
  assert.equal(completed.type, 'response.completed');
  const items = [];
  for (const e of events.slice(2, -1)) {
    const item = items[e.output_index];
    switch (e.type) {
      case 'response.output_item.added':
        assert.equal(e.output_index, items.length);
        assert.equal(e.item.status, 'in_progress');
        items.push({ ...e.item, text: '', arguments: '' });
        break;
      case 'response.content_part.added':
      case 'response.content_part.done':
        assert.equal(e.item_id, item.id);
        assert.equal(e.part.text, e.type.endsWith('added') ? '' : item.text);
        break;
      case 'response.output_text.delta':
        assert.equal(e.item_id, item.id);
        item.text += e.delta;
        break;
      case 'response.output_text.done':
        assert.equal(e.text, item.text);
        break;
      case 'response.function_call_arguments.delta':
        assert.equal(e.item_id, item.id);
        item.arguments += e.delta;
        break;
      case 'response.function_call_arguments.done':
        assert.equal(e.arguments, item.arguments);
        break;
      case 'response.output_item.done':
        assert.equal(e.item.status, 'completed');
        item.done = e.item;
        break;
      default:
        assert.fail(`unexpected ${e.type}`);
    }
  }
  const output = items.map(({ text, arguments: args, done, ...item }) => {
    assert.ok(done, 'every item done');
    if (item.type !== 'message') return { ...item, status: 'completed', arguments: args };
    return { ...item, status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
  });
  const rebuilt = readResponses({ ...completed.response, output });
  assert.deepEqual(readResponses(completed.response), rebuilt);
  assert.deepEqual(output, completed.response.output);
  return rebuilt;
}

const SHAPES = [
  {
    name: 'chat',
    path: '/v1/chat/completions',
    callId: (n) => `call_fake_${n}`,
    final: (events) => events.at(-1)?.data === '[DONE]',
    tool: (name, parameters) => ({ type: 'function', function: { name, parameters } }),
    otherTool: { type: 'custom', custom: { name: 'c' } },
    choose: (name) => ({ type: 'function', function: { name } }),
    chooseNone: 'none',
    ask: (text) => ({ messages: [{ role: 'user', content: text }] }),
    conversation: 'messages',
    asides: [{ role: 'system', content: 'env' }, { role: 'developer', content: 'dev' },
      { role: 'user', content: [{ type: 'text', text: '<system-reminder>\nA task ended.\n</system-reminder>' }] }],
    withResult: (asked, call, result) => ({ messages: [...asked.messages,
      { role: 'assistant', content: null, tool_calls: [{ id: call.id, type: 'function',
        function: { name: call.name, arguments: JSON.stringify(call.args) } }] },
      { role: 'tool', tool_call_id: call.id, content: result }] }),
    read: readChat,
    readStream: readChatStream,
    checkError: (doc, status) => assert.equal(doc.error.code, status),
  },
  {
    name: 'messages',
    path: '/v1/messages',
    callId: (n) => `toolu_fake_${n}`,
    final: (events) => events.at(-1)?.event === 'message_stop',
    tool: (name, schema) => ({ name, description: 'd', ...(schema ? { input_schema: schema } : {}) }),
    otherTool: { type: 'web_search_20250305', name: 'web_search' },
    choose: (name) => ({ type: 'tool', name }),
    chooseNone: { type: 'none' },
    ask: (text) => ({ max_tokens: 100, messages: [{ role: 'user', content: text }] }),
    conversation: 'messages',
    asides: [{ role: 'system', content: [{ type: 'text', text: 'env' }] },
      { role: 'user', content: '<system-reminder>A task ended.</system-reminder> <system-reminder>x</system-reminder>' }],
    deferred: (name) => ({ name, description: 'd', input_schema: { type: 'object' }, defer_loading: true }),
    withResult: (asked, call, result) => ({ max_tokens: 100, messages: [...asked.messages,
      { role: 'assistant', content: [{ type: 'tool_use', id: call.id, name: call.name, input: call.args }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id,
        content: [{ type: 'text', text: result }] }] }] }),
    read: readMessages,
    readStream: readMessagesStream,
    checkError: (doc, status) => {
      assert.equal(doc.type, 'error');
      assert.equal(doc.error.type, { 429: 'rate_limit_error', 503: 'api_error' }[status]);
      assert.equal(typeof doc.error.message, 'string');
    },
  },
  {
    name: 'responses',
    path: '/v1/responses',
    callId: (n) => `call_fake_${n}`,
    final: (events) => events.at(-1)?.event === 'response.completed',
    tool: (name, parameters) => ({ type: 'function', name, parameters, strict: false }),
    otherTool: { type: 'web_search' },
    choose: (name) => ({ type: 'function', name }),
    chooseNone: 'none',
    ask: (text) => ({ input: [{ role: 'user', content: text }] }),
    conversation: 'input',
    asides: [{ type: 'message', role: 'developer', content: [{ type: 'input_text', text: 'dev' }] },
      { role: 'system', content: 'env' },
      { role: 'user', content: [{ type: 'input_text', text: '<system-reminder>A task ended.</system-reminder>' }] }],
    deferred: (name) => ({ type: 'function', name, parameters: { type: 'object' }, defer_loading: true }),
    withResult: (asked, call, result) => ({ input: [...asked.input,
      { type: 'function_call', call_id: call.id, name: call.name, arguments: JSON.stringify(call.args) },
      { type: 'function_call_output', call_id: call.id, output: result }] }),
    read: readResponses,
    readStream: readResponsesStream,
    checkError: (doc, status) => {
      assert.equal(doc.type, undefined);
      assert.equal(doc.error.code, status);
    },
  },
];

describe('fake model server: chat, Messages and Responses shapes', () => {
  let fake;
  before(async () => {
    fake = await FakeModelServer.start();
  });
  after(async () => {
    await fake?.stop();
  });

  const send = (shape, body, headers = {}) =>
    curl(fake.url(shape.path), {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: JSON.stringify({ model: 'm-1', ...body }),
    });
  const answer = async (shape, body) => {
    const res = await send(shape, body);
    assert.equal(res.status, 200, `${shape.name}: ${res.body}`);
    if (!body.stream && !body.x_fake?.stream) {
      assert.equal(res.header('content-type'), 'application/json');
      return shape.read(JSON.parse(res.body));
    }
    assert.equal(res.header('content-type'), 'text/event-stream');
    assert.equal(res.exitCode, 0);
    return shape.readStream(res.body);
  };

  const weather = { id: 'CALL_1', name: 'get_weather', args: { city: 'Paris' } };
  const scripted = [
    { name: 'default', body: {}, text: 'Hello from fake', calls: [], usage: [10, 5] },
    { name: 'usage', body: { x_fake: { usage: [12, 3] } }, text: 'Hello from fake', calls: [],
      usage: [12, 3] },
    { name: 'tool_call', body: { x_fake: { tool_call: true } }, text: '', calls: [weather],
      usage: [10, 5] },
    { name: 'streamed', body: { stream: true, x_fake: { usage: [7, 2] } }, text: 'tok1tok2tok3',
      calls: [], usage: [7, 2] },
    { name: 'stream count and tool_call', body: { x_fake: { stream: 2, tool_call: true, usage: [1, 2] } },
      text: 'tok1tok2', calls: [weather], usage: [1, 2] },
  ];
  for (const shape of SHAPES) {
    test(`${shape.name}: scripted answers, whole and streamed`, async () => {
      for (const c of scripted) {
        const got = await answer(shape, { ...shape.ask('hi'), ...c.body });
        assert.deepEqual(got, {
          model: 'm-1',
          text: c.text,
          calls: c.calls.map((call) => ({ ...call, id: shape.callId(1) })),
          stop: c.calls.length ? 'tool' : 'end',
          usage: { input: c.usage[0], output: c.usage[1] },
        }, c.name);
      }
    });
  }

  for (const shape of SHAPES) {
    test(`${shape.name}: tool loop over two turns, whole and streamed`, async () => {
      const schema = { type: 'object', properties: { path: { type: 'string' }, depth: { type: 'integer' } } };
      const tools = [shape.otherTool, shape.tool('read', schema), shape.tool('write')];
      const result = 'contenu é'.repeat(3);
      for (const stream of [false, true]) {
        const extra = { stream, x_fake: { usage: [4, 2] } };
        const usage = { input: 4, output: 2 };
        const asked = shape.ask('go');
        const first = await answer(shape, { ...asked, tools, ...extra });
        assert.deepEqual(first, { model: 'm-1', text: '', stop: 'tool', usage,
          calls: [{ id: shape.callId(1), name: 'read', args: { path: 'path', depth: 1 } }] }, `stream=${stream}`);
        const second = await answer(shape, { ...shape.withResult(asked, first.calls[0], result), tools, ...extra });
        assert.deepEqual(second, { model: 'm-1', text: `Tool result: ${result}`, calls: [], stop: 'end', usage },
          `stream=${stream}`);

        const chosen = await answer(shape, { ...asked, tools, tool_choice: shape.choose('write'), ...extra });
        assert.deepEqual(chosen.calls, [{ id: shape.callId(1), name: 'write', args: {} }]);
        const none = await answer(shape, { ...asked, tools, tool_choice: shape.chooseNone, ...extra });
        assert.deepEqual([none.calls, none.stop], [[], 'end']);
      }
    });
  }

  // Coding agents add a system message after the prompt, tell the model of events in user messages
  // of <system-reminder> notes, and declare tools the model may only load later.
  test('tool loop past system and developer messages, agents\' notes and deferred tools', async () => {
    const tools = [shape => shape.tool('read'), shape => shape.tool('write')];
    for (const shape of SHAPES) {
      const offered = tools.map((t) => t(shape));
      const key = shape.conversation;
      const withAsides = (body) => ({ ...body, [key]: [...body[key], ...shape.asides] });
      const asked = shape.ask('<system-reminder>context</system-reminder>\nlist the files');

      const first = await answer(shape, { ...withAsides(asked), tools: offered });
      assert.deepEqual(first.calls.map((c) => c.name), ['read'], shape.name);
      const answered = withAsides(shape.withResult(asked, first.calls[0], 'r1'));
      const second = await answer(shape, { ...answered, tools: offered });
      assert.deepEqual([second.text, second.calls], ['Tool result: r1', []], shape.name);

      if (!shape.deferred) continue;
      const past = await answer(shape, { ...asked, tools: [shape.deferred('hidden'), ...offered] });
      assert.deepEqual(past.calls.map((c) => c.name), ['read'], shape.name);
    }
  });

  test('errors in each API\'s shape', async () => {
    for (const shape of SHAPES) {
      for (const status of [429, 503]) {
        const res = await send(shape, { ...shape.ask('hi'), x_fake: { status } });
        assert.equal(res.status, status, shape.name);
        shape.checkError(JSON.parse(res.body), status);
      }
      const ctx = await send(shape, { ...shape.ask('hi'), stream: true, x_fake: { context_400: true } });
      assert.equal(ctx.status, 400, shape.name);
      const doc = JSON.parse(ctx.body);
      assert.match(doc.error.message, /exceed/, shape.name);
      assert.equal(doc.error.type, 'invalid_request_error', shape.name);
    }
  });

  test('streams broken off, or ended without their final event', async () => {
    for (const shape of SHAPES) {
      const whole = sseEvents((await send(shape, { ...shape.ask('hi'), x_fake: { stream: 4 } })).body);
      assert.ok(shape.final(whole), shape.name);

      const broken = await send(shape, { ...shape.ask('hi'), x_fake: { stream: 4, break_after: 3 } });
      assert.notEqual(broken.exitCode, 0, `${shape.name}: curl must see an incomplete body`);
      assert.deepEqual(sseEvents(broken.body), whole.slice(0, 3), shape.name);

      const cut = await send(shape, { ...shape.ask('hi'), x_fake: { stream: 4, omit_final: true } });
      assert.equal(cut.exitCode, 0, `${shape.name}: the body ends cleanly`);
      assert.deepEqual(sseEvents(cut.body), whole.slice(0, -1), shape.name);
      const headerCut = await send(shape, { ...shape.ask('hi'), x_fake: { stream: 4 } }, { 'x-fake-omit-final': 'true' });
      assert.deepEqual(sseEvents(headerCut.body), whole.slice(0, -1), shape.name);
    }
  });

  test('records the path and every header a client authenticates with', async () => {
    await fake.clearRequests();
    const headers = [
      { 'x-api-key': 'sk-ant', 'anthropic-version': '2023-06-01' },
      { authorization: 'Bearer sk-openai' },
    ];
    await curl(fake.url('/v1/messages?beta=true'), { method: 'POST', headers: headers[0], body: '{}' });
    await curl(fake.url('/v1/responses'), { method: 'POST', headers: headers[1], body: '{}' });
    const log = await fake.requests();
    assert.deepEqual(log.map((r) => [r.path, r.target]),
      [['/v1/messages', '/v1/messages?beta=true'], ['/v1/responses', '/v1/responses']]);
    log.forEach((r, i) => {
      for (const [name, value] of Object.entries(headers[i])) {
        assert.deepEqual(r.headers.filter(([n]) => n === name), [[name, value]]);
      }
    });
  });
});

describe('fake model server: --stream-events', () => {
  let fake;
  before(async () => {
    fake = await FakeModelServer.start({ streamEvents: 5 });
  });
  after(async () => {
    await fake?.stop();
  });

  // A proxy that translates a request into another API drops its "x_fake" script: the count
  // given at start-up is what such a stream gets, and a script's own count still wins.
  test('sets the length of streams whose request names none, in every API', async () => {
    const cases = [
      { body: { stream: true }, text: 'tok1tok2tok3tok4tok5' },
      { body: { stream: true, x_fake: { stream: 2 } }, text: 'tok1tok2' },
    ];
    for (const shape of SHAPES) {
      for (const c of cases) {
        const res = await curl(fake.url(shape.path), {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ model: 'm-1', ...shape.ask('hi'), ...c.body }),
        });
        assert.equal(res.status, 200, shape.name);
        assert.equal(shape.readStream(res.body).text, c.text, `${shape.name}: ${JSON.stringify(c.body)}`);
      }
    }
  });
});
