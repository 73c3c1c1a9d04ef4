'use strict';
// The chat page in a real browser: headless Chromium (Debian's chromium on
// PATH) driven through puppeteer-core. Two pages and one nc member chat
// with each other, each seeing the others' lines and joins; markup a member
// types shows as text and runs nothing; bytes that are not UTF-8 do not
// break a page's connection; the pages come back by themselves after the
// server restarts and can chat again. A screenshot of a page is kept in the
// build tree, and its path printed.
//
//   node chat_browser.js PATH/TO/chat SCREENSHOT.png
//
// Exits 77 (skipped) without chromium or nc on PATH.
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const [chatBinary, screenshotPath] = process.argv.slice(2);
const SKIP = 77;
const STEP_MS = 15000; // one step: a join, a line reaching a page, a reconnect
const WHOLE_MS = 120000;

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// Rejects after ms, so that no step can hang the test; what (a string, or
// a function that says it once the time is up) names the step.
function within(ms, what, promise) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => {
      reject(new Error(`timed out after ${ms} ms: ${typeof what === 'function' ? what() : what}`));
    }, ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

const children = new Set();
function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// A TCP port free now below the ephemeral range, so that nothing else is
// handed it between the server's stop and its restart on the same port.
async function freePort() {
  const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  for (let i = 0; i < 200; i += 1) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    const free = await new Promise((resolve) => {
      const probe = net.createServer();
      probe.once('error', () => resolve(false));
      probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

// The chat server as a child process, once it said where it listens.
async function startChat(port) {
  const proc = track(spawn(chatBinary, ['--host', '127.0.0.1', '--port', String(port), '--drain', '2'],
    { stdio: ['ignore', 'pipe', 'inherit'] }));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  let out = '';
  await within(STEP_MS, 'chat to say it listens', new Promise((resolve, reject) => {
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      if (/listening on /.test(out)) resolve();
    });
    exited.then((how) => reject(new Error(`chat exited before listening: ${JSON.stringify(how)}`)));
  }));
  return { proc, exited };
}

async function stopChat(server) {
  server.proc.kill('SIGTERM');
  const how = await within(STEP_MS, 'chat to exit after SIGTERM', server.exited);
  assert.deepStrictEqual(how, { code: 0, signal: null }, 'chat did not exit cleanly');
}

// A line member: nc, reading the room line by line.
class ncMember {
  constructor(port, nick) {
    this.proc = track(spawn('nc', ['127.0.0.1', String(port)], { stdio: ['pipe', 'pipe', 'inherit'] }));
    this.proc.stdin.on('error', () => {}); // once the server is gone
    this.lines = [];
    this.partial = Buffer.alloc(0);
    this.waiters = [];
    this.proc.stdout.on('data', (chunk) => {
      this.partial = Buffer.concat([this.partial, chunk]);
      let end;
      while ((end = this.partial.indexOf('\r\n')) >= 0) {
        this.lines.push(this.partial.subarray(0, end).toString('utf8'));
        this.partial = this.partial.subarray(end + 2);
      }
      this.waiters = this.waiters.filter((check) => !check());
    });
    this.ended = new Promise((resolve) => this.proc.on('exit', resolve));
    this.send(`${nick}\n`);
  }

  send(bytes) {
    this.proc.stdin.write(bytes);
  }

  // Waits for a line equal to want; returns every line heard so far.
  hear(want) {
    return within(STEP_MS, () => `nc to hear ${JSON.stringify(want)}; it heard ${JSON.stringify(this.lines)}`,
      new Promise((resolve) => {
        const check = () => {
          if (!this.lines.includes(want)) return false;
          resolve(this.lines);
          return true;
        };
        if (!check()) this.waiters.push(check);
      }));
  }
}

// What a page shows, read from its document.
const pageView = {
  status: (page) => page.$eval('#status', (e) => e.textContent),
  members: (page) => page.$$eval('#names li', (items) => items.map((li) => li.textContent)),
  messages: (page) => page.$$eval('#log li.message', (items) => items.map((li) => ({
    time: li.querySelector('time').textContent,
    sender: li.querySelector('.sender').textContent,
    text: li.querySelector('.text').textContent,
  }))),
};

function waitForStatus(page, pattern) {
  return page.waitForFunction((source) => new RegExp(source).test(document.getElementById('status').textContent),
    { timeout: STEP_MS }, pattern.source);
}

// Waits until the page's log holds a message from sender saying text.
function waitForMessage(page, sender, text) {
  return page.waitForFunction((who, what) => [...document.querySelectorAll('#log li.message')].some(
    (li) => li.querySelector('.sender').textContent === who && li.querySelector('.text').textContent === what),
  { timeout: STEP_MS }, sender, text);
}

function waitForNotice(page, text) {
  return page.waitForFunction((what) => [...document.querySelectorAll('#log li.notice .text')].some(
    (span) => span.textContent === what), { timeout: STEP_MS }, text);
}

function waitForMembers(page, names) {
  return page.waitForFunction((want) => {
    const shown = [...document.querySelectorAll('#names li')].map((li) => li.textContent);
    return JSON.stringify(shown) === JSON.stringify(want);
  }, { timeout: STEP_MS }, names);
}

// A page of the chat, in a browser context of its own (a window of its own,
// so that it is never a hidden tab, whose frames a browser holds back), with
// what must never happen on it recorded: script errors, dialogs, and
// breaches of its Content-Security-Policy.
async function openPage(browser, url, problems) {
  const page = await (await browser.createBrowserContext()).newPage();
  await page.setViewport({ width: 1000, height: 640 });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`a dialog opened: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      (window.violations = window.violations || []).push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const response = await page.goto(url, { waitUntil: 'load', timeout: STEP_MS });
  return { page, response };
}

async function askFor(page, nick) {
  await page.$eval('#nick', (input) => { input.value = ''; });
  await page.type('#nick', nick);
  await page.click('#join button');
}

async function join(page, nick) {
  await askFor(page, nick);
  await waitForStatus(page, new RegExp(`^connected as ${nick}$`));
}

async function say(page, text) {
  await page.$eval('#line', (input, value) => { input.value = value; }, text);
  await page.click('#say button');
}

async function main() {
  const chromium = onPath('chromium');
  if (!chromium || !onPath('nc')) {
    console.log('SKIP: this test needs chromium and nc on PATH (scripts/deps.sh installs them)');
    return SKIP;
  }
  const puppeteer = require('puppeteer-core');
  const port = await freePort();
  let server = await startChat(port);
  const url = `http://127.0.0.1:${port}/`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'asynchat-chat-browser-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox'); // refused as root otherwise
  const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, pipe: true, args, userDataDir: profile,
    timeout: 30000, protocolTimeout: 30000,
  });
  const problems = [];
  const cases = [];
  const check = async (name, body) => {
    await body();
    cases.push(name);
    console.log(`PASS ${name}`);
  };
  try {
    let alice;
    let bob;
    let carol;
    await check('the page comes with its headers', async () => {
      const opened = await openPage(browser, url, problems);
      alice = opened.page;
      const headers = opened.response.headers();
      assert.strictEqual(opened.response.status(), 200);
      assert.match(headers['content-type'], /^text\/html; charset=utf-8$/);
      const policy = headers['content-security-policy'] || '';
      assert.match(policy, /script-src 'self'/, policy);
      assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/, policy);
      assert.strictEqual(headers['x-content-type-options'], 'nosniff');
      bob = (await openPage(browser, url, problems)).page;
    });

    await check('a nickname the room refuses is said on the page, and can be corrected', async () => {
      await askFor(alice, 'two words');
      await alice.waitForFunction(() => /only letters/.test(document.getElementById('join-error').textContent),
        { timeout: STEP_MS });
      assert.strictEqual(await alice.$eval('#nick', (input) => input.value), 'two words');
      assert.match(await pageView.status(alice), /choose a nickname/);
    });

    await check('two pages and an nc member see each other join', async () => {
      await join(alice, 'alice');
      await join(bob, 'bob');
      await waitForNotice(alice, 'bob joined');
      assert.match(await pageView.status(bob), /^connected as bob$/);
      await waitForNotice(bob, 'you are in the room as bob; here: alice');
      carol = new ncMember(port, 'carol');
      await carol.hear('* you are carol; here: alice, bob');
      await waitForNotice(alice, 'carol joined');
      await waitForNotice(bob, 'carol joined');
      await waitForMembers(alice, ['alice', 'bob', 'carol']);
      await waitForMembers(bob, ['alice', 'bob', 'carol']);
    });

    await check('lines go from every member to every other, with time and sender', async () => {
      await say(alice, 'hello from alice');
      await waitForMessage(bob, 'alice', 'hello from alice');
      await carol.hear('alice: hello from alice');
      carol.send('hi from nc\n');
      await waitForMessage(alice, 'carol', 'hi from nc');
      await waitForMessage(bob, 'carol', 'hi from nc');
      await say(bob, 'unicode: h\u00e9llo \u2713');
      await waitForMessage(alice, 'bob', 'unicode: h\u00e9llo \u2713');
      await carol.hear('bob: unicode: h\u00e9llo \u2713');
      const seen = await pageView.messages(bob);
      const own = seen.find((m) => m.text === 'unicode: h\u00e9llo \u2713');
      assert.ok(own && own.sender === 'bob', `bob's own line is not on his page: ${JSON.stringify(seen)}`);
      for (const m of seen) assert.match(m.time, /^\d\d:\d\d:\d\d$/, JSON.stringify(m));
    });

    await check('markup a member types shows as text and runs nothing', async () => {
      const payloads = [
        '<script>window.ran = "script"</script>',
        '<img src=x onerror="window.ran = \'img\'">',
        '"><svg onload="window.ran = \'svg\'"><b>bold</b>',
      ];
      for (const text of payloads.slice(0, 2)) carol.send(`${text}\n`);
      await say(bob, payloads[2]);
      for (const text of payloads.slice(0, 2)) {
        await waitForMessage(alice, 'carol', text);
        await waitForMessage(bob, 'carol', text);
      }
      await waitForMessage(alice, 'bob', payloads[2]);
      for (const page of [alice, bob]) {
        const found = await page.evaluate(() => ({
          elements: document.querySelectorAll('#log script, #log img, #log svg, #log b').length,
          ran: typeof window.ran,
          violations: window.violations || [],
        }));
        assert.deepStrictEqual(found, { elements: 0, ran: 'undefined', violations: [] });
      }
    });

    await check('bytes that are not UTF-8 do not break a page', async () => {
      carol.send(Buffer.from('caf\xe9 au lait\n', 'latin1'));
      await waitForMessage(alice, 'carol', 'caf\ufffd au lait');
      await say(alice, 'still connected');
      await waitForMessage(bob, 'alice', 'still connected');
    });

    await check('the pages rejoin after the server restarts, and chat again', async () => {
      await stopChat(server);
      await waitForStatus(alice, /reconnecting/);
      await waitForStatus(bob, /reconnecting/);
      carol.proc.stdin.end(); // nc ends once both its input and the server's stream have
      await within(STEP_MS, 'nc to end with the server', carol.ended);
      server = await startChat(port);
      await waitForStatus(alice, /^connected as alice$/);
      await waitForStatus(bob, /^connected as bob$/);
      const dave = new ncMember(port, 'dave');
      await dave.hear('* you are dave; here: alice, bob');
      await waitForMembers(alice, ['alice', 'bob', 'dave']);
      await say(alice, 'after the restart');
      await waitForMessage(bob, 'alice', 'after the restart');
      await dave.hear('alice: after the restart');
      dave.send('welcome back\n');
      await waitForMessage(alice, 'dave', 'welcome back');
      await waitForMessage(bob, 'dave', 'welcome back');
    });

    await check('a screenshot of the page is kept', async () => {
      await alice.screenshot({ path: screenshotPath });
      assert.ok(fs.statSync(screenshotPath).size > 0);
      console.log(`screenshot: ${screenshotPath}`);
    });

    assert.deepStrictEqual(problems, [], 'a page misbehaved');
  } catch (error) {
    console.log(`FAIL after ${cases.length} passed: ${error.stack || error}`);
    if (problems.length > 0) console.log(`on the pages: ${JSON.stringify(problems)}`);
    return 1;
  } finally {
    await browser.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    await stopChat(server).catch((error) => console.log(`FAIL stopping chat: ${error.message}`));
  }
  console.log(`${cases.length} passed, 0 failed`);
  return 0;
}

const watchdog = setTimeout(() => {
  console.log(`FAIL: still running after ${WHOLE_MS} ms`);
  process.exit(1);
}, WHOLE_MS);
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});
main().then((code) => {
  clearTimeout(watchdog);
  process.exitCode = code;
  for (const child of children) child.kill('SIGKILL');
}, (error) => {
  console.log(`FAIL: ${error.stack || error}`);
  process.exit(1);
});
