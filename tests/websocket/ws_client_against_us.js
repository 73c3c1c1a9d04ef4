'use strict';
// The ws package as the client, against ws_peer's server: echoes at the
// sizes where the length encoding changes, fragments with pings between
// them, every breach with the close code ws reports, the close handshake
// both ways, the opening handshake's answers, and the deadlines.
//
//   node ws_client_against_us.js PATH/TO/ws_peer
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const WebSocket = require('ws');
const {
  within, peer_process, frame, close_frame, parse_frames, accept_for, text_of, make_certificate,
  run_cases,
} = require('./peer_util');

const binary = process.argv[2];
const MiB = 1 << 20;

function open(url, options = {}, protocols = undefined) {
  const ws = new WebSocket(url, protocols, { maxPayload: 64 * MiB, ...options });
  const closed = new Promise((resolve) => {
    ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
  });
  ws.on('error', () => {});  // a breach answered by a close is what some cases want
  const opened = new Promise((resolve, reject) => {
    ws.once('open', () => resolve());
    ws.once('unexpected-response', (req, res) => reject(new Error(`answered ${res.statusCode}`)));
    ws.once('error', reject);
  });
  return { ws, opened, closed };
}

function next_message(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data, isBinary })));
}

// Sends raw request text, returns everything the server wrote until it
// ended the connection.
function raw_exchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
  });
}

// A raw client past the opening handshake: resolves with the socket and a
// reader of what follows the 101.
function raw_upgrade(port, key = crypto.randomBytes(16).toString('base64'), extra = '') {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(
      `GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n${extra}\r\n`));
    let buf = Buffer.alloc(0);
    const state = { socket, after: Buffer.alloc(0), ended: false };
    socket.on('error', () => {});
    socket.on('close', () => { state.ended = true; });
    socket.on('data', (c) => {
      buf = Buffer.concat([buf, c]);
      if (state.head === undefined) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        state.head = buf.subarray(0, end).toString('latin1');
        state.after = buf.subarray(end + 4);
        if (!state.head.startsWith('HTTP/1.1 101')) reject(new Error(state.head));
        resolve(state);
      } else {
        state.after = Buffer.concat([state.after, c]);
      }
    });
  });
}

function socket_closed(state) {
  return new Promise((resolve) => {
    if (state.ended) resolve();
    else state.socket.on('close', resolve);
  });
}

