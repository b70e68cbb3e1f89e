// The three front doors (chat completions, Anthropic Messages, OpenAI Responses) against upstreams
// speaking each of the three APIs, driven by the official clients: tool loops translated both
// ways, the same API passed through byte for byte, credentials, errors and broken streams in the
// caller's shape, and the routing that reads a Messages conversation.
//
// The fake model server plays each upstream: one base URL, its API told by the path. velmoran
// passes no client header to an upstream and no unknown body key from one API to another, so the
// fake's scripts (errors, broken streams) cannot ride on a translated request: a small relay in
// front of the fake adds the script a test sets as `x-fake-*` headers.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

import { FakeModelServer, Velmoran, sseEvents, waitFor } from './lib/harness.mjs';

const APIS = ['chat', 'messages', 'responses'];
const PATHS = { chat: '/v1/chat/completions', messages: '/v1/messages', responses: '/v1/responses' };
const LOCAL_PATH = '/local/v1/chat/completions';
const LOCAL_MODEL = 'local-m';
// Remote by the default routing; "run ls" is a shell question, answered locally.
const QUESTION = 'design a plugin system';
const LOCAL_QUESTION = 'run ls';

const TOOL = {
  name: 'read_file',
  description: 'Read a file',
  parameters: {
    type: 'object',
    properties: { path: { type: 'string' }, depth: { type: 'integer' } },
    required: ['path', 'depth'],
  },
};
// The fake calls the first function tool with each string set to its name and each integer to 1.
const ARGS = { path: 'path', depth: 1 };
const OUTPUT = 'contenu: é ✓ "quoted"';
// The id of the fake's first tool call, in each upstream API.
const CALL_ID = { chat: 'call_fake_1', messages: 'toolu_fake_1', responses: 'call_fake_1' };

// The tool results of a request as the fake received it, by the ids they answer.
const RESULT_IDS = {
  chat: (body) => body.messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id),
  messages: (body) =>
    body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []))
      .filter((b) => b.type === 'tool_result').map((b) => b.tool_use_id),
  responses: (body) =>
    body.input.filter((i) => i.type === 'function_call_output').map((i) => i.call_id),
};

// A minimal request of each API, as raw JSON.
const ASK = {
  chat: (model, stream, text = QUESTION) => ({ model, stream, messages: [{ role: 'user', content: text }] }),
  messages: (model, stream, text = QUESTION) =>
    ({ model, stream, max_tokens: 64, messages: [{ role: 'user', content: text }] }),
  responses: (model, stream, text = QUESTION) => ({ model, stream, input: text }),
};

// Error bodies in each API's shape. `message` is what the fake's own error says.
const MESSAGES_ERROR_TYPE = { 401: 'authentication_error', 429: 'rate_limit_error', 503: 'api_error' };
const ERROR_SHAPE = {
  chat: (doc) => {
    assert.deepEqual(Object.keys(doc), ['error']);
    assert.equal(typeof doc.error.message, 'string');
    return doc.error.message;
  },
  messages: (doc, status) => {
    assert.equal(doc.type, 'error');
    assert.equal(doc.error.type, MESSAGES_ERROR_TYPE[status]);
    assert.equal(typeof doc.error.message, 'string');
    return doc.error.message;
  },
  responses: (doc) => {
    assert.deepEqual(Object.keys(doc), ['error']);
    assert.equal(typeof doc.error.message, 'string');
    assert.equal(typeof doc.error.type, 'string');
    return doc.error.message;
  },
};

// How each API ends a stream cleanly, and how it says that a stream failed.
const CLEAN_END = {
  chat: (events) => events.some((e) => e.data === '[DONE]'),
  messages: (events) => events.some((e) => e.event === 'message_stop'),
  responses: (events) => events.some((e) => e.event === 'response.completed'),
};
const ERROR_EVENT = {
  chat: (e) => e.event === undefined && typeof JSON.parse(e.data).error?.message === 'string',
  messages: (e) => e.event === 'error' && JSON.parse(e.data).type === 'error',
  responses: (e) => e.event === 'response.failed' && JSON.parse(e.data).response.status === 'failed',
};

