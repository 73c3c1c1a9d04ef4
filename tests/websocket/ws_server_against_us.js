'use strict';
// The ws package as the server, against ws_peer's client: echoes at the
// sizes where the length encoding changes, fragments with pings between
// them, every breach of a server's with the close code ws receives, the
// close handshake both ways, and a raw server for the answers ws would never
// give (a wrong accept value, a refusal, silence).
//
//   node ws_server_against_us.js PATH/TO/ws_peer
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const WebSocket = require('ws');
const {
  within, peer_process, frame, parse_frames, accept_for, text_of, make_certificate, run_cases,
} = require('./peer_util');

const binary = process.argv[2];
const MiB = 1 << 20;

function next_message(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data, isBinary })));
}

// A ws server whose connections are handed to the handler registered for
// their path.
function ws_server(make_server) {
  const server = make_server();
  const handlers = new Map();
  const wss = new WebSocket.Server({
    server,
    maxPayload: 64 * MiB,
    handleProtocols: (offered) => (offered.has('echo') ? 'echo' : false),
  });
  wss.on('connection', (ws, req) => {
    const closed = new Promise((r) => ws.on('close', (code, reason) => r({
      code, reason: reason.toString(),
    })));
    ws.on('error', () => {});
    handlers.get(req.url)(ws, closed);
  });
  const listening = new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, wss, handlers, listening };
}

// Runs ws_peer's client on path; the server side is `side(ws, closed)`.
// Resolves with what the server side returned and the client's lines.
async function against(where, path, args, side) {
  const result = new Promise((resolve, reject) => {
    where.handlers.set(path, (ws, closed) => side(ws, closed).then(resolve, reject));
  });
  const client = new peer_process(binary, ['client', `${where.base}${path}`, ...args]);
  try {
    // A client that exits early (a failed connect) leaves the server side
    // waiting: it gets a moment, not the whole case's time.
    const got = await Promise.race([result, client.exited.then(() => within(3000,
      `the server side; the client exited, printing ${JSON.stringify(client.seen)}`, result))]);
    await within(15000, 'the client to exit', client.exited);
    assert.strictEqual(client.exit.code, 0, `the client exited with ${JSON.stringify(client.exit)}`);
    return { got, lines: client.seen };
  } finally {
    await client.stop();
  }
}

// A raw TCP server for one client: `talk(socket, request_head)`.
async function raw_against(path, args, talk) {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const talked = new Promise((resolve, reject) => {
    server.once('connection', (socket) => {
      socket.on('error', () => {});
      let buf = '';
      const on_data = (c) => {
        buf += c.toString('latin1');
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        socket.off('data', on_data);
        Promise.resolve(talk(socket, buf.slice(0, end))).then(resolve, reject);
      };
      socket.on('data', on_data);
    });
  });
  const client = new peer_process(binary,
    ['client', `ws://127.0.0.1:${server.address().port}${path}`, ...args]);
  try {
    await talked;
    await within(15000, 'the client to exit', client.exited);
    return client.seen;
  } finally {
    await client.stop();
    server.close();
  }
}

function key_of(head) {
  return /\r\nSec-WebSocket-Key: (\S+)/i.exec(head)[1];
}

function answer_101(head, extra = '') {
  return `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Accept: ${accept_for(key_of(head))}\r\n${extra}\r\n`;
}

function ended(socket) {
  return new Promise((r) => (socket.destroyed ? r() : socket.on('close', r)));
}

