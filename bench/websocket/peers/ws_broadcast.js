// npm `ws` broadcast server, the fan-out benchmark's peer: a WebSocketServer with its stock settings
// that sends every message it gets to every open client, the sender included, with the broadcast loop
// of ws's own documentation.
'use strict';
const WebSocket = require('ws');
const { WebSocketServer } = WebSocket;

const port = Number(process.argv[2]);
if (!port) {
  console.error('usage: node ws_broadcast.js PORT');
  process.exit(2);
}
const wss = new WebSocketServer({ host: '127.0.0.1', port });
wss.on('connection', (ws) => {
  ws.on('error', console.error);
  ws.on('message', (data, isBinary) => {
    wss.clients.forEach((client) => {
      if (client.readyState === WebSocket.OPEN) {
        client.send(data, { binary: isBinary });
      }
    });
  });
});
