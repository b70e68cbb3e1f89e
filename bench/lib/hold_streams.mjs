// Holds many streaming chat requests open at once, each on its own raw socket, to measure what an
// open stream costs the proxy. Opens COUNT streams at most PARALLEL at a time (a stream counts as
// open at its first "data:" bytes), prints "ready opened=N failed=F" once all are open or the
// ramp time is up, keeps them for HOLD seconds printing one "alive" line a second, then closes
// everything and prints "done ...". Always ends by itself.
// Usage: node hold_streams.mjs PORT BODY_FILE COUNT [HOLD_S=20] [RAMP_S=120] [PARALLEL=256]
//        [LOCAL_ADDRESSES=0]
// LOCAL_ADDRESSES > 0 spreads the sockets over 127.0.0.2 .. 127.0.0.(1+LOCAL_ADDRESSES), for more
// connections than one source address has ephemeral ports.
import { readFileSync } from 'node:fs';
import net from 'node:net';

const args = process.argv.slice(2);
if (args.length < 3) {
  process.stderr.write('usage: node hold_streams.mjs PORT BODY_FILE COUNT [HOLD_S] [RAMP_S] ' +
    '[PARALLEL] [LOCAL_ADDRESSES]\n');
  process.exit(2);
}
const port = Number(args[0]);
const body = readFileSync(args[1]);
const count = Number(args[2]);
const holdS = Number(args[3] ?? 20);
const rampS = Number(args[4] ?? 120);
const parallel = Number(args[5] ?? 256);
const localAddresses = Number(args[6] ?? 0);

const head = Buffer.from(
  `POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\n` +
    `content-type: application/json\r\ncontent-length: ${body.length}\r\n` +
    'connection: close\r\n\r\n',
);

const sockets = new Set();
let started = 0;
let opening = 0;
let opened = 0;
let failed = 0;
let closedEarly = 0;
let events = 0;
let holding = false;
let finished = false;
let firstError = '';

function countEvents(text) {
  let n = 0;
  for (let i = text.indexOf('data:'); i !== -1; i = text.indexOf('data:', i + 5)) n++;
  return n;
}

function openOne() {
  const index = started++;
  opening++;
  const options = { host: '127.0.0.1', port };
  if (localAddresses > 0) options.localAddress = `127.0.0.${2 + (index % localAddresses)}`;
  const socket = net.connect(options);
  let isOpen = false;
  socket.setNoDelay(true);
  sockets.add(socket);
  socket.on('connect', () => socket.write(Buffer.concat([head, body])));
  socket.on('data', (chunk) => {
    const text = chunk.toString('latin1');
    const n = countEvents(text);
    events += n;
    if (!isOpen && text.startsWith('HTTP/') && !text.startsWith('HTTP/1.1 200')) {
      firstError ||= text.slice(0, 160);
    }
    if (!isOpen && n > 0) {
      isOpen = true;
      opening--;
      opened++;
      pump();
    }
  });
  const gone = (err) => {
    if (!sockets.delete(socket)) return;
    if (!isOpen) {
      opening--;
      failed++;
      if (err && !firstError) firstError = String(err.message ?? err);
      pump();
    } else if (!finished) {
      closedEarly++;
    }
  };
  socket.on('error', gone);
  socket.on('close', () => gone(null));
}

function pump() {
  if (holding) return;
  while (opening < parallel && started < count) openOne();
  if (opened + failed === count) startHold();
}

function startHold() {
  if (holding) return;
  holding = true;
  clearTimeout(rampTimer);
  const rampMs = Number(process.hrtime.bigint() - rampStart) / 1e6;
  console.log(
    `ready opened=${opened} failed=${failed} still_opening=${opening} ramp_s=${(rampMs / 1000).toFixed(1)}`,
  );
  let seconds = 0;
  let lastEvents = events;
  const tick = setInterval(() => {
    seconds++;
    console.log(`alive=${sockets.size} events_last_s=${events - lastEvents}`);
    lastEvents = events;
    if (seconds >= holdS) {
      clearInterval(tick);
      finish();
    }
  }, 1000);
}

function finish() {
  finished = true;
  for (const s of sockets) s.destroy();
  console.log(
    `done opened=${opened} failed=${failed} closed_early=${closedEarly} events=${events}` +
      (firstError ? ` first_error=${JSON.stringify(firstError)}` : ''),
  );
  setTimeout(() => process.exit(0), 200);
}

const rampStart = process.hrtime.bigint();
const rampTimer = setTimeout(startHold, rampS * 1000);
// A hard stop, whatever happens.
setTimeout(() => process.exit(3), (rampS + holdS + 30) * 1000).unref();
pump();
