// Time to first event: N sequential streaming POSTs over one kept-alive connection, each timed
// from the request start to the first response bytes holding "data:". Prints one line:
//   ttfe n=N p50_us=X p99_us=Y max_us=Z errors=E
// Usage: node ttfe.mjs URL BODY_FILE [COUNT=500] [WARMUP=20] [TIMEOUT_MS=30000]
import { readFileSync } from 'node:fs';
import http from 'node:http';

const [url, bodyFile, countArg, warmupArg, timeoutArg] = process.argv.slice(2);
if (!url || !bodyFile) {
  process.stderr.write('usage: node ttfe.mjs URL BODY_FILE [COUNT] [WARMUP] [TIMEOUT_MS]\n');
  process.exit(2);
}
const count = Number(countArg ?? 500);
const warmup = Number(warmupArg ?? 20);
const timeoutMs = Number(timeoutArg ?? 30000);
const body = readFileSync(bodyFile);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

// One streaming request; resolves with the microseconds to the first event, or null on failure.
function once() {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    let first = null;
    let sawDone = false;
    let tail = '';
    const req = http.request(url, {
      method: 'POST',
      agent,
      headers: { 'content-type': 'application/json', 'content-length': body.length },
      timeout: timeoutMs,
    });
    req.on('response', (res) => {
      res.setEncoding('latin1');
      res.on('data', (chunk) => {
        // Keep a few bytes of the previous chunk so a marker split between chunks is still seen.
        const text = tail + chunk;
        if (first === null && text.includes('data:')) {
          first = Number(process.hrtime.bigint() - start) / 1000;
        }
        if (text.includes('[DONE]')) sawDone = true;
        tail = text.slice(-8);
      });
      res.on('end', () => resolve(res.statusCode === 200 && sawDone ? first : null));
      res.on('error', () => resolve(null));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve(null));
    req.end(body);
  });
}

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  const i = Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1);
  return sorted[Math.max(0, i)];
}

let errors = 0;
const samples = [];
for (let i = 0; i < warmup + count; i++) {
  const us = await once();
  if (us === null) {
    errors++;
  } else if (i >= warmup) {
    samples.push(us);
  }
}
agent.destroy();
samples.sort((a, b) => a - b);
const fmt = (v) => v.toFixed(1);
console.log(
  `ttfe n=${samples.length} p50_us=${fmt(percentile(samples, 50))} ` +
    `p99_us=${fmt(percentile(samples, 99))} max_us=${fmt(samples.at(-1) ?? 0)} errors=${errors}`,
);
process.exit(samples.length > 0 ? 0 : 1);
