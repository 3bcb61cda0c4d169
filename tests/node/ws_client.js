// Drives an echo or counter endpoint with npm's ws client; exit status 0 when every step held.
// Usage: node ws_client.js echo|counter URL [CA_FILE]
// Prints one line per step ("ok <step>" or "FAIL <step>: why"); a wss:// URL is checked against CA_FILE.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const STEP_TIMEOUT = 10000; // ms: a step that takes longer has hung

const [mode, url, caFile] = process.argv.slice(2);
if (!['echo', 'counter'].includes(mode) || !url) {
  console.error('usage: node ws_client.js echo|counter URL [CA_FILE]');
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

// Messages and the close, queued so that each step can wait for the next one with a deadline.
const inbox = [];
let waiter = null;
function deliver(item) {
  if (waiter) {
    const w = waiter;
    waiter = null;
    w(item);
  } else {
    inbox.push(item);
  }
}
function next(step) {
  if (inbox.length) return Promise.resolve(inbox.shift());
  return new Promise((resolve) => {
    const timer = setTimeout(() => fail(step, 'nothing arrived in time'), STEP_TIMEOUT);
    waiter = (item) => {
      clearTimeout(timer);
      resolve(item);
    };
  });
}
async function message(step) {
  const item = await next(step);
  if (item.kind !== 'message') fail(step, `the connection closed with ${item.code} ${item.reason}`);
  return item;
}

async function closeCleanly(ws) {
  ws.close(1000, 'done');
  // Messages the server sent before it saw our Close (a counter's numbers) may still come first.
  let item = await next('close');
  while (item.kind === 'message') item = await next('close');
  check('close', item.kind === 'close' && item.code === 1000, `got ${item.kind} ${item.code}`);
}

async function echo(ws) {
  check('no sub-protocol', ws.protocol === '', `answered with ${ws.protocol}`);
  let large = '';
  for (let i = 0; i < 70000; ++i) large += String.fromCharCode(97 + (i % 26));
  const binary = Buffer.alloc(10242);
  for (let i = 0; i < binary.length; ++i) binary[i] = i % 256;
  const steps = [
    ['text', 'hello, websocket'],
    ['utf-8', 'gr\u00fc\u00dfe, \u4e16\u754c \u{1F600} \u20ac'],
    ['empty', ''],
    ['70000 bytes', large],
    ['binary', binary],
    ['binary after text', 'back to text'],
  ];
  for (const [step, sent] of steps) {
    ws.send(sent);
    const got = await message(step);
    const same = typeof sent === 'string'
      ? !got.isBinary && got.data.toString('utf8') === sent
      : got.isBinary && Buffer.compare(got.data, sent) === 0;
    check(step, same, `sent ${typeof sent === 'string' ? 'text' : 'binary'} of ${sent.length}, ` +
          `got ${got.isBinary ? 'binary' : 'text'} of ${got.data.length}`);
  }
  // A message sent in three frames comes back as one message.
  ws.send('frag', { fin: false });
  ws.send('mented \u00e9', { fin: false });
  ws.send(' text', { fin: true });
  const joined = await message('fragmented');
  check('fragmented', !joined.isBinary && joined.data.toString('utf8') === 'fragmented \u00e9 text',
        `got ${joined.data.toString('utf8')}`);
  const pong = new Promise((resolve) => ws.once('pong', resolve));
  ws.ping('are you there');
  const timer = setTimeout(() => fail('ping', 'no pong in time'), STEP_TIMEOUT);
  const payload = await pong;
  clearTimeout(timer);
  check('ping', payload.toString() === 'are you there', `pong carried ${payload.toString()}`);
  await closeCleanly(ws);
}

async function counter(ws) {
  check('sub-protocol', ws.protocol === 'dumb-increment-protocol', `answered with ${ws.protocol}`);
  const text = async (step) => {
    const got = await message(step);
    if (got.isBinary) fail(step, 'a binary message');
    return got.data.toString('utf8');
  };
  const numbers = [await text('counts from 0'), await text('counts from 0'), await text('counts from 0')];
  check('counts from 0', numbers.join() === '0,1,2', `got ${numbers}`);
  ws.send('reset\n');
  // Numbers sent before the server saw the reset may still be on their way: the count goes on until a 0
  // comes (which only a reset makes, the count being past 2), and then 1.
  const after = [await text('reset')];
  while (after[after.length - 1] !== '0' && after.length < 200) after.push(await text('reset'));
  after.push(await text('reset'));
  check('reset', after.slice(-2).join() === '0,1', `after reset got ${after}`);
  await closeCleanly(ws);
}

const options = { handshakeTimeout: STEP_TIMEOUT };
if (url.startsWith('wss://')) options.ca = fs.readFileSync(caFile);
const protocols = mode === 'counter' ? ['dumb-increment-protocol'] : [];
const ws = new WebSocket(url, protocols, options);
ws.on('message', (data, isBinary) => deliver({ kind: 'message', data, isBinary }));
ws.on('close', (code, reason) => deliver({ kind: 'close', code, reason: reason.toString() }));
ws.on('error', (error) => fail('connection', error.message));
ws.on('unexpected-response', (request, response) => fail('open', `status ${response.statusCode}`));
ws.on('open', () => {
  check('open', !ws.extensions, `the server agreed to the extensions ${ws.extensions}`);
  (mode === 'echo' ? echo(ws) : counter(ws)).then(() => process.exit(0), (error) => fail('run', error.message));
});
