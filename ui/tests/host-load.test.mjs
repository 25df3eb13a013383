// The loopback host under hostile clients, against the framework's probe
// program: any local process can reach its ports, with no credentials. For
// each attack (made by a process of its own, hostile-clients.mjs), while it
// goes on, every valid invocation of the main window is answered and the
// program's memory stays within a few MiB of where it was. Arguments nested
// or listed beyond any command's are refused before they are built. How fast the
// answers come under each attack, against the same invocation without it,
// is measured by bench/host_bench.cpp (BM_InvocationUnderHostileClients).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { deadline, startProgram } from './harness.mjs';
import { startHostile } from './hostile-clients.mjs';

let program;
let port;     // the main window's
let cookie;   // its session cookie, "name=value"
let ipc;      // the path of its invocations, "/<prefix>/ipc/"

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
  ipc = new URL('ipc/', new URL(res.headers.location, attach)).pathname;
});

after(async () => {
  if (program) assert.equal(await program.stop(), 0);
});

const kib = (field) => Number(readFileSync(`/proc/${program.process.pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);

// One invocation on a connection of its own, as the window's page sends it:
// { status, ms, body }.
function ping(extraCookies = '', body = '{"n":1}') {
  const started = performance.now();
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: `${ipc}ping`, agent: false,
      headers: {
        Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json', 'Sec-Fetch-Site': 'same-origin',
        Cookie: extraCookies + cookie,
      },
    }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started, body: Buffer.concat(parts).toString() }));
    });
    req.setTimeout(deadline(), () => req.destroy());
    req.on('error', (e) => resolve({ status: e.code, ms: performance.now() - started }));
    req.end(body);
  });
}

const control = () => Number(new URL(program.parsed.control).port);
const cases = [
  { what: 'a header flood, on a window and on the control port without its token',
    clients: () => [{ kind: 'flood', port, count: 8 }, { kind: 'flood', port: control(), count: 8 }] },
  { what: '64 connections that drip a header line at a time', clients: () => [{ kind: 'drip', port, count: 64 }] },
  // Asked as soon as the last of them is made (which takes seconds on a
  // loaded machine), while the host still takes them in.
  { what: '2,000 idle connections', clients: () => [{ kind: 'idle', port, count: 2000, once: true }], settle: 0,
    connected: [2000] },
  { what: '2,000 idle connections and 64 that drip',
    clients: () => [{ kind: 'idle', port, count: 2000, once: true }, { kind: 'drip', port, count: 64 }], settle: 0,
    connected: [2000, 64] },
  { what: 'forty foreign cookies of 4,000 bytes with the window\'s own', clients: () => [],
    cookies: Array.from({ length: 40 }, (_, i) => `foreign${i}=${'c'.repeat(3990)}; `).join('') },
  // The control port's own routes answer too (within the 5 s a request may
  // take): only they read a body, and no more of it than they take.
  { what: 'bodies of 300 MB posted to the control port beside its routes, without its token',
    clients: () => [{ kind: 'big-post', port: control(), path: '/', count: 1 },
      { kind: 'big-post', port: control(), path: '/upload', count: 1 }], control: true },
  { what: 'bodies dripped to the control port beside its routes, more than its threads',
    clients: () => [{ kind: 'drip-post', port: control(), path: '/', count: 24 }], control: true },
];

// The time of `call` in ms, which must answer within the shared deadline.
async function timed(call) {
  const started = performance.now();
  let timer;
  await Promise.race([call(), new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${deadline()} ms`)), deadline());
  })]).finally(() => clearTimeout(timer));
  return Math.round(performance.now() - started);
}

for (const c of cases) {
  test(`under ${c.what}, an invocation is answered and memory stays bounded`, async (t) => {
    const before = kib('VmRSS');
    writeFileSync(`/proc/${program.process.pid}/clear_refs`, '5');  // the peak starts anew
    const clients = await startHostile(c.clients());
    try {
      await new Promise((r) => setTimeout(r, c.settle ?? 1500));
      if (c.connected) {
        const made = () => clients.connected.every((n, i) => n >= c.connected[i]);
        for (const started = Date.now(); !made() && Date.now() - started < deadline();) {
          await new Promise((r) => setTimeout(r, 10));
        }
        assert.ok(made(), `connections made: ${clients.connected.join(', ')} of ${c.connected.join(', ')}`);
      }
      // The times are shown, not judged: a loaded machine stretches them.
      const times = [];
      for (let i = 0; i < 3; i += 1) {
        const { status, ms } = await ping(c.cookies);
        assert.equal(status, 200);
        times.push(Math.round(ms));
        await new Promise((r) => setTimeout(r, 300));
      }
      t.diagnostic(`answered after ${times.join(', ')} ms`);
      if (c.control) {
        const ms = [await timed(() => program.control.state()), await timed(() => program.control.cursor(10, 20))];
        t.diagnostic(`the control routes answered after ${ms.join(', ')} ms`);
      }
    } finally {
      await clients.stop();
    }
    const grew = (kib('VmHWM') - before) / 1024;
    t.diagnostic(`grew by ${grew.toFixed(1)} MiB at the most`);
    assert.ok(grew < 8, `the program grew by ${grew.toFixed(1)} MiB`);
  });
}