// Reads a body to its end, or to where the connection broke.
async function readAll(res) {
  const decoder = new TextDecoder();
  let text = '';
  try {
    for await (const chunk of res.body) text += decoder.decode(chunk, { stream: true });
    return { text, broken: false };
  } catch {
    return { text, broken: true };
  }
}

function pick(object, keys) {
  return Object.fromEntries(keys.map((k) => [k, object?.[k]]));
}

// See the file comment. A stream the fake breaks off stays broken on the relay's side.
async function startScriptRelay(fake) {
  const relay = { script: {} };
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers };
    for (const [name, value] of Object.entries(relay.script)) headers[`x-fake-${name}`] = String(value);
    const onward = http.request(fake.url(req.url), { method: req.method, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.on('data', (d) => res.write(d));
      answer.on('end', () => res.end());
      answer.on('close', () => {
        if (!answer.complete) res.destroy();
      });
    });
    onward.on('error', () => res.destroy());
    req.pipe(onward);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.url = (p) => `http://127.0.0.1:${server.address().port}${p}`;
  relay.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return relay;
}

// Three upstreams per API on the fake: `up-<api>` without a key, `keyed-<api>` with one, and
// `relay-<api>` behind the script relay; each serves the model of its own name.
function upstreams(fake, relay) {
  return APIS.flatMap((api) => [
    { name: `up-${api}`, url: fake.url('/v1'), api, models: [`up-${api}`] },
    { name: `keyed-${api}`, url: fake.url('/v1'), api, api_key: `sk-up-${api}`, models: [`keyed-${api}`] },
    { name: `relay-${api}`, url: relay.url('/v1'), api, models: [`relay-${api}`] },
  ]);
}