async function main() {
  const plain = ws_server(() => http.createServer());
  await plain.listening;
  plain.base = `ws://127.0.0.1:${plain.server.address().port}`;
  const sizes = [0, 125, 126, 65535, 65536, 16 * MiB];

  const cases = [
    ['echoes of every size, text and binary', async () => {
      const { lines } = await against(plain, '/sizes', [], async (ws, closed) => {
        for (const size of sizes) {
          const text = text_of(size);
          ws.send(text);
          const t = await next_message(ws);
          assert.strictEqual(t.isBinary, false);
          assert.ok(t.data.toString() === text, `text of ${size} bytes changed`);
          const bytes = crypto.randomBytes(size);
          ws.send(bytes);
          const b = await next_message(ws);
          assert.strictEqual(b.isBinary, true);
          assert.ok(b.data.equals(bytes), `binary of ${size} bytes changed`);
        }
        ws.close(1000, 'done');
        return closed;
      });
      assert.deepStrictEqual(lines, ['open ', 'close 1000 done']);
    }],
    ['fragments with pings between them come back as one message', async () => {
      await against(plain, '/fragments', [], async (ws, closed) => {
        const pongs = [];
        ws.on('pong', (p) => pongs.push(p.toString()));
        const smile = Buffer.from('\u{1F600}');
        ws.send(Buffer.concat([Buffer.from('x'), smile.subarray(0, 3)]), { binary: false, fin: false });
        ws.ping('one');
        ws.send(smile.subarray(3), { binary: false, fin: false });
        ws.ping('two');
        ws.send('y', { binary: false, fin: true });
        const got = await next_message(ws);
        assert.strictEqual(got.data.toString(), 'x\u{1F600}y');
        assert.deepStrictEqual(pongs, ['one', 'two']);
        ws.close(1000);
        return closed;
      });
    }],
    ['the client pings and hears the pong', async () => {
      const { lines } = await against(plain, '/ping', [], async (ws, closed) => {
        const pinged = new Promise((r) => ws.once('ping', (p) => r(p.toString())));
        ws.send('!ping hey');
        assert.strictEqual(await pinged, 'hey');
        await new Promise((r) => setTimeout(r, 50));  // the pong is on its way
        ws.close(1000);
        return closed;
      });
      assert.deepStrictEqual(lines, ['open ', 'pong hey', 'close 1000 ']);
    }],
    ['a subprotocol offered by the client is chosen', async () => {
      const { lines } = await against(plain, '/sub',
        ['--protocol', 'chat', '--protocol', 'echo'], async (ws, closed) => {
          assert.strictEqual(ws.protocol, 'echo');
          ws.close(1000);
          return closed;
        });
      assert.strictEqual(lines[0], 'open echo');
    }],
    ['the server closes with 4002', async () => {
      const { got, lines } = await against(plain, '/close', [], async (ws, closed) => {
        ws.close(4002, 'x');
        return closed;
      });
      assert.strictEqual(got.code, 4002);
      assert.deepStrictEqual(lines, ['open ', 'close 4002 x']);
    }],
    ['the client closes with 4003', async () => {
      const { got, lines } = await against(plain, '/client-close', [], async (ws, closed) => {
        ws.send('!close 4003 bye');
        return closed;
      });
      assert.deepStrictEqual(got, { code: 4003, reason: 'bye' });
      assert.deepStrictEqual(lines, ['open ', 'close 4003 bye']);
    }],
  ];

  const raw = (bytes) => (ws) => ws._socket.write(bytes);
  const breaches = [
    ['invalid UTF-8', (ws) => ws.send(Buffer.from([0xc0, 0xaf]), { binary: false }), [], 1007],
    ['invalid UTF-8 across fragments', (ws) => {
      ws.send(Buffer.from([0xf0, 0x9f]), { binary: false, fin: false });
      ws.send(Buffer.from([0x41]), { binary: false, fin: true });
    }, [], 1007],
    ['a masked server frame', (ws) => ws.send('x', { mask: true }), [], 1002],
    ['a reserved bit', raw(frame(0x2, 'x', { rsv: 0x10, mask: false })), [], 1002],
    ['a pong of 126 bytes', raw(frame(0xa, Buffer.alloc(126), { mask: false })), [], 1002],
    ['a close code of 1006', raw(frame(0x8, Buffer.from([0x03, 0xee]), { mask: false })), [], 1002],
    ['a message over --max-message', (ws) => {
      ws.send(Buffer.alloc(600), { fin: false });
      ws.send(Buffer.alloc(401), { fin: true });
    }, ['--max-message', '1000'], 1009],
    ['a frame over --max-frame', (ws) => ws.send(Buffer.alloc(101)), ['--max-frame', '100'], 1009],
  ].map(([name, act, args, code]) => [`${name} closes with ${code}`, async () => {
    const { got, lines } = await against(plain, `/breach-${code}-${encodeURIComponent(name)}`,
      args, async (ws, closed) => {
        act(ws);
        return closed;
      });
    assert.strictEqual(got.code, code);
    assert.match(lines[lines.length - 1], new RegExp(`^close ${code} `));
  }]);

  const refusals = [
    ['a 403', (s) => s.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n'), [],
      'close 1006 the server answered 403 Forbidden'],
    ['a wrong accept value', (s) => s.write('HTTP/1.1 101 Switching Protocols\r\n' +
      'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ' +
      's3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n'), [], 'close 1006 a wrong Sec-WebSocket-Accept'],
    ['an extension not offered', (s, head) => s.write(answer_101(head,
      'Sec-WebSocket-Extensions: permessage-deflate\r\n')), [],
    'close 1006 the server named an extension that was not offered'],
    ['a subprotocol not offered', (s, head) => s.write(answer_101(head,
      'Sec-WebSocket-Protocol: other\r\n')), ['--protocol', 'echo'],
    'close 1006 the server chose a subprotocol that was not offered'],
    ['an answer head over 16 KiB', (s) => s.write(`HTTP/1.1 101 Switching Protocols\r\n` +
      `X-Big: ${'b'.repeat(17000)}\r\n\r\n`), [], 'close 1006 the server\'s answer head is too long'],
    ['no answer', () => {}, ['--handshake-timeout', '300'], 'close 1006 no handshake within 300 ms'],
  ].map(([name, talk, args, line]) => [`handshake: ${name} fails it`, async () => {
    const lines = await raw_against('/', args, async (socket, head) => {
      talk(socket, head);
      if (name === 'no answer' || name === 'a wrong accept value') await ended(socket);
    });
    assert.deepStrictEqual(lines, [line]);
  }]);

  const raw_cases = [
    ['the request is a well-formed upgrade', async () => {
      await raw_against('/path?q=1', ['--origin', 'http://o.example', '--protocol', 'p1'],
        (socket, head) => {
          const lines = head.split('\r\n');
          assert.strictEqual(lines[0], 'GET /path?q=1 HTTP/1.1');
          assert.ok(lines.includes(`Host: 127.0.0.1:${socket.localPort}`), head);
          assert.ok(lines.includes('Upgrade: websocket'), head);
          assert.ok(lines.includes('Connection: Upgrade'), head);
          assert.ok(lines.includes('Sec-WebSocket-Version: 13'), head);
          assert.ok(lines.includes('Origin: http://o.example'), head);
          assert.ok(lines.includes('Sec-WebSocket-Protocol: p1'), head);
          assert.strictEqual(Buffer.from(key_of(head), 'base64').length, 16);
          socket.destroy();
        });
    }],
    ['frames in the same packet as the 101 are read', async () => {
      let echoed;
      const lines = await raw_against('/', [], async (socket, head) => {
        let buf = Buffer.alloc(0);
        const got = new Promise((r) => socket.on('data', (c) => {
          buf = Buffer.concat([buf, c]);
          if (buf.length >= 2 + 4 + 5) r();
        }));
        socket.write(Buffer.concat([Buffer.from(answer_101(head)), frame(0x1, 'early', { mask: false })]));
        await got;
        // The client's frames are masked: unmask the first one.
        const key = buf.subarray(2, 6);
        echoed = Buffer.from(buf.subarray(6, 11)).map((b, i) => b ^ key[i % 4]);
        assert.strictEqual(buf[1] & 0x80, 0x80, 'the client\'s frame is not masked');
        socket.destroy();
      });
      assert.strictEqual(Buffer.from(echoed).toString(), 'early');
      assert.match(lines[1], /^close 1006 /);
    }],
    ['a server that does not answer the close is cut', async () => {
      const lines = await raw_against('/', ['--close-timeout', '300'], async (socket, head) => {
        let buf = Buffer.alloc(0);
        socket.on('data', (c) => { buf = Buffer.concat([buf, c]); });
        socket.write(Buffer.concat([Buffer.from(answer_101(head)),
          frame(0x1, '!close 4004 x', { mask: false })]));
        await within(10000, 'the cut', ended(socket));
        assert.strictEqual(buf[0] & 0x0f, 0x8, 'no close frame came');
      });
      assert.deepStrictEqual(lines, ['open ', 'close 1006 the close was not answered within 300 ms']);
    }],
  ];

  let ok = await run_cases([...cases, ...breaches, ...refusals, ...raw_cases]);
  plain.wss.close();
  plain.server.close();

  const pki = make_certificate();
  const secure = ws_server(() => https.createServer({
    cert: fs.readFileSync(pki.cert), key: fs.readFileSync(pki.key),
  }));
  await secure.listening;
  const secure_port = secure.server.address().port;
  secure.base = `wss://localhost:${secure_port}`;
  ok = await run_cases([
    ['an echo over TLS', async () => {
      const { lines } = await against(secure, '/tls', ['--ca', pki.cert], async (ws, closed) => {
        const text = text_of(70000);
        ws.send(text);
        assert.strictEqual((await next_message(ws)).data.toString(), text);
        ws.close(1000);
        return closed;
      });
      assert.deepStrictEqual(lines, ['open ', 'close 1000 ']);
    }],
    ['a server certificate that is not trusted closes with 1015', async () => {
      const client = new peer_process(binary, ['client', `${secure.base}/untrusted`]);
      await within(15000, 'the client to exit', client.exited);
      assert.strictEqual(client.seen.length, 1, JSON.stringify(client.seen));
      assert.match(client.seen[0], /^close 1015 .*certificate/);
    }],
  ]) && ok;
  secure.wss.close();
  secure.server.close();
  fs.rmSync(pki.dir, { recursive: true, force: true });
  process.exit(ok ? 0 : 1);
}

main().catch((e) => {
  console.log(`FAILED: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