// 32 MiB of arguments nested or listed far beyond any command's: unbounded,
// the first took the program to gigabytes, and freeing such a value on the
// event loop could end it (the library allocates as it frees).
test('arguments nested or listed beyond any command\'s are refused, and the program lives within bounded memory', async (t) => {
  const size = 32 << 20;
  const deep = Math.floor((size - 6) / 2);
  const bodies = [
    ['nested', `{"a":${'['.repeat(deep)}${']'.repeat(deep)}}`],
    ['listed', `{"ids":[${'0,'.repeat(Math.floor((size - 10) / 2))}0]}`],
  ];
  for (const [what, body] of bodies) {
    const before = kib('VmRSS');
    writeFileSync(`/proc/${program.process.pid}/clear_refs`, '5');  // the peak starts anew
    const { status, body: answer } = await ping('', body);
    assert.equal(status, 400, `${what}: ${answer?.slice(0, 200)}`);
    assert.match(answer, /nested too deep or hold too many values/, what);
    // The program still answers.
    assert.equal((await ping()).status, 200, `${what}: the program answers`);
    const grew = (kib('VmHWM') - before) / 1024;
    t.diagnostic(`${what}: grew by ${grew.toFixed(1)} MiB at the most`);
    // The body read into memory, which the allocator's growth of it makes a
    // few times its size at the most; built, its values took ten times that.
    assert.ok(grew < 6 * (size >> 20), `${what}: the program grew by ${grew.toFixed(1)} MiB`);
  }
});

// The model desktop's control routes (behind the token) parse their bodies
// within the same bounds: unbounded, 16 MiB of "[" took the program to
// 1.3 GB, and "{"a":" repeated to more.
test('control bodies nested or listed beyond the bounds are refused, and the program lives within bounded memory', async (t) => {
  const post = async (body) => {
    const res = await fetch(`${program.parsed.control}/control/cursor`, {
      method: 'POST', body, headers: { Authorization: `Bearer ${program.token}`, 'Content-Type': 'application/json' },
    });
    return { status: res.status, answer: await res.text() };
  };
  // Of `depth` levels in all; of `values` values in all.
  const nested = (depth) => `{"x":1,"y":2,"z":${'['.repeat(depth - 1)}${']'.repeat(depth - 1)}}`;
  const listed = (values) => `{"x":1,"y":2,"z":[${Array(values - 4).fill(0).join(',')}]}`;
  const refused = /nested too deep or holds too many values/;
  for (const [what, body, status] of [
    ['16 levels', nested(16), 200], ['17 levels', nested(17), 400],
    ['100,000 values', listed(100000), 200], ['100,001 values', listed(100001), 400],
  ]) {
    const { status: got, answer } = await post(body);
    assert.equal(got, status, `${what}: ${answer.slice(0, 200)}`);
    if (status === 400) assert.match(answer, refused, what);
  }
  const size = 16 << 20;
  for (const [what, body] of [
    ['16 MiB of "["', '['.repeat(size)],
    ['16 MiB of {"a":', '{"a":'.repeat(Math.floor(size / 5))],
    ['16 MiB of a list', `[${'0,'.repeat(Math.floor((size - 3) / 2))}0]`],
  ]) {
    const before = kib('VmRSS');
    writeFileSync(`/proc/${program.process.pid}/clear_refs`, '5');  // the peak starts anew
    const { status, answer } = await post(body);
    assert.equal(status, 400, `${what}: ${answer.slice(0, 200)}`);
    assert.match(answer, refused, what);
    assert.deepEqual(await program.control.cursor(10, 20), {}, `${what}: the control routes answer`);
    const grew = (kib('VmHWM') - before) / 1024;
    t.diagnostic(`${what}: grew by ${grew.toFixed(1)} MiB at the most`);
    // The body read into memory, a few times its size at the most.
    assert.ok(grew < 6 * (size >> 20), `${what}: the program grew by ${grew.toFixed(1)} MiB`);
  }
});
