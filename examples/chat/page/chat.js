// The chat page: joins the room over a WebSocket and speaks the chat's line
// protocol on it, as a telnet user would. The first message sent is the
// nickname, then every message is a line said to the room; the room's lines
// come back in binary messages of whole lines, each ended by CRLF.
//
// What other members typed reaches the page as text only: every piece of it
// goes in through textContent, never as markup, so nothing a member types
// can run here (and the page's Content-Security-Policy forbids inline
// script as a second fence).
"use strict";

const ROOM_PATH = "/chat";
const MAX_LINE = 4096; // the room's line bound, in bytes of UTF-8
const KEEPALIVE_MS = 60000; // the server closes members that say nothing for long
const BACKOFF_FIRST_MS = 250;
const BACKOFF_MAX_MS = 8000;
const MAX_ENTRIES = 1000; // the log keeps this many lines
const NICK = "[A-Za-z0-9_-]{1,16}";

const ui = {
  status: document.getElementById("status"),
  log: document.getElementById("log"),
  say: document.getElementById("say"),
  line: document.getElementById("line"),
  sayButton: document.querySelector("#say button"),
  names: document.getElementById("names"),
  count: document.getElementById("count"),
  join: document.getElementById("join"),
  nick: document.getElementById("nick"),
  joinError: document.getElementById("join-error"),
};

const state = {
  ws: null,
  nick: "", // asked for, or held
  joined: false,
  rejoin: false, // reconnect and join again when the connection is lost
  welcomed: false, // the server asked this connection for a nickname
  failures: 0, // reconnects in a row that did not get back into the room
  retryTimer: 0,
  members: new Set(),
  others: 0, // members the room counted without naming them
};

// Bytes that are not UTF-8 (a line member may send any) become U+FFFD.
const decoder = new TextDecoder("utf-8");
const encoder = new TextEncoder();

function clock(date) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()]
    .map((n) => String(n).padStart(2, "0"))
    .join(":");
}

// Appends a line to the log: its time, its speaker (or null), its text.
function addEntry(kind, sender, text) {
  const item = document.createElement("li");
  item.className = kind;
  const now = new Date();
  const time = document.createElement("time");
  time.dateTime = now.toISOString();
  time.textContent = clock(now);
  item.append(time);
  if (sender !== null) {
    const who = document.createElement("span");
    who.className = "sender";
    who.textContent = sender;
    item.append(who);
  }
  const body = document.createElement("span");
  body.className = "text";
  body.textContent = text;
  item.append(body);
  const atBottom = ui.log.scrollHeight - ui.log.scrollTop - ui.log.clientHeight < 40;
  ui.log.append(item);
  while (ui.log.childElementCount > MAX_ENTRIES) ui.log.firstElementChild.remove();
  if (atBottom) ui.log.scrollTop = ui.log.scrollHeight;
}

function setStatus(text) {
  ui.status.textContent = text;
}

// naming: the nickname form; joined: in the room; rejoining: waiting to
// reconnect, the nickname kept.
function setMode(mode) {
  document.body.dataset.mode = mode;
  const joined = mode === "joined";
  ui.line.disabled = !joined;
  ui.sayButton.disabled = !joined;
  if (joined) ui.line.focus();
  if (mode === "naming") {
    ui.nick.value = state.nick;
    ui.nick.focus();
  }
}

function renderMembers() {
  const items = [...state.members].sort().map((nick) => {
    const item = document.createElement("li");
    item.textContent = nick;
    if (nick === state.nick) item.className = "me";
    return item;
  });
  if (state.others > 0) {
    const item = document.createElement("li");
    item.className = "others";
    item.textContent = `and ${state.others} others`;
    items.push(item);
  }
  ui.names.replaceChildren(...items);
  ui.count.textContent = state.joined ? `(${state.members.size + state.others})` : "";
}

// "a, b and c", or "a, b and 40 others": the names, and the count of the rest.
function parseNames(text) {
  let others = 0;
  const counted = / and (\d+) others$/.exec(text);
  if (counted) {
    others = Number(counted[1]);
    text = text.slice(0, counted.index);
  }
  return { names: text.split(/, | and /).filter(Boolean), others };
}

function connect() {
  clearTimeout(state.retryTimer);
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(`${scheme}//${location.host}${ROOM_PATH}`);
  ws.binaryType = "arraybuffer";
  state.ws = ws;
  state.welcomed = false;
  setStatus("connecting…");
  ws.onmessage = (event) => {
    if (ws !== state.ws) return;
    const text = typeof event.data === "string" ? event.data : decoder.decode(event.data);
    const lines = text.split("\r\n");
    if (lines[lines.length - 1] === "") lines.pop();
    for (const line of lines) hear(line);
  };
  ws.onclose = () => {
    if (ws !== state.ws) return;
    state.ws = null;
    connectionLost();
  };
}

