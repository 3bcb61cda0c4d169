// npm `ws` echo server, the benchmark's peer: a WebSocketServer with its stock settings that sends
// every message back as it came (text as text, binary as binary).
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
if (!port) {
  console.error('usage: node ws_echo.js PORT');
  process.exit(2);
}
const server = new WebSocketServer({ host: '127.0.0.1', port });
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
