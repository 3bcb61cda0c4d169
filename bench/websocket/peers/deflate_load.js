// Load client of the compression benchmark, npm ws with permessage-deflate (the same client for every
// server, so its own compression cost is the same for all).
//   node deflate_load.js rate URL SECONDS CONNECTIONS SIZE
//     each connection sends a JSON-like text of SIZE bytes and waits for its echo, again and again;
//     prints "rate=<round trips/s> wire=<bytes on the wire per round trip, both ways> extensions=<answer>"
//   node deflate_load.js idle URL CONNECTIONS
//     opens the connections, echoes one 1 KiB message on each, prints "ready", then holds them until stdin ends
'use strict';
const WebSocket = require('ws');

function jsonLike(size) {
  let seed = 11;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel'];
  let text = '[';
  while (text.length < size) {
    text += JSON.stringify({ id: Math.floor(random() * 1e6), name: words[Math.floor(random() * 8)] +
      Math.floor(random() * 100), price: Math.round(random() * 100000) / 100,
    tags: [words[Math.floor(random() * 8)], words[Math.floor(random() * 8)]], active: random() < 0.5 }) + ',';
  }
  return text.slice(0, size - 1) + ']';
}

function connect(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: { clientMaxWindowBits: true }, maxPayload: 64 << 20 });
    let answer = '';
    ws.on('upgrade', (response) => { answer = response.headers['sec-websocket-extensions'] || ''; });
    ws.once('open', () => { ws.answer = answer; resolve(ws); });
    ws.once('error', reject);
  });
}

function echo(ws, message) {
  return new Promise((resolve, reject) => {
    ws.once('message', (data) => (data.length === Buffer.byteLength(message) ? resolve() : reject(new Error('short echo'))));
    ws.send(message);
  });
}

async function rate(url, seconds, connections, size) {
  const message = jsonLike(size);
  const sockets = await Promise.all(Array.from({ length: connections }, () => connect(url)));
  for (const ws of sockets) await echo(ws, message);  // warm-up
  const wire = () => sockets.reduce((sum, ws) => sum + ws._socket.bytesRead + ws._socket.bytesWritten, 0);
  const start = process.hrtime.bigint();
  const wireBefore = wire();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let trips = 0;
  await Promise.all(sockets.map(async (ws) => {
    while (process.hrtime.bigint() < end) {
      await echo(ws, message);
      ++trips;
    }
  }));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`rate=${Math.round(trips / elapsed)} wire=${Math.round((wire() - wireBefore) / trips)} ` +
              `extensions=${sockets[0].answer.replace(/ /g, '')}`);
  sockets.forEach((ws) => ws.terminate());
}

async function idle(url, connections) {
  const message = jsonLike(1024);
  const sockets = [];
  for (let i = 0; i < connections; i += 50) {
    const batch = await Promise.all(Array.from({ length: Math.min(50, connections - i) }, () => connect(url)));
    await Promise.all(batch.map((ws) => echo(ws, message)));
    sockets.push(...batch);
  }
  console.log(`ready ${sockets.length} extensions=${sockets[0].answer.replace(/ /g, '')}`);
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
}

const [mode, url, ...rest] = process.argv.slice(2);
(mode === 'rate' ? rate(url, Number(rest[0]), Number(rest[1]), Number(rest[2])) : idle(url, Number(rest[0])))
  .catch((error) => { console.error(`deflate_load: ${error.message}`); process.exit(1); });