function connectionLost() {
  const wasJoined = state.joined;
  state.joined = false;
  if (wasJoined) addEntry("notice", null, "connection lost");
  if (!state.rejoin) {
    state.members.clear();
    state.others = 0;
    renderMembers();
    setStatus("not connected");
    setMode("naming");
    return;
  }
  // Exponential, capped, and drawn from its upper half, so that the pages
  // a restart cut off do not all come back at the same moment.
  const ceiling = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** state.failures);
  const wait = ceiling / 2 + (Math.random() * ceiling) / 2;
  state.failures += 1;
  setStatus(`disconnected; reconnecting in ${(wait / 1000).toFixed(1)} s`);
  setMode("rejoining");
  state.retryTimer = setTimeout(connect, wait);
}

function hear(line) {
  if (!state.joined) return hearBeforeJoining(line);
  if (line.startsWith("* ")) return announcement(line.slice(2));
  // A member of another server speaks as nick@server (room_bridge.h).
  const said = new RegExp(`^(${NICK}(?:@${NICK})?): (.*)$`, "s").exec(line);
  if (said) return addEntry("message", said[1], said[2]);
  addEntry("notice", null, line);
}

function hearBeforeJoining(line) {
  if (line === "* welcome! choose a nickname") {
    state.welcomed = true;
    if (state.nick) state.ws.send(state.nick); // asked for already, or rejoining
    return;
  }
  const entered = new RegExp(`^\\* you are (${NICK}); here: (.*)$`).exec(line);
  if (entered) return enterRoom(entered[1], entered[2]);
  if (line.startsWith("error: ")) return refused(line.slice("error: ".length));
  addEntry("notice", null, line.replace(/^\* /, ""));
}

function enterRoom(nick, here) {
  const rejoined = state.failures > 0 || state.members.size > 0;
  state.joined = true;
  state.rejoin = true;
  state.failures = 0;
  state.nick = nick;
  state.members = new Set([nick]);
  state.others = 0;
  if (here !== "nobody else") {
    const { names, others } = parseNames(here);
    for (const name of names) state.members.add(name);
    state.others = others;
  }
  renderMembers();
  setStatus(`connected as ${nick}`);
  setMode("joined");
  addEntry("notice", null, `${rejoined ? "back" : "you are"} in the room as ${nick}; here: ${here}`);
}

function refused(why) {
  const tried = state.nick;
  state.nick = "";
  state.rejoin = false;
  ui.joinError.textContent = why;
  setStatus(state.ws ? "connected; choose a nickname" : "not connected");
  setMode("naming");
  ui.nick.value = tried; // to correct
  ui.nick.select();
}

const EVENTS = [
  [" joined", +1],
  [" left", -1],
  [" was dropped: too far behind", -1],
  [" were dropped: too far behind", -1],
];

function announcement(text) {
  if (text === `bye, ${state.nick}`) state.rejoin = false; // our own /quit
  for (const [suffix, change] of EVENTS) {
    if (!text.endsWith(suffix)) continue;
    const { names, others } = parseNames(text.slice(0, -suffix.length));
    for (const name of names) {
      if (change > 0) state.members.add(name);
      else state.members.delete(name);
    }
    state.others = Math.max(0, state.others + change * others);
    renderMembers();
    break;
  }
  addEntry("notice", null, text);
}

ui.join.addEventListener("submit", (event) => {
  event.preventDefault();
  const nick = ui.nick.value.trim();
  if (!nick) return;
  state.nick = nick;
  ui.joinError.textContent = "";
  if (!state.ws) return connect();
  if (state.welcomed && state.ws.readyState === WebSocket.OPEN) state.ws.send(nick);
});

ui.say.addEventListener("submit", (event) => {
  event.preventDefault();
  const text = ui.line.value;
  if (!state.joined || text.trim() === "") return;
  const size = encoder.encode(text).length;
  if (size > MAX_LINE) {
    addEntry("notice", null, `not sent: ${size} bytes, and the room takes at most ${MAX_LINE}`);
    return;
  }
  state.ws.send(text);
  ui.line.value = "";
  if (text !== "/quit") addEntry("message mine", state.nick, text);
});

// An empty line is no message: it only tells the server this member is here.
setInterval(() => {
  if (state.joined) state.ws.send("");
}, KEEPALIVE_MS);

setMode("naming");