describe('Messages and Responses beside chat completions', () => {
  let fake;
  let relay;
  let v;
  let openai;
  let anthropic;
  before(async () => {
    fake = await FakeModelServer.start();
    relay = await startScriptRelay(fake);
    v = await Velmoran.start({
      config: {
        server: { upstream_url: fake.url('/default/v1') },
        llm: { endpoint: fake.url(LOCAL_PATH), model: LOCAL_MODEL },
        upstreams: upstreams(fake, relay),
      },
    });
    openai = new OpenAI({ baseURL: v.url('/v1'), apiKey: 'sk-openai-client', maxRetries: 0 });
    anthropic = new Anthropic({ baseURL: v.baseUrl, apiKey: 'sk-ant-client', maxRetries: 0 });
  });
  after(async () => {
    await v?.stop();
    await relay?.close();
    await fake?.stop();
  });

  const post = (path, body, headers = {}) =>
    fetch(v.url(path), {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });

  // Each client API through its official client: one turn of a conversation kept in the client's
  // own form, read back as { calls: [{ id, name, args }], text, stop, usage }.
  const CLIENTS = {
    chat: {
      start: (text) => [{ role: 'user', content: text }],
      async send(conversation, model, stream) {
        const tools = [{ type: 'function', function: { ...TOOL } }];
        const params = { model, messages: conversation, tools };
        const done = stream
          ? await openai.chat.completions
            .stream({ ...params, stream_options: { include_usage: true } })
            .finalChatCompletion()
          : await openai.chat.completions.create(params);
        const { message, finish_reason: stop } = done.choices[0];
        conversation.push(message);
        return {
          calls: (message.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name,
            args: JSON.parse(c.function.arguments) })),
          text: message.content ?? '',
          stop,
          usage: pick(done.usage, ['prompt_tokens', 'completion_tokens', 'total_tokens']),
        };
      },
      answer: (conversation, call, output) =>
        conversation.push({ role: 'tool', tool_call_id: call.id, content: output }),
      stops: ['tool_calls', 'stop'],
      usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
    },
    messages: {
      start: (text) => [{ role: 'user', content: text }],
      async send(conversation, model, stream) {
        const tools = [{ name: TOOL.name, description: TOOL.description, input_schema: TOOL.parameters }];
        const params = { model, max_tokens: 256, messages: conversation, tools };
        const message = stream
          ? await anthropic.messages.stream(params).finalMessage()
          : await anthropic.messages.create(params);
        assert.equal(message.type, 'message');
        conversation.push({ role: 'assistant', content: message.content });
        return {
          calls: message.content.filter((b) => b.type === 'tool_use')
            .map((b) => ({ id: b.id, name: b.name, args: b.input })),
          text: message.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
          stop: message.stop_reason,
          usage: pick(message.usage, ['input_tokens', 'output_tokens']),
        };
      },
      answer: (conversation, call, output) => conversation.push({ role: 'user',
        content: [{ type: 'tool_result', tool_use_id: call.id, content: output }] }),
      stops: ['tool_use', 'end_turn'],
      usage: { input_tokens: 10, output_tokens: 5 },
    },
    responses: {
      start: (text) => [{ role: 'user', content: text }],
      async send(input, model, stream) {
        const tools = [{ type: 'function', ...TOOL, strict: false }];
        const params = { model, input, tools, store: false };
        const response = stream
          ? await openai.responses.stream(params).finalResponse()
          : await openai.responses.create(params);
        // The documented loop: the output items go back as input.
        input.push(...response.output);
        return {
          calls: response.output.filter((i) => i.type === 'function_call')
            .map((i) => ({ id: i.call_id, name: i.name, args: JSON.parse(i.arguments) })),
          text: response.output_text,
          stop: response.status,
          usage: pick(response.usage, ['input_tokens', 'output_tokens', 'total_tokens']),
        };
      },
      answer: (input, call, output) =>
        input.push({ type: 'function_call_output', call_id: call.id, output }),
      stops: ['completed', 'completed'],
      usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 },
    },
  };

  describe('a two-turn tool loop, every client API against every upstream API', () => {
    for (const client of APIS) {
      for (const upstream of APIS) {
        for (const stream of [false, true]) {
          test(`${client} client, ${upstream} upstream, ${stream ? 'streamed' : 'whole'}`, async () => {
            const c = CLIENTS[client];
            const model = `up-${upstream}`;
            await fake.clearRequests();
            const conversation = c.start(QUESTION);
            const first = await c.send(conversation, model, stream);
            assert.deepEqual(first, { calls: [{ id: CALL_ID[upstream], name: TOOL.name, args: ARGS }],
              text: '', stop: c.stops[0], usage: c.usage });
            c.answer(conversation, first.calls[0], OUTPUT);
            const second = await c.send(conversation, model, stream);
            assert.deepEqual(second, { calls: [], text: `Tool result: ${OUTPUT}`, stop: c.stops[1],
              usage: c.usage });

            const sent = await fake.requests();
            assert.deepEqual(sent.map((r) => r.target), [PATHS[upstream], PATHS[upstream]]);
            assert.deepEqual(RESULT_IDS[upstream](JSON.parse(sent[1].body)), [CALL_ID[upstream]]);
          });
        }
      }
    }
  });

  test('same API in and out: the body goes out as sent, the answer comes back as sent', async () => {
    // Unknown keys, odd spacing, an escape and a number written two ways.
    const bodies = {
      messages: (stream) => `{ "model" :"up-messages",\n  "max_tokens": 64,
 "x_unknown": {"n" : [1, 2.50, "\\u00e9"]},
 "messages":[{"role":"user","content":[{"type":"text","text":"design it","x_part":true}]}] ,
 "stream": ${stream}, "x_fake": {"usage": [7, 3]} }`,
      responses: (stream) => `{"model": "up-responses" ,
  "input":[ {"role":"user","content":"design it","x_item":1} ],
  "x_unknown":{"n":1e2},"stream":${stream},"x_fake":{"usage":[7,3]}}`,
    };
    for (const api of ['messages', 'responses']) {
      for (const stream of [false, true]) {
        const what = `${api} stream=${stream}`;
        const body = bodies[api](stream);
        const before = (await v.stats()).per_model[`up-${api}`];
        const via = await post(PATHS[api], body);
        assert.equal(via.status, 200, what);
        const viaText = await via.text();
        assert.equal((await fake.requests()).at(-1).body, body, what);
        const direct = await fetch(fake.url(PATHS[api]), { method: 'POST', body });
        assert.equal(viaText, await direct.text(), what);
        assert.equal(via.headers.get('content-type'), stream ? 'text/event-stream' : 'application/json',
          what);
        // The usage is still read on the way.
        const now = (await v.stats()).per_model[`up-${api}`];
        assert.deepEqual([now.input_tokens - (before?.input_tokens ?? 0),
          now.output_tokens - (before?.output_tokens ?? 0)], [7, 3], what);
      }
    }
  });

  test('credentials and Anthropic headers, per upstream API, with and without a configured key', async () => {
    const anthropicClient = { 'x-api-key': 'sk-ant-client', 'anthropic-version': '2024-10-22',
      'anthropic-beta': 'tools-2024-04-04' };
    const openaiClient = { authorization: 'Bearer sk-openai-client' };
    const beta = { 'anthropic-beta': 'tools-2024-04-04' };
    const cases = [
      ['up-chat', anthropicClient, { 'x-api-key': 'sk-ant-client' }],
      ['up-chat', openaiClient, openaiClient],
      ['keyed-chat', anthropicClient, { authorization: 'Bearer sk-up-chat' }],
      ['keyed-chat', openaiClient, { authorization: 'Bearer sk-up-chat' }],
      ['up-responses', anthropicClient, { 'x-api-key': 'sk-ant-client' }],
      ['up-responses', openaiClient, openaiClient],
      ['keyed-responses', anthropicClient, { authorization: 'Bearer sk-up-responses' }],
      ['keyed-responses', openaiClient, { authorization: 'Bearer sk-up-responses' }],
      ['up-messages', anthropicClient, anthropicClient],
      ['up-messages', openaiClient, { ...openaiClient, 'anthropic-version': '2023-06-01' }],
      ['keyed-messages', anthropicClient,
        { 'x-api-key': 'sk-up-messages', 'anthropic-version': '2024-10-22', ...beta }],
      ['keyed-messages', openaiClient,
        { 'x-api-key': 'sk-up-messages', 'anthropic-version': '2023-06-01' }],
    ];
    const names = ['authorization', 'x-api-key', 'anthropic-version', 'anthropic-beta'];
    for (const [model, headers, expected] of cases) {
      // An Anthropic client comes in by the Messages door, an OpenAI one by the Responses door.
      const door = headers === anthropicClient ? 'messages' : 'responses';
      const res = await post(PATHS[door], ASK[door](model, false), headers);
      const text = await res.text();
      assert.equal(res.status, 200, `${model} ${door}: ${text}`);
      const sent = (await fake.requests()).at(-1);
      assert.equal(sent.target, PATHS[model.split('-')[1]]);
      const got = Object.fromEntries(sent.headers.filter(([n]) => names.includes(n)));
      assert.deepEqual(got, expected, `${model} from a ${door} client`);
    }
  });

  describe('errors', () => {
    after(() => {
      relay.script = {};
    });

    test('an upstream error status reaches each client API in its own shape', async () => {
      for (const status of [429, 503]) {
        relay.script = { status };
        for (const upstream of APIS) {
          for (const client of APIS) {
            for (const stream of [false, true]) {
              const what = `${upstream} upstream ${status} to a ${client} client, stream=${stream}`;
              const res = await post(PATHS[client], ASK[client](`relay-${upstream}`, stream));
              assert.equal(res.status, status, what);
              const text = await res.text();
              // Chat to chat is relayed as it comes, whatever the status.
              if (!(client === 'chat' && upstream === 'chat' && stream)) {
                assert.match(res.headers.get('content-type'), /^application\/json/, `${what}: ${text}`);
              }
              assert.equal(ERROR_SHAPE[client](JSON.parse(text), status), 'fake error', `${what}: ${text}`);
            }
          }
        }
      }
    });

    test('the official clients raise the error with its status', async () => {
      relay.script = { status: 429 };
      for (const upstream of APIS) {
        for (const client of APIS) {
          for (const stream of [false, true]) {
            const c = CLIENTS[client];
            await assert.rejects(c.send(c.start(QUESTION), `relay-${upstream}`, stream), (err) => {
              const what = `${upstream} upstream to a ${client} client, stream=${stream}: ${err}`;
              assert.ok(err instanceof (client === 'messages' ? Anthropic.APIError : OpenAI.APIError), what);
              assert.equal(err.status, 429, what);
              assert.match(err.message, /fake error/, what);
              return true;
            });
          }
        }
      }
    });

    // Broken off part-way, or ended cleanly without the last event, and the upstream APIs whose
    // streams must then fail in every client API. A chat stream's last event is [DONE]; after the
    // finish reason and the usage chunk its answer is whole, and the translations end it cleanly.
    const FAULTS = [
      { fault: 'broken off', script: { 'break-after': 3 }, upstreams: APIS },
      { fault: 'without its final event', script: { 'omit-final': true },
        upstreams: ['messages', 'responses'] },
    ];

    test('a failed upstream stream never ends the client\'s stream cleanly', async () => {
      for (const { fault, script, upstreams: failing } of FAULTS) {
        relay.script = { stream: 4, ...script };
        for (const upstream of APIS) {
          for (const client of APIS) {
            if (client !== upstream && !failing.includes(upstream)) continue;
            const what = `${upstream} stream ${fault} to a ${client} client`;
            const res = await post(PATHS[client], ASK[client](`relay-${upstream}`, true));
            assert.equal(res.status, 200, what);
            const { text, broken } = await readAll(res);
            const events = sseEvents(text);
            assert.ok(events.length >= 2, `${what}: ${text}`);
            assert.ok(!CLEAN_END[client](events), `${what}: ${text}`);
            if (client !== upstream) {
              // Translated: the client's API says so in its own error event.
              assert.ok(ERROR_EVENT[client](events.at(-1)), `${what}: ${text}`);
              assert.equal(events.filter((e) => ERROR_EVENT[client](e)).length, 1, `${what}: ${text}`);
            } else {
              // Relayed as the upstream sent it; a broken one breaks off.
              assert.equal(broken, fault === 'broken off', `${what}: ${text}`);
            }
          }
        }
      }
    });

    test('the official clients raise on a failed stream of a tool call', async () => {
      // The same streams whole go through, so a failure is the fault's.
      const whole = { fault: 'whole', script: {}, upstreams: APIS };
      for (const { fault, script, upstreams: failing } of [whole, ...FAULTS]) {
        relay.script = script;
        for (const upstream of failing) {
          for (const client of APIS) {
            const what = `${upstream} stream ${fault} to a ${client} client`;
            const c = CLIENTS[client];
            const turn = c.send(c.start(QUESTION), `relay-${upstream}`, true);
            if (fault === 'whole') {
              assert.equal((await turn).calls.length, 1, what);
              continue;
            }
            // The Responses client hands back a response that did not complete instead of raising.
            await assert.rejects(turn.then((r) => {
              if (client === 'responses' && r.stop !== 'completed') throw new Error(`a ${r.stop} response`);
            }), what);
          }
        }
      }
    });
  });

  describe('routing', () => {
    const user = (content) => ({ role: 'user', content });
    const tools = [{ name: TOOL.name, description: TOOL.description, input_schema: TOOL.parameters }];

    test('a Messages request is classified by the last text the user typed', async () => {
      const reminder = (text) => `<system-reminder>\n${text}\n</system-reminder>`;
      const text = (t) => ({ type: 'text', text: t });
      const toolTurn = (result) => [
        { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_1', name: TOOL.name, input: ARGS }] },
        user([{ type: 'tool_result', tool_use_id: 'toolu_1', content: result }]),
      ];
      const cases = [
        ['a typed local intent', [user(LOCAL_QUESTION)], 'local'],
        ['the intent only in a reminder', [user([text(reminder(LOCAL_QUESTION)), text(QUESTION)])], 'remote'],
        ['a turn of reminders only is not typed text',
          [user(LOCAL_QUESTION), { role: 'assistant', content: 'ok' }, user(reminder(QUESTION))], 'local'],
        ['a turn of tool results is not typed text', [user(LOCAL_QUESTION), ...toolTurn(QUESTION)], 'local'],
        ['nor are the words of a tool result', [user(QUESTION), ...toolTurn(LOCAL_QUESTION)], 'remote'],
      ];
      for (const [name, messages, route] of cases) {
        for (const stream of [false, true]) {
          await fake.clearRequests();
          // The beta client posts to /v1/messages?beta=true, as Claude Code does.
          const params = { model: 'up-messages', max_tokens: 64, messages, tools,
            betas: ['tools-2024-04-04'] };
          const message = stream
            ? await anthropic.beta.messages.stream(params).finalMessage()
            : await anthropic.beta.messages.create(params);
          assert.equal(message.type, 'message', name);
          const sent = await fake.requests();
          assert.deepEqual(sent.map((r) => r.target), [route === 'local' ? LOCAL_PATH : PATHS.messages],
            `${name}, stream=${stream}`);
          if (route === 'local') assert.equal(JSON.parse(sent[0].body).model, LOCAL_MODEL);
        }
      }
      await waitFor(() => v.stdout.includes(
        'Messages request: model=up-messages, messages=3, stream=true, bypass=false'), 'the request line');
    });

    test('count_tokens answers a local estimate', async () => {
      await fake.clearRequests();
      const small = await anthropic.messages.countTokens({ model: 'up-messages', messages: [user('hi')] });
      assert.deepEqual(Object.keys(small), ['input_tokens']);
      assert.ok(Number.isInteger(small.input_tokens) && small.input_tokens > 0, JSON.stringify(small));
      const big = await anthropic.beta.messages.countTokens({ model: 'up-messages', system: 'Be brief.',
        messages: [user('word '.repeat(400))], tools });
      assert.ok(big.input_tokens > small.input_tokens + 300, JSON.stringify([small, big]));
      assert.deepEqual(await fake.requests(), []);
    });

    test('/stats and the log count the requests of every door', async () => {
      const model = 'up-responses';
      const before = await v.stats();
      await openai.chat.completions.create({ model, messages: [user(QUESTION)] });
      await anthropic.messages.create({ model, max_tokens: 64, messages: [user(QUESTION)] });
      await openai.responses.create({ model, input: QUESTION });
      const now = await v.stats();
      assert.equal(now.requests_processed - before.requests_processed, 3);
      assert.equal(now.remote.requests - before.remote.requests, 3);
      const was = before.per_model[model] ?? { requests: 0, input_tokens: 0, output_tokens: 0 };
      assert.deepEqual([now.per_model[model].requests - was.requests,
        now.per_model[model].input_tokens - was.input_tokens,
        now.per_model[model].output_tokens - was.output_tokens], [3, 30, 15]);
      for (const door of ['Chat completion', 'Messages', 'Responses']) {
        const line = `${door} request: model=${model}, messages=1, stream=false, bypass=false`;
        assert.ok(v.stdout.includes(line), line);
      }
    });

    test('Responses refuses previous_response_id with a 400 in its own shape', async () => {
      await fake.clearRequests();
      const body = { model: 'up-chat', input: 'and then?', previous_response_id: 'resp_123' };
      const res = await post(PATHS.responses, body);
      assert.equal(res.status, 400);
      const doc = await res.json();
      assert.match(ERROR_SHAPE.responses(doc), /previous_response_id/);
      assert.equal(doc.error.type, 'invalid_request_error');
      await assert.rejects(openai.responses.create(body), (err) => err instanceof OpenAI.BadRequestError);
      assert.deepEqual(await fake.requests(), []);
    });

    test('Codex-like tools to a chat upstream: a free-form tool comes back as a custom_tool_call', async () => {
      const tools = [
        { type: 'web_search' },
        { type: 'custom', name: 'apply_patch', description: 'Apply a patch',
          format: { type: 'grammar', syntax: 'lark', definition: 'start: /.+/' } },
      ];
      for (const stream of [false, true]) {
        await fake.clearRequests();
        const input = [{ type: 'message', role: 'user', content: [{ type: 'input_text', text: QUESTION }] }];
        const params = { model: 'up-chat', instructions: 'You are a coding agent.', input, tools,
          tool_choice: 'auto', parallel_tool_calls: false, store: false, reasoning: { effort: 'low' },
          include: ['reasoning.encrypted_content'], prompt_cache_key: 'k' };
        const send = () =>
          (stream ? openai.responses.stream(params).finalResponse() : openai.responses.create(params));
        const first = await send();
        const calls = first.output.filter((i) => i.type === 'custom_tool_call');
        assert.deepEqual(calls.map((c) => [c.name, c.input]), [['apply_patch', 'input']], `stream=${stream}`);
        assert.deepEqual(first.output.filter((i) => i.type === 'function_call'), []);

        // The chat model was offered the free-form tool as a function of one string, and no
        // hosted tool.
        const offered = JSON.parse((await fake.requests())[0].body).tools;
        assert.deepEqual(offered.map((t) => [t.type, t.function.name]), [['function', 'apply_patch']]);
        assert.equal(offered[0].function.parameters.properties.input.type, 'string');

        input.push(...first.output,
          { type: 'custom_tool_call_output', call_id: calls[0].call_id, output: 'Done!' });
        const second = await send();
        assert.equal(second.output_text, 'Tool result: Done!', `stream=${stream}`);
        const sent = JSON.parse((await fake.requests())[1].body);
        assert.deepEqual(RESULT_IDS.chat(sent), [calls[0].call_id]);
      }
    });
  });

  describe('client keys', () => {
    let guarded;
    before(async () => {
      guarded = await Velmoran.start({
        config: {
          server: { upstream_url: fake.url('/default/v1') },
          llm: { endpoint: fake.url(LOCAL_PATH), model: LOCAL_MODEL },
          upstreams: upstreams(fake, relay),
          api_key_profiles: [{ name: 'team', key: 'team-key', chain: ['up-messages'] }],
        },
      });
    });
    after(async () => {
      await guarded?.stop();
    });

    test('profiles match x-api-key or bearer; a wrong key gets 401 in the caller\'s shape', async () => {
      const question = [{ role: 'user', content: QUESTION }];
      // Claude Code sends its key as x-api-key; this client sends a bearer token.
      const res = await fetch(guarded.url(PATHS.messages), { method: 'POST',
        headers: { 'content-type': 'application/json', 'x-api-key': 'team-key' },
        body: JSON.stringify(ASK.messages('claude-any', false)) });
      assert.equal(res.status, 200);
      assert.equal((await res.json()).content[0].text, 'Hello from fake');
      // The profile's chain chose the upstream; without a key of its own, the client's goes on.
      const sent = (await fake.requests()).at(-1);
      assert.equal(sent.target, PATHS.messages);
      assert.equal(Object.fromEntries(sent.headers)['x-api-key'], 'team-key');
      const team = new Anthropic({ baseURL: guarded.baseUrl, apiKey: 'team-key', maxRetries: 0 });
      await team.messages.create({ model: 'claude-any', max_tokens: 64, messages: question });
      const bearer = new OpenAI({ baseURL: guarded.url('/v1'), apiKey: 'team-key', maxRetries: 0 });
      await bearer.responses.create({ model: 'gpt-any', input: QUESTION });
      assert.equal((await guarded.stats()).per_profile.team.requests, 3);

      await fake.clearRequests();
      const doors = [['chat', PATHS.chat], ['messages', PATHS.messages],
        ['messages', '/v1/messages/count_tokens'], ['responses', PATHS.responses]];
      for (const [api, path] of doors) {
        for (const headers of [{ 'x-api-key': 'wrong' }, { authorization: 'Bearer wrong' }, {}]) {
          const res = await fetch(guarded.url(path), { method: 'POST',
            headers: { 'content-type': 'application/json', ...headers },
            body: JSON.stringify(ASK[api]('up-chat', false)) });
          const what = `${path} ${JSON.stringify(headers)}`;
          assert.equal(res.status, 401, what);
          ERROR_SHAPE[api](await res.json(), 401);
        }
      }
      const wrong = new Anthropic({ baseURL: guarded.baseUrl, apiKey: 'wrong', maxRetries: 0 });
      await assert.rejects(wrong.messages.create({ model: 'claude-any', max_tokens: 64, messages: question }),
        (err) => err instanceof Anthropic.AuthenticationError);
      const wrongBearer = new OpenAI({ baseURL: guarded.url('/v1'), apiKey: 'wrong', maxRetries: 0 });
      await assert.rejects(wrongBearer.responses.create({ model: 'gpt-any', input: QUESTION }),
        (err) => err instanceof OpenAI.AuthenticationError);
      assert.deepEqual(await fake.requests(), []);
    });
  });
});
