// node_server: a record server as a Node.js programmer would write one, for what loadrun tells of a
// server whose work is one event loop (the runtime's own threads wait beside it). It makes
// server_put_socket and server_get_socket in its working directory, reads every connection's
// chunks on the loop, keeps every stored name in one typed array indexed by key and looks up every
// requested key; it ends once a connection on each socket has closed and prints what it holds and
// found.
//
//   node node_server.js [--write-sync] [--pause-ms N]
//
//   --write-sync  also writes every record to server.log with fs.writeSync, one call per record
//   --pause-ms N  after every chunk, stops reading its connection for N ms (a timer on the loop)
//
// Exit status: 0 once both connections closed, 2 for a usage or set-up error.
'use strict';

const fs = require('fs');
const net = require('net');

const KEY_WIDTH = 8;
const NAME_WIDTH = 15;
const STORE_BYTES = 33;
const LOOKUP_BYTES = 24;
const FIRST_KEY = 100;

const args = process.argv.slice(2);
let writeSync = false;
let pauseMs = 0;
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--write-sync') {
    writeSync = true;
  } else if (args[i] === '--pause-ms' && i + 1 < args.length && /^[0-9]+$/.test(args[i + 1])) {
    pauseMs = Number(args[++i]);
  } else {
    process.stderr.write('usage: node node_server.js [--write-sync] [--pause-ms N]\n');
    process.exit(2);
  }
}
const log = writeSync ? fs.openSync('server.log', 'w') : null;

let names = new Uint8Array(1 << 20);
let has = new Uint8Array((1 << 20) / NAME_WIDTH);
let stored = 0, matched = 0, missing = 0;

function keyOf(buffer, at) {
  let key = 0;
  for (let i = at; i < at + KEY_WIDTH; ++i) {
    const c = buffer[i];
    if (c >= 48 && c <= 57) key = key * 16 + (c - 48);
    else if (c >= 65 && c <= 70) key = key * 16 + (c - 55);
    else return -1;
  }
  return key - FIRST_KEY;
}

function grow(key) {
  let slots = has.length;
  while (key >= slots) slots *= 2;
  if (slots === has.length) return;
  const n = new Uint8Array(slots * NAME_WIDTH);
  n.set(names);
  names = n;
  const h = new Uint8Array(slots);
  h.set(has);
  has = h;
}

function store(buffer, at) {
  if (log !== null) fs.writeSync(log, buffer, at, STORE_BYTES);
  const key = keyOf(buffer, at);
  if (key < 0) return;
  grow(key);
  names.set(buffer.subarray(at + KEY_WIDTH + 1, at + KEY_WIDTH + 1 + NAME_WIDTH), key * NAME_WIDTH);
  if (!has[key]) {
    has[key] = 1;
    ++stored;
  }
}

function lookup(buffer, at) {
  if (log !== null) fs.writeSync(log, buffer, at, LOOKUP_BYTES);
  const key = keyOf(buffer, at);
  if (key < 0 || key >= has.length || !has[key]) {
    ++missing;
    return;
  }
  const name = buffer.subarray(at + KEY_WIDTH + 1, at + KEY_WIDTH + 1 + NAME_WIDTH);
  const mine = names.subarray(key * NAME_WIDTH, (key + 1) * NAME_WIDTH);
  if (Buffer.compare(name, mine) === 0) ++matched;
  else ++missing;
}

let open = 2;
function finish() {
  if (--open > 0) return;
  for (const path of ['server_put_socket', 'server_get_socket']) {
    try {
      fs.unlinkSync(path);
    } catch (e) {
      // already gone
    }
  }
  if (log !== null) fs.closeSync(log);
  process.stdout.write(`stored ${stored}, lookups ${matched} matched, ${missing} not\n`);
  process.exit(0);
}

function listen(path, size, handle) {
  try {
    fs.unlinkSync(path);
  } catch (e) {
    // not there
  }
  const server = net.createServer((socket) => {
    let partial = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      const buffer = partial.length ? Buffer.concat([partial, chunk]) : chunk;
      let at = 0;
      for (; at + size <= buffer.length; at += size) handle(buffer, at);
      partial = buffer.subarray(at);
      if (pauseMs > 0) {
        socket.pause();
        setTimeout(() => socket.resume(), pauseMs);
      }
    });
    socket.on('close', finish);
    socket.on('error', () => {});
  });
  server.on('error', (e) => {
    process.stderr.write(`node_server: ${e.message}\n`);
    process.exit(2);
  });
  server.listen(path);
}

listen('server_put_socket', STORE_BYTES, store);
listen('server_get_socket', LOOKUP_BYTES, lookup);
