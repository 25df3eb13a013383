// The loopback host under hostile clients, against the framework's probe
// program: any local process can reach its ports, with no credentials. For
// each attack, while it goes on, a valid invocation of the main window is
// answered within a second and the program's memory stays within a few MiB
// of where it was.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { startProgram } from './harness.mjs';

let program;
let port;     // the main window's
let cookie;   // its session cookie, "name=value"

before(async () => {
  program = await startProgram();
  const attach = new URL(program.windows.main);
  port = Number(attach.port);
  const res = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: attach.pathname + attach.search, agent: false }, resolve).on('error', reject);
  });
  res.resume();
  assert.equal(res.statusCode, 303);
  cookie = res.headers['set-cookie'][0].split(';')[0];
});

after(async () => {
  if (program) assert.equal(await program.stop(), 0);
});

const kib = (field) => Number(readFileSync(`/proc/${program.process.pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);

// One invocation on a connection of its own, as the window's page sends it:
// { status, ms }.
function ping(extraCookies = '') {
  const started = performance.now();
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/ipc/ping', agent: false,
      headers: {
        Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json', 'Sec-Fetch-Site': 'same-origin',
        Cookie: extraCookies + cookie,
      },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started }));
    });
    req.setTimeout(5000, () => req.destroy());
    req.on('error', (e) => resolve({ status: e.code, ms: performance.now() - started }));
    req.end('{"n":1}');
  });
}

// Connections that `feed` keeps busy, each opened again when the host
// closes it unless `once`: stop() ends them all; stop.connected counts the
// connections made so far.
function attack(count, targetPort, feed, { once = false } = {}) {
  let stopped = false;
  const sockets = new Set();
  const open = () => {
    if (stopped) return;
    const socket = net.connect(targetPort, '127.0.0.1');
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('data', () => {});
    socket.on('close', () => { sockets.delete(socket); if (!once) setTimeout(open, 50); });
    socket.on('connect', () => { stop.connected += 1; feed(socket); });
  };
  const stop = () => { stopped = true; for (const s of sockets) s.destroy(); };
  stop.connected = 0;
  for (let i = 0; i < count; i += 1) open();
  return stop;
}

const host = (p) => `GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\n`;

// Header lines without end, as fast as the host takes them, up to 64 MiB a connection.
const flood = (p) => (socket) => {
  socket.write(host(p));
  const chunk = Buffer.from('X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n'.repeat(1200));
  let sent = 0;
  const more = () => {
    while (!socket.destroyed && sent < 64 << 20) {
      sent += chunk.length;
      if (!socket.write(chunk)) return socket.once('drain', more);
    }
  };
  more();
};

// A header line every half second, never the end.
const drip = (p) => (socket) => {
  socket.write(host(p));
  const timer = setInterval(() => socket.write('X-Drip: 1\r\n'), 500);
  socket.on('close', () => clearInterval(timer));
};

const idle = () => () => {};

const control = () => Number(new URL(program.parsed.control).port);
const cases = [
  { what: 'a header flood, on a window and on the control port without its token',
    start: () => [attack(8, port, flood(port)), attack(8, control(), flood(control()))] },
  { what: '64 connections that drip a header line at a time', start: () => [attack(64, port, drip(port))] },
  // Asked once all are open (before the host's idle limit closes them), so
  // that the time of making 2,000 connections on a loaded machine is not
  // counted as the window's.
  { what: '2,000 idle connections', start: () => [attack(2000, port, idle(), { once: true })], settle: 0, connected: 2000 },
  { what: 'forty foreign cookies of 4,000 bytes with the window\'s own', start: () => [],
    cookies: Array.from({ length: 40 }, (_, i) => `foreign${i}=${'c'.repeat(3990)}; `).join('') },
];

for (const c of cases) {
  test(`under ${c.what}, an invocation is answered at once and memory stays bounded`, async (t) => {
    const before = kib('VmRSS');
    writeFileSync(`/proc/${program.process.pid}/clear_refs`, '5');  // the peak starts anew
    const stops = c.start();
    try {
      await new Promise((r) => setTimeout(r, c.settle ?? 1500));
      for (const started = Date.now(); c.connected && stops[0].connected < c.connected && Date.now() - started < 1500;) {
        await new Promise((r) => setTimeout(r, 10));
      }
      // Every invocation is answered (within the 5 s a request may take);
      // the quickest of them within a second, so that one that met the
      // machine busy with the attack's own work does not count as a stall:
      // a stalled window answers none of them in time.
      const times = [];
      for (let i = 0; i < 3; i += 1) {
        const { status, ms } = await ping(c.cookies);
        assert.equal(status, 200);
        times.push(Math.round(ms));
        await new Promise((r) => setTimeout(r, 300));
      }
      assert.ok(Math.min(...times) < 1000, `answered after ${times.join(', ')} ms`);
    } finally {
      for (const stop of stops) stop();
    }
    const grew = (kib('VmHWM') - before) / 1024;
    t.diagnostic(`grew by ${grew.toFixed(1)} MiB at the most`);
    assert.ok(grew < 8, `the program grew by ${grew.toFixed(1)} MiB`);
  });
}
