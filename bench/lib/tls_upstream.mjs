// An HTTPS model server for the TLS benchmark: every POST, over HTTP/2 or HTTP/1.1, is answered
// with a stream of server-sent events, one a second on a shared clock, for DURATION_S seconds,
// then [DONE]. Prints "listening PORT", and "handshakes full=N resumed=M" (totals so far) each
// second they changed. Each connection carries as many streams as its client sends on it.
// Usage: node tls_upstream.mjs KEY_FILE CERT_FILE [DURATION_S=60]
import { readFileSync } from 'node:fs';
import http2 from 'node:http2';

const [keyFile, certFile, durationArg] = process.argv.slice(2);
if (!keyFile || !certFile) {
  process.stderr.write('usage: node tls_upstream.mjs KEY_FILE CERT_FILE [DURATION_S]\n');
  process.exit(2);
}
const durationS = Number(durationArg ?? 60);
const open = new Set();

const server = http2.createSecureServer(
  { key: readFileSync(keyFile), cert: readFileSync(certFile), allowHTTP1: true },
  (req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.left = durationS;
      open.add(res);
    });
    res.on('close', () => open.delete(res));
  },
);
let full = 0;
let resumed = 0;
let reported = '';
server.on('secureConnection', (socket) => {
  if (socket.isSessionReused()) resumed++;
  else full++;
});
server.on('sessionError', () => {});
server.on('tlsClientError', () => {});

const event = (n) =>
  'data: {"id":"chatcmpl-tls","object":"chat.completion.chunk","created":1700000000,' +
  `"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"tok${n}"},` +
  '"finish_reason":null}]}\n\n';
setInterval(() => {
  const handshakes = `handshakes full=${full} resumed=${resumed}`;
  if (handshakes !== reported) console.log((reported = handshakes));
  for (const res of open) {
    if (--res.left <= 0) {
      open.delete(res);
      res.end('data: [DONE]\n\n');
    } else {
      res.write(event(res.left));
    }
  }
}, 1000);
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