async function main() {
  const server = new peer_process(binary, ['server']);
  const port = Number((await server.line(/^port \d+$/, 'its port')).split(' ')[1]);
  const url = `ws://127.0.0.1:${port}/`;

  const sizes = [0, 125, 126, 65535, 65536, 16 * MiB];
  const echo_cases = [];
  for (const size of sizes) {
    echo_cases.push([`text echo of ${size} bytes`, async () => {
      const { ws, opened } = open(url);
      await opened;
      const text = text_of(size);
      assert.strictEqual(Buffer.byteLength(text), size);
      ws.send(text);
      const { data, isBinary } = await next_message(ws);
      assert.strictEqual(isBinary, false);
      assert.ok(data.toString() === text, 'the text came back changed');
      ws.close(1000);
    }]);
    echo_cases.push([`binary echo of ${size} bytes`, async () => {
      const { ws, opened } = open(url);
      await opened;
      const bytes = crypto.randomBytes(size);
      ws.send(bytes);
      const { data, isBinary } = await next_message(ws);
      assert.strictEqual(isBinary, true);
      assert.ok(bytes.equals(data), 'the bytes came back changed');
      ws.close(1000);
    }]);
  }

  const flow_cases = [
    ['fragments with pings between them come back as one message', async () => {
      const { ws, opened } = open(url);
      await opened;
      const pongs = [];
      ws.on('pong', (p) => pongs.push(p.toString()));
      const euro = Buffer.from('\u20ac');
      // The euro sign's three bytes are cut across the fragments.
      ws.send(Buffer.concat([Buffer.from('a'), euro.subarray(0, 1)]), { binary: false, fin: false });
      ws.ping('p1');
      ws.send(euro.subarray(1, 2), { binary: false, fin: false });
      ws.ping('p2');
      ws.send(Buffer.concat([euro.subarray(2), Buffer.from('z')]), { binary: false, fin: true });
      const { data, isBinary } = await next_message(ws);
      assert.strictEqual(isBinary, false);
      assert.strictEqual(data.toString(), 'a\u20acz');
      await within(5000, 'both pongs', new Promise((r) => {
        const check = () => (pongs.length === 2 ? r() : setTimeout(check, 10));
        check();
      }));
      assert.deepStrictEqual(pongs, ['p1', 'p2']);
      ws.close(1000);
    }],
    ['a binary message in 100 fragments', async () => {
      const { ws, opened } = open(url);
      await opened;
      const parts = [];
      for (let i = 0; i < 100; i++) parts.push(crypto.randomBytes(i * 37));
      parts.forEach((p, i) => ws.send(p, { fin: i === parts.length - 1 }));
      const { data, isBinary } = await next_message(ws);
      assert.strictEqual(isBinary, true);
      assert.ok(Buffer.concat(parts).equals(data));
      ws.close(1000);
    }],
    ['the server pings and hears the pong', async () => {
      const { ws, opened } = open(url);
      await opened;
      const pinged = new Promise((r) => ws.once('ping', (p) => r(p.toString())));
      const from = server.seen.length;
      ws.send('!ping hello');
      assert.strictEqual(await pinged, 'hello');
      await server.line(/^pong hello$/, 'the pong', from);
      ws.close(1000);
    }],
    ['permessage-deflate offered by ws is declined', async () => {
      const { ws, opened } = open(url, { perMessageDeflate: true });
      await opened;
      assert.strictEqual(ws.extensions, '');
      ws.close(1000);
    }],
    ['a subprotocol is chosen among those offered', async () => {
      const from = server.seen.length;
      const { ws, opened } = open(`ws://127.0.0.1:${port}/sub?x=1`, {}, ['chat', 'echo']);
      await opened;
      assert.strictEqual(ws.protocol, 'echo');
      await server.line(/^open \/sub\?x=1 echo$/, 'the open line', from);
      ws.close(1000);
    }],
  ];

  const close_cases = [
    ['ws closes with 4000 and a reason', (ws) => ws.close(4000, 'bye'), 4000, 'close 4000 bye'],
    ['ws closes with 1000', (ws) => ws.close(1000), 1000, 'close 1000 '],
    ['ws closes without a code', (ws) => ws.close(), 1005, 'close 1005 '],
    ['the server closes with 4001', (ws) => ws.send('!close 4001 done'), 4001, 'close 4001 done'],
  ].map(([name, act, code, line]) => [name, async () => {
    const from = server.seen.length;
    const { ws, opened, closed } = open(url);
    await opened;
    act(ws);
    const got = await closed;
    assert.strictEqual(got.code, code);
    if (name.includes('server closes')) assert.strictEqual(got.reason, 'done');
    await server.line(new RegExp(`^${line}$`), line, from);
  }]);

  const raw = (bytes) => (ws) => ws._socket.write(bytes);
  const breaches = [
    ['invalid UTF-8', (ws) => ws.send(Buffer.from([0x61, 0xff]), { binary: false }), 1007],
    ['text ending inside a UTF-8 sequence', (ws) => ws.send(Buffer.from([0xe2, 0x82]),
      { binary: false }), 1007],
    ['invalid UTF-8 across fragments', (ws) => {
      ws.send(Buffer.from([0xe2, 0x82]), { binary: false, fin: false });
      ws.send(Buffer.from([0x28]), { binary: false, fin: true });
    }, 1007],
    ['a surrogate in UTF-8', (ws) => ws.send(Buffer.from([0xed, 0xa0, 0x80]),
      { binary: false }), 1007],
    ['an unmasked client frame', (ws) => ws.send('x', { mask: false }), 1002],
    ['a reserved bit', raw(frame(0x1, 'x', { rsv: 0x40 })), 1002],
    ['reserved opcode 3', raw(frame(0x3, 'x')), 1002],
    ['reserved control opcode 0xB', raw(frame(0xb, 'x')), 1002],
    ['a ping of 126 bytes', raw(frame(0x9, Buffer.alloc(126))), 1002],
    ['a fragmented ping', raw(frame(0x9, 'x', { fin: false })), 1002],
    ['a continuation without a message', raw(frame(0x0, 'x')), 1002],
    ['a new message inside a fragmented one', raw(Buffer.concat([
      frame(0x1, 'a', { fin: false }), frame(0x1, 'b')])), 1002],
    ['a close frame of one byte', raw(frame(0x8, Buffer.from([3]))), 1002],
    ['close code 1005', raw(close_frame(1005)), 1002],
    ['close code 999', raw(close_frame(999)), 1002],
    ['close code 1004', raw(close_frame(1004)), 1002],
    ['close code 2999', raw(close_frame(2999)), 1002],
    ['close code 5000', raw(close_frame(5000)), 1002],
    ['a close reason that is not UTF-8', raw(frame(0x8, Buffer.from([0x03, 0xe8, 0xff]))), 1007],
    ['a length with its top bit set', raw(frame(0x2, '', { length: 2 ** 63 + 2 ** 62 })), 1002],
    ['a message of 16 MiB + 1', (ws) => ws.send(Buffer.alloc(16 * MiB + 1)), 1009],
    ['fragments adding up to 16 MiB + 1', (ws) => {
      ws.send(Buffer.alloc(8 * MiB), { fin: false });
      ws.send(Buffer.alloc(8 * MiB + 1), { fin: true });
    }, 1009],
  ].map(([name, act, code]) => [`${name} closes with ${code}`, async () => {
    const { ws, opened, closed } = open(url);
    await opened;
    act(ws);
    assert.strictEqual((await closed).code, code);
  }]);

  const head = (lines) => `${lines.join('\r\n')}\r\n\r\n`;
  const key = 'dGhlIHNhbXBsZSBub25jZQ==';
  const upgrade = (extra = [], first = 'GET / HTTP/1.1', version = '13') => head([first,
    'Host: 127.0.0.1', 'Upgrade: websocket', 'Connection: keep-alive, Upgrade',
    `Sec-WebSocket-Key: ${key}`, `Sec-WebSocket-Version: ${version}`, ...extra]);
  const handshakes = [
    ['a version other than 13', upgrade([], 'GET / HTTP/1.1', '8'), 426,
      /\r\nSec-WebSocket-Version: 13\r\n/],
    ['a POST', upgrade([], 'POST / HTTP/1.1'), 400],
    ['HTTP/1.0', upgrade([], 'GET / HTTP/1.0'), 400],
    ['no key', head(['GET / HTTP/1.1', 'Host: h', 'Upgrade: websocket', 'Connection: Upgrade',
      'Sec-WebSocket-Version: 13']), 400],
    ['a key of 15 bytes', head(['GET / HTTP/1.1', 'Host: h', 'Upgrade: websocket',
      'Connection: Upgrade', 'Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA', 'Sec-WebSocket-Version: 13']),
    400],
    ['no Connection upgrade', head(['GET / HTTP/1.1', 'Host: h', 'Upgrade: websocket',
      `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13']), 400],
    ['no Host', head(['GET / HTTP/1.1', 'Upgrade: websocket', 'Connection: Upgrade',
      `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13']), 400],
    ['a plain GET', head(['GET /other HTTP/1.1', 'Host: h']), 400],
    ['a field without a colon', upgrade(['Bogus']), 400],
    ['a folded field', upgrade(['X-A: 1', ' folded']), 400],
    ['a refused origin', upgrade(['Origin: http://refused.example']), 403],
    ['a head over 16 KiB', upgrade([`X-Big: ${'b'.repeat(17000)}`]), 431],
    ['the page', head(['GET /page HTTP/1.1', 'Host: h']), 200, /\r\n\r\n<p>page<\/p>\n$/],
  ].map(([name, request, status, pattern]) => [`handshake: ${name} is answered ${status}`,
    async () => {
      const answer = await within(10000, 'the answer', raw_exchange(port, request));
      assert.ok(answer.startsWith(`HTTP/1.1 ${status} `), answer.slice(0, 200));
      if (pattern) assert.ok(pattern.test(answer), answer.slice(0, 300));
    }]);
  handshakes.push(['handshake: an upgrade offering deflate is answered 101 without it', async () => {
    const s = await raw_upgrade(port, key,
      'Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n');
    s.socket.destroy();
    const fields = `${s.head}\r\n`;
    // The accept value for this key is the example the protocol's authors published.
    assert.ok(fields.includes('\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n'), fields);
    assert.strictEqual(accept_for(key), 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=');
    assert.ok(/\r\nUpgrade: websocket\r\n/i.test(fields), fields);
    assert.ok(!/Sec-WebSocket-Extensions/i.test(fields), fields);
  }]);

  const tail_cases = [
    ['nothing after the peer\'s close frame is read as a frame', async () => {
      const s = await raw_upgrade(port);
      s.socket.write(Buffer.concat([close_frame(1000), frame(0x1, 'after the close')]));
      await within(10000, 'the server to end', socket_closed(s));
      const { frames } = parse_frames(s.after);
      assert.deepStrictEqual(frames.map((f) => f.opcode), [0x8]);
      assert.strictEqual(frames[0].payload.readUInt16BE(0), 1000);
    }],
  ];

  let ok = await run_cases([...echo_cases, ...flow_cases, ...close_cases, ...breaches,
    ...handshakes, ...tail_cases]);
  await server.stop();

  // Deadlines, on a server with short ones.
  const quick = new peer_process(binary, ['server', '--handshake-timeout', '300',
    '--close-timeout', '300']);
  const quick_port = Number((await quick.line(/^port \d+$/, 'its port')).split(' ')[1]);
  ok = await run_cases([
    ['a client that sends no handshake is cut', async () => {
      const from = quick.seen.length;
      const socket = net.connect(quick_port, '127.0.0.1');
      socket.on('error', () => {});
      await within(10000, 'the cut', new Promise((r) => socket.on('close', r)));
      await quick.line(/^close 1006 no handshake within 300 ms$/, 'the close line', from);
    }],
    ['a client that does not answer the close is cut', async () => {
      const from = quick.seen.length;
      const s = await raw_upgrade(quick_port);
      s.socket.write(frame(0x1, '!close 4002 x'));
      await within(10000, 'the cut', socket_closed(s));
      const { frames } = parse_frames(s.after);
      assert.deepStrictEqual(frames.map((f) => f.opcode), [0x8]);
      assert.strictEqual(frames[0].payload.readUInt16BE(0), 4002);
      await quick.line(/^close 1006 the close was not answered within 300 ms$/, 'the line', from);
    }],
  ]) && ok;
  await quick.stop();

  // Over TLS.
  const pki = make_certificate();
  const secure = new peer_process(binary, ['server', '--tls', pki.cert, pki.key]);
  const secure_port = Number((await secure.line(/^port \d+$/, 'its port')).split(' ')[1]);
  ok = await run_cases([
    ['an echo over TLS', async () => {
      const { ws, opened } = open(`wss://localhost:${secure_port}/`,
        { ca: fs.readFileSync(pki.cert) });
      await opened;
      const text = text_of(70000);
      ws.send(text);
      assert.strictEqual((await next_message(ws)).data.toString(), text);
      ws.close(1000);
    }],
  ]) && ok;
  await secure.stop();
  fs.rmSync(pki.dir, { recursive: true, force: true });
  process.exit(ok ? 0 : 1);
}

main().catch((e) => {
  console.log(`FAILED: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
