'use strict';
// What both peer tests share: running ws_peer and reading its event lines,
// building and parsing raw frames, and waiting with a deadline.
const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

// Rejects after ms, so that no step of a test can hang it.
function within(ms, what, promise) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// ws_peer as a child process; lines() holds what it printed so far.
class peer_process {
  constructor(binary, args) {
    this.proc = spawn(binary, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    this.seen = [];
    this.waiters = [];
    let partial = '';
    this.proc.stdout.on('data', (chunk) => {
      partial += chunk.toString();
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        this.seen.push(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
      }
      this.wake();
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      this.exit = { code, signal };
      this.wake();
      resolve(this.exit);
    }));
  }

  wake() {
    this.waiters = this.waiters.filter((w) => !w());
  }

  // The first line after the first `from` lines that matches re.
  line(re, what, from = 0, ms = 10000) {
    return within(ms, `ws_peer to print ${what}; it printed ${JSON.stringify(this.seen)}`,
      new Promise((resolve, reject) => {
        const check = () => {
          const found = this.seen.slice(from).find((l) => re.test(l));
          if (found !== undefined) {
            resolve(found);
            return true;
          }
          if (this.exit) {
            reject(new Error(`ws_peer exited (${JSON.stringify(this.exit)}) before ${what}`));
            return true;
          }
          return false;
        };
        if (!check()) this.waiters.push(check);
      }));
  }

  stop() {
    if (!this.exit) this.proc.kill('SIGTERM');
    return within(10000, 'ws_peer to exit', this.exited);
  }
}

// One frame as a peer would write it; mask: a client's frame.
function frame(opcode, payload, { fin = true, rsv = 0, mask = true, length } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const n = length === undefined ? data.length : length;
  let head;
  if (n < 126) {
    head = Buffer.from([0, n]);
  } else if (n <= 0xffff) {
    head = Buffer.alloc(4);
    head.writeUInt16BE(n, 2);
    head[1] = 126;
  } else {
    head = Buffer.alloc(10);
    head.writeBigUInt64BE(BigInt(n), 2);
    head[1] = 127;
  }
  head[0] = (fin ? 0x80 : 0) | rsv | opcode;
  if (!mask) return Buffer.concat([head, data]);
  head[1] |= 0x80;
  const key = crypto.randomBytes(4);
  const masked = Buffer.from(data);
  for (let i = 0; i < masked.length; i++) masked[i] ^= key[i % 4];
  return Buffer.concat([head, key, masked]);
}

function close_frame(code, reason = '', opts = {}) {
  const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
  payload.writeUInt16BE(code, 0);
  payload.write(reason, 2);
  return frame(0x8, payload, opts);
}

// The unmasked frames in buf: [{fin, opcode, payload}], and the bytes left.
function parse_frames(buf) {
  const frames = [];
  let at = 0;
  for (;;) {
    if (buf.length - at < 2) break;
    let n = buf[at + 1] & 0x7f;
    let head = 2;
    if (n === 126) {
      if (buf.length - at < 4) break;
      n = buf.readUInt16BE(at + 2);
      head = 4;
    } else if (n === 127) {
      if (buf.length - at < 10) break;
      n = Number(buf.readBigUInt64BE(at + 2));
      head = 10;
    }
    if (buf[at + 1] & 0x80) throw new Error('a masked frame from the server');
    if (buf.length - at < head + n) break;
    frames.push({
      fin: (buf[at] & 0x80) !== 0,
      opcode: buf[at] & 0x0f,
      payload: buf.subarray(at + head, at + head + n),
    });
    at += head + n;
  }
  return { frames, rest: buf.subarray(at) };
}

function accept_for(key) {
  return crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
}

// A text of exactly n UTF-8 bytes that holds 2-, 3- and 4-byte sequences
// wherever it is long enough to.
function text_of(n) {
  const unit = 'a\u00e9\u20ac\u{1F600}';  // 1 + 2 + 3 + 4 bytes
  const whole = Math.floor(n / 10);
  return unit.repeat(whole) + 'a'.repeat(n - whole * 10);
}

// A self-signed certificate for localhost and 127.0.0.1, made with openssl.
function make_certificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ws-peer-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', key, '-out', cert],
  { stdio: 'ignore' });
  return { dir, cert, key };
}

// Runs the cases in order, each at most ms; prints one line per case and a
// summary, and exits non-zero when any failed.
async function run_cases(cases, ms = 60000) {
  let passed = 0;
  let failed = 0;
  for (const [name, fn] of cases) {
    try {
      await within(ms, name, fn());
      passed++;
      console.log(`ok ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAILED ${name}: ${e && e.stack ? e.stack : e}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

module.exports = {
  within, peer_process, frame, close_frame, parse_frames, accept_for, text_of, make_certificate,
  run_cases,
};
