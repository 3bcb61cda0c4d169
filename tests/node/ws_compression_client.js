// Echoes large messages over permessage-deflate with npm's ws; exit status 0 when every step held.
// Usage: node ws_compression_client.js OFFER URL
// OFFER: "window" (client_max_window_bits without a value), "window12" (client_max_window_bits=12),
// "no-takeover" (both no_context_takeover parameters asked for).
// Prints one line per step ("ok <step>" or "FAIL <step>: why").
'use strict';
const WebSocket = require('ws');

// same shape as tests/node/ws_client.js: each client is a script the test runs on its own with node; the
// step lines are the output both speak to the test, not shared logic.
const STEP_TIMEOUT = 20000; // ms: a step that takes longer has hung
const OFFERS = {
  window: { clientMaxWindowBits: true },
  window12: { clientMaxWindowBits: 12 },
  'no-takeover': { clientMaxWindowBits: true, serverNoContextTakeover: true, clientNoContextTakeover: true },
};

const [offer, url] = process.argv.slice(2);
if (!OFFERS[offer] || !url) {
  console.error('usage: node ws_compression_client.js window|window12|no-takeover URL');
  process.exit(2);
}
function fail(step, detail) {
  console.log(`FAIL ${step}: ${detail}`);
  process.exit(1);
}
function check(step, condition, detail) {
  if (!condition) fail(step, detail);
  console.log(`ok ${step}`);
}

// Records as a feed would send them: repeated keys, varying numbers and words.
function jsonLike(size) {
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel'];
  const parts = [];
  let length = 0;
  while (length < size) {
    const record = JSON.stringify({ id: Math.floor(random() * 1e6), name: words[Math.floor(random() * 8)] +
      Math.floor(random() * 100), price: Math.round(random() * 100000) / 100,
    tags: [words[Math.floor(random() * 8)], words[Math.floor(random() * 8)]], active: random() < 0.5 }) + ',';
    parts.push(record);
    length += record.length;
  }
  return '[' + parts.join('').slice(0, size - 2) + ']';
}

const inbox = [];
let waiter = null;
function deliver(item) {
  if (waiter) { const w = waiter; waiter = null; w(item); } else inbox.push(item);
}
function next(step) {
  if (inbox.length) return Promise.resolve(inbox.shift());
  return new Promise((resolve) => {
    const timer = setTimeout(() => fail(step, 'nothing arrived in time'), STEP_TIMEOUT);
    waiter = (item) => { clearTimeout(timer); resolve(item); };
  });
}

const ws = new WebSocket(url, { perMessageDeflate: { ...OFFERS[offer], threshold: 0 }, maxPayload: 4 << 20 });
// ws.extensions names the extension only; the parameters are in the answer's header.
let answer = '';
ws.on('upgrade', (response) => { answer = response.headers['sec-websocket-extensions'] || ''; });
ws.on('message', (data, isBinary) => deliver({ kind: 'message', data, isBinary }));
ws.on('close', (code, reason) => deliver({ kind: 'close', code, reason: reason.toString() }));
ws.on('error', (error) => fail('connection', error.message));
ws.on('open', async () => {
  check('negotiated', ws.extensions === 'permessage-deflate' && /^permessage-deflate;/.test(answer) &&
    /server_no_context_takeover/.test(answer), `extensions ${JSON.stringify(ws.extensions)}, answered ${answer}`);
  const text = jsonLike(1 << 20);
  const binary = Buffer.alloc(1 << 20);
  for (let i = 0; i < binary.length; ++i) binary[i] = i < (1 << 19) ? i % 251 : Math.floor(Math.random() * 256);
  for (const [step, sent] of [['1 MiB text', text], ['1 MiB binary', binary], ['small', 'short one'],
    ['1 MiB text again', text], ['empty', '']]) {
    const before = ws._socket.bytesRead;
    ws.send(sent);
    const got = await next(step);
    if (got.kind !== 'message') fail(step, `the connection closed with ${got.code} ${got.reason}`);
    const same = typeof sent === 'string' ? !got.isBinary && got.data.toString('utf8') === sent
      : got.isBinary && Buffer.compare(got.data, sent) === 0;
    check(step, same, `sent ${sent.length} bytes, got ${got.data.length}`);
    if (step === '1 MiB text') {
      // The echo came compressed: far fewer bytes than the text were read from the socket.
      const read = ws._socket.bytesRead - before;
      check('compressed on the wire', read < text.length / 3, `${read} bytes read for ${text.length}`);
    }
  }
  ws.close(1000, 'done');
  const item = await next('close');
  check('close', item.kind === 'close' && item.code === 1000, `got ${item.kind} ${item.code}`);
  process.exit(0);
});
