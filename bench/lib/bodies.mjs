// Writes a chat request body for the shell benchmarks to stdout. Every body asks model "gpt-4o" a
// design question, so the router sends it to the remote upstream without cutting it.
//   node bodies.mjs small                      ~300 B, non-streaming
//   node bodies.mjs large                      ~1 MiB coding conversation, non-streaming
//   node bodies.mjs stream EVENTS INTERVAL_MS [CONTEXT_KB]
//                                              streaming: the fake server sends EVENTS content
//                                              events INTERVAL_MS apart, then usage, [DONE]; small,
//                                              or with a coding conversation of ~CONTEXT_KB KiB
//   node bodies.mjs stream-messages            the small question as a streamed Anthropic Messages
//   node bodies.mjs stream-responses           request, or OpenAI Responses request; translated to
//                                              chat they carry no x_fake script, so the fake
//                                              server's --stream-events sets their length

const QUESTION =
  'What design would you suggest for a plugin system in a C++ service that loads modules ' +
  'dynamically? Keep it short, please.';

const LINES = [
  '#include "cache/store.hpp"',
  '  std::string label = "café \\"quoted\\" value";',
  '  static const std::regex kNumber("\\\\d+(\\\\.\\\\d*)?");',
  '\tif (entry.expired(now)) {',
  '\t\tevict(entry.key());',
  '\t}',
  '  // 日本語のコメント: キャッシュの有効期限を更新する',
  '  log_info("状态: ✅ 完成 🚀 — naïve façade, Zoë\'s résumé");',
  '  std::printf("%s\\t%d\\n", name.c_str(), count);',
  '    path = "C:\\\\Users\\\\zoë\\\\données"',
  "  const escaped = 'emoji \\ud83d\\ude00 and \\u00e9 in source';",
  '  for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight;',
  '  /* Ελληνικά και русский текст */',
  '  auto it = index_.find(key);',
  '};',
];

// Deterministic: the same body on every run.
let seed = 0x2545f491;
function below(n) {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) % n;
}

function sourceFile(path) {
  const lines = [`// ${path}`];
  const count = 60 + below(80);
  for (let i = 0; i < count; i++) lines.push(LINES[below(LINES.length)]);
  return lines.join('\n') + '\n';
}

function large(target) {
  const messages = [
    { role: 'system', content: 'You are a careful senior engineer. Répondez brièvement. 日本語も可。' },
  ];
  const files = ['src/cache/store.cpp', 'src/net/session.cpp', 'tools/gen.py', 'web/app.js'];
  let size = 0;
  for (let round = 0; size < target; round++) {
    const path = files[below(files.length)];
    const id = `call_${round}`;
    const turn = [
      { role: 'user', content: `Open ${path}, s'il te plaît — 確認してください 🙏` },
      {
        role: 'assistant',
        content: '',
        tool_calls: [
          { id, type: 'function', function: { name: 'read_file', arguments: JSON.stringify({ path }) } },
        ],
      },
      { role: 'tool', tool_call_id: id, content: sourceFile(path) },
      { role: 'assistant', content: `The loop in ${path} is fine; "\\\\" is deliberate. 👍` },
    ];
    messages.push(...turn);
    size += Buffer.byteLength(JSON.stringify(turn));
  }
  messages.push({ role: 'user', content: QUESTION });
  return { model: 'gpt-4o', messages, temperature: 0.2, max_tokens: 1024, stream: false };
}

function small() {
  return {
    model: 'gpt-4o',
    messages: [
      { role: 'system', content: 'You are a helpful coding assistant.' },
      { role: 'user', content: QUESTION },
    ],
    temperature: 0.2,
    max_tokens: 512,
    stream: false,
  };
}

const [kind, a, b] = process.argv.slice(2);
let body;
if (kind === 'small') {
  body = small();
} else if (kind === 'large') {
  body = large(1024 * 1024);
} else if (kind === 'stream') {
  const contextKb = Number(process.argv[5] ?? 0);
  body = contextKb > 0 ? large(contextKb * 1024) : small();
  body.stream = true;
  body.stream_options = { include_usage: true };
  body.x_fake = { stream: Number(a ?? 200), interval_ms: Number(b ?? 0) };
} else if (kind === 'stream-messages') {
  const { messages, temperature, max_tokens } = small();
  body = {
    model: 'gpt-4o',
    system: messages[0].content,
    messages: messages.slice(1),
    temperature,
    max_tokens,
    stream: true,
  };
} else if (kind === 'stream-responses') {
  const { messages, temperature, max_tokens } = small();
  body = {
    model: 'gpt-4o',
    instructions: messages[0].content,
    input: messages.slice(1),
    temperature,
    max_output_tokens: max_tokens,
    stream: true,
  };
} else {
  process.stderr.write(
    'usage: node bodies.mjs small | large | stream EVENTS INTERVAL_MS [CONTEXT_KB] |' +
      ' stream-messages | stream-responses\n',
  );
  process.exit(2);
}
process.stdout.write(JSON.stringify(body));
