// npm `ws` echo server with permessage-deflate, the compression benchmark's peer: its defaults for the
// extension (context takeover both ways, 1 KiB threshold), each message sent back as it came.
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
if (!port) {
  console.error('usage: node ws_deflate_echo.js PORT');
  process.exit(2);
}
const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: true });
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
