// The start page's behaviour: an echo box and a live counter over WebSockets, and the rewrite filter and the
// viewer fetched from the same server.
'use strict';

const wsBase = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}`;

function setStatus(element, text, open) {
  element.textContent = text;
  element.className = 'status ' + (open ? 'open' : 'closed');
}

function closedText(event) {
  return `closed (code ${event.code}${event.reason ? ', ' + event.reason : ''})`;
}

// Echo: every message sent comes back from mod_brisel.
// same shape as conf/demo/start.htdocs/demo.js (the chat panel): each panel's block stands alone over its own
// elements, so a reader can take one panel's code as it is.
(function echo() {
  const status = document.getElementById('echo-status');
  const log = document.getElementById('echo-log');
  const input = document.getElementById('echo-input');
  let socket = null;
  const add = (kind, text) => {
    const item = document.createElement('li');
    item.className = kind;
    item.textContent = text;
    log.appendChild(item);
    log.scrollTop = log.scrollHeight;
  };
  const connect = () => {
    socket = new WebSocket(`${wsBase}/echo`);
    socket.onopen = () => setStatus(status, 'connected', true);
    socket.onmessage = (event) => add('received', event.data);
    socket.onclose = (event) => setStatus(status, closedText(event) + ' — sending reconnects', false);
  };
  document.getElementById('echo-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value;
    if (socket.readyState === WebSocket.CLOSED) connect();
    const send = () => { socket.send(text); add('sent', text); };
    if (socket.readyState === WebSocket.OPEN) send(); else socket.addEventListener('open', send, { once: true });
    input.value = '';
  });
  connect();
})();

// Counter: mod_pellix sends the next number every 50 ms; "reset\n" starts it again from 0.
(function counter() {
  const status = document.getElementById('counter-status');
  const value = document.getElementById('counter-value');
  const toggle = document.getElementById('counter-toggle');
  let socket = null;
  const connect = () => {
    socket = new WebSocket(`${wsBase}/counter`, 'dumb-increment-protocol');
    socket.onopen = () => { setStatus(status, `connected, sub-protocol ${socket.protocol}`, true); toggle.textContent = 'Disconnect'; };
    socket.onmessage = (event) => { value.textContent = event.data; };
    socket.onclose = (event) => { setStatus(status, closedText(event), false); toggle.textContent = 'Connect'; };
  };
  document.getElementById('counter-reset').addEventListener('click', () => {
    if (socket.readyState === WebSocket.OPEN) socket.send('reset\n');
  });
  toggle.addEventListener('click', () => {
    if (socket.readyState === WebSocket.OPEN) socket.close(1000, 'bye'); else connect();
  });
  connect();
})();

// Chat: every tab subscribes to one channel of mod_channels and publishes to it; the server sends each
// message to every subscriber, the sender included.
(function chat() {
  const CHANNEL = 'demo-chat';
  const status = document.getElementById('chat-status');
  const log = document.getElementById('chat-log');
  const input = document.getElementById('chat-input');
  const name = document.getElementById('chat-name');
  name.value = 'tab-' + Math.random().toString(36).slice(2, 6);
  let socket = null;
  const add = (kind, text) => {
    const item = document.createElement('li');
    item.className = kind;
    item.textContent = text;
    log.appendChild(item);
    log.scrollTop = log.scrollHeight;
  };
  const connect = () => {
    socket = new WebSocket(`${wsBase}/chat`);
    socket.onopen = () => { setStatus(status, 'joining…', true); socket.send(`subscribe ${CHANNEL}`); };
    socket.onmessage = (event) => {
      const line = String(event.data);
      if (line === `subscribed ${CHANNEL}`) {
        setStatus(status, `connected to channel ${CHANNEL}`, true);
      } else if (line.startsWith(`message ${CHANNEL} `)) {
        add('received', line.slice(`message ${CHANNEL} `.length));
      } else if (line.startsWith('error ')) {
        add('error', line);
      }
    };
    socket.onclose = (event) => setStatus(status, closedText(event) + ' — sending reconnects', false);
  };
  document.getElementById('chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = `${name.value.trim() || 'anonymous'}: ${input.value}`;
    if (socket.readyState === WebSocket.CLOSED) connect();
    const send = () => socket.send(`publish ${CHANNEL} ${text}`);
    if (socket.readyState === WebSocket.OPEN) send(); else socket.addEventListener('open', send, { once: true });
    input.value = '';
  });
  connect();
})();

// Rewrite filter: the same file on disk and as served through mod_varnel.
(async function rewrite() {
  for (const [id, url] of [['rewrite-original', '/rewrite/notes.txt?original'], ['rewrite-served', '/rewrite/notes.txt']]) {
    const element = document.getElementById(id);
    try {
      const response = await fetch(url, { cache: 'no-store' });
      element.textContent = await response.text();
    } catch (error) {
      element.textContent = String(error);
    }
  }
})();

// Viewer: follow requests.log (stream=on keeps the response open and sends what is appended).
(function follow() {
  const button = document.getElementById('follow-toggle');
  const output = document.getElementById('follow');
  let controller = null;
  button.addEventListener('click', async () => {
    if (controller) { controller.abort(); return; }
    controller = new AbortController();
    button.textContent = 'Stop following';
    output.textContent = '';
    try {
      const response = await fetch('/logs/requests.log?tail=10&stream=on', { signal: controller.signal, cache: 'no-store' });
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        output.textContent += value;
        output.scrollTop = output.scrollHeight;
      }
    } catch (error) {
      if (error.name !== 'AbortError') output.textContent += `\n${error}`;
    }
    controller = null;
    button.textContent = 'Follow requests.log';
  });
})();
