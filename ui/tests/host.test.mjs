// The loopback host in a real browser: an invocation from the window's own
// page is answered; from another loopback origin, a sandboxed frame, a page
// without the window's cookie, with a simple content type, by GET, with a
// wrong Host or through a used ticket it is refused with 403 and no handler
// runs; what the browser sends to another loopback server cannot be
// replayed at the window. Also the window's focus events reach its page.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { eventually, invokeIn, launchBrowser, openWindow, startProgram, watchStatuses } from './harness.mjs';

let program;
let browser;
let main;
let pings = 0;  // the pings the tests expect to have run

// A 1x1 red PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  main = await openWindow(browser, program, 'main', { url: program.windows.main });
});

after(async () => {
  await browser?.close();
  if (program) assert.equal(await program.stop(), 0);
});

// What the program counted, asked through the window's own page.
async function pingCount() {
  const r = await invokeIn(main.page, 'ping_count');
  assert.ok(r.ok, r.error);
  return r.value;
}

test('an invocation from the window\'s own page is answered', async () => {
  const r = await invokeIn(main.page, 'ping', { clipId: 7, text: '剪贴板 "quoted"' });
  pings += 1;
  assert.deepEqual(r, { ok: true, value: { clipId: 7, text: '剪贴板 "quoted"' } });
  const scale = await invokeIn(main.page, 'window:scale_factor');
  assert.deepEqual(scale, { ok: true, value: 1 });
  const refused = await invokeIn(main.page, 'window:close');
  assert.deepEqual(refused, { ok: false, error: 'operation window:close is not allowed for window main' });
  const unknown = await invokeIn(main.page, 'no_such_command');
  assert.deepEqual(unknown, { ok: false, error: 'command no_such_command not found' });
  assert.equal(await pingCount(), pings);
});

test('a page on another loopback origin is refused though it carries the cookie', async () => {
  // A page of another program on the same machine, in the same browser
  // profile as the window: it gets the window's cookie on a simple POST.
  const target = `${main.base}ipc/ping`;
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!DOCTYPE html><title>elsewhere</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const page = await main.context.newPage();
  const statuses = await watchStatuses(page);
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const outcome = await page.evaluate(async (url) => {
    const simple = await fetch(url, { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': 'text/plain' }, body: '{}' }).then(() => 'sent', (e) => String(e));
    const json = await fetch(url, { method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/json' }, body: '{}' }).then((r) => r.status, () => 'blocked');
    return { simple, json };
  }, target);
  assert.equal(outcome.simple, 'sent');
  assert.equal(outcome.json, 'blocked');  // its preflight is refused
  // The simple POST reached the host with the cookie and was refused; the
  // JSON one was stopped at its preflight, which the host refuses as well
  // (the browser does not always report a preflight's answer).
  const simple = await eventually(() => statuses.find((s) => s.status !== undefined
    && /text\/plain/.test(s.headers['Content-Type'] ?? s.headers['content-type'] ?? '')), 10000, 'the simple POST\'s answer');
  assert.equal(simple.status, 403);
  const answered = statuses.filter((s) => s.status !== undefined);
  assert.ok(answered.every((s) => s.status === 403), JSON.stringify(answered.map((s) => s.status)));
  assert.match(simple.headers.Cookie ?? simple.headers.cookie ?? '', /ostrel_session_main=/, 'the simple POST carried the cookie');
  // Nor does it see the window's local files, though its <img> carries the
  // cookie too: an image the window's own page shows does not load there.
  const images = join(program.dataDir, 'images');
  mkdirSync(images, { recursive: true });
  writeFileSync(join(images, 'probe.png'), Buffer.from(PNG, 'base64'));
  const loads = (p) => p.evaluate((src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
    img.onerror = () => resolve('refused');
    img.src = src;
  }), `${main.base}localfile/${encodeURIComponent(join(images, 'probe.png'))}`);
  assert.equal(await loads(main.page), '1x1');
  assert.equal(await loads(page), 'refused');
  await page.close();
  server.close();
  assert.equal(await pingCount(), pings);
});

// One request as another loopback server would replay it at the window's
// port: what its browser sent it, with the Host and Origin of the window.
// The status (an event stream's as soon as its head comes).
function replay(method, path, cookie) {
  const port = new URL(main.origin).port;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, agent: false,
      headers: { Host: `127.0.0.1:${port}`, Origin: main.origin, 'Sec-Fetch-Site': 'same-origin',
        'Content-Type': 'application/json', Cookie: cookie } }, (res) => {
      resolve(res.statusCode);
      req.destroy();
    });
    req.on('error', reject);
    req.end(method === 'POST' ? '{}' : undefined);
  });
}

test('what the browser sends to another loopback server cannot be replayed at the window', async () => {
  // A plain server of another program on this machine that the user opened
  // in the window's own browser profile. It keeps whatever the browser sends
  // it: for its page, its icon, an image of it, and for the requests the
  // window's own page makes of it.
  const heard = [];
  const server = http.createServer((req, res) => {
    heard.push({ url: req.url, headers: req.headers });
    if (req.url === '/') {
      res.setHeader('Content-Type', 'text/html');
      res.setHeader('Set-Cookie', 'theirs=1; Path=/');
      res.end('<!DOCTYPE html><link rel="icon" href="/favicon.ico"><img src="/pixel.png"><a href="/next">next</a>');
    } else {
      res.setHeader('Content-Type', 'image/png');
      res.end(Buffer.from(PNG, 'base64'));
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const other = `http://127.0.0.1:${server.address().port}`;
  const images = join(program.dataDir, 'images');
  mkdirSync(images, { recursive: true });
  writeFileSync(join(images, 'probe.png'), Buffer.from(PNG, 'base64'));
  const page = await main.context.newPage();
  try {
    await page.goto(`${other}/`);
    await page.click('a');  // a navigation within it, its cookie now set
    await eventually(() => ['/next', '/pixel.png', '/favicon.ico'].every((url) => heard.some((h) => h.url === url)),
      10000, 'the other server\'s page, image, icon and next page');
    await main.page.evaluate(async (url) => {
      await fetch(`${url}/from-the-window`, { mode: 'no-cors', credentials: 'include' }).catch(() => {});
      await new Promise((resolve) => {
        const img = new Image();
        img.onload = img.onerror = resolve;
        img.src = `${url}/image-of-the-window.png`;
      });
    }, other);
    await eventually(() => heard.some((h) => h.url === '/image-of-the-window.png'), 10000, 'the window\'s requests');
  } finally {
    await page.close();
    server.close();
  }
  const cookies = [...new Set(heard.map((h) => h.headers.cookie ?? ''))];
  assert.ok(cookies.some((c) => c.includes('theirs=1')), `the browser sent the other server its cookies: ${cookies}`);
  // Replayed, with the window's routes as its own page knows them and as
  // any other page may guess them.
  const own = new URL(main.base).pathname;
  const file = encodeURIComponent(join(images, 'probe.png'));
  const routes = [
    ['an invocation', 'POST', 'ipc/ping'],
    ['a local file', 'GET', `localfile/${file}`],
    ['the event stream', 'GET', 'events'],
  ];
  const answered = [];
  for (const cookie of cookies) {
    for (const [what, method, route] of routes) {
      for (const base of [own, '/']) {
        const status = await replay(method, `${base}${route}`, cookie);
        if (status < 300) answered.push(`${what} at ${base}${route.slice(0, 12)}: ${status}`);
      }
    }
  }
  assert.deepEqual(answered, [], 'nothing replayed is answered');
  const told = JSON.stringify(heard);
  assert.doesNotMatch(told, /ostrel_session_/, 'the session cookie went to the other server');
  if (own !== '/') assert.ok(!told.includes(own), 'the window\'s path went to the other server');
  assert.equal(await pingCount(), pings);
});

test('a page on another loopback origin cannot show the window\'s page in a frame', async () => {
  // It would lay the page under its own, invisible, and have the user's
  // clicks land on it.
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!DOCTYPE html><iframe src="${main.base}index.html"></iframe>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const page = await main.context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const frame = await (await page.waitForSelector('iframe')).contentFrame();
    await frame.waitForLoadState('load');
    assert.doesNotMatch(frame.url(), /\/index\.html$/, 'the frame holds an error page');
    assert.equal(await frame.evaluate(() => document.querySelector('#app')), null);
  } finally {
    await page.close();
    server.close();
  }
});

test('cookies that a page on another loopback origin sets do not break the window', async () => {
  // Every loopback port shares the cookie jar: forty cookies of 4,000 bytes
  // ride on each request of the window from then on.
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!DOCTYPE html><title>elsewhere</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const page = await main.context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.evaluate(() => {
      for (let i = 0; i < 40; i += 1) document.cookie = `big${i}=${'x'.repeat(3990)}; path=/`;
    });
    await eventually(async () => (await main.context.cookies()).filter((c) => c.name.startsWith('big')).length === 40,
      5000, 'the forty cookies in the jar');
    const reloaded = await main.page.reload();
    assert.equal(reloaded.status(), 200);
    const r = await invokeIn(main.page, 'ping', { after: 'cookies' });
    pings += 1;
    assert.deepEqual(r, { ok: true, value: { after: 'cookies' } });
  } finally {
    await page.evaluate(() => {
      for (let i = 0; i < 40; i += 1) document.cookie = `big${i}=; path=/; max-age=0`;
    });
    await page.close();
    server.close();
  }
  assert.equal(await pingCount(), pings);
});

test('cookies of the window\'s own name that a page on another loopback origin sets do not break it', async () => {
  // As long as the browser keeps them (4,096 bytes of name and value), for
  // every path such a page knows: the one that holds the window's sits
  // beside its own in a Cookie line over 4 KiB.
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!DOCTYPE html><title>elsewhere</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const page = await main.context.newPage();
  const paths = ['/', '/ipc', '/ipc/'];
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.evaluate((list) => {
      for (const path of list) document.cookie = `ostrel_session_main=${path.length}${'x'.repeat(4076)}; path=${path}`;
    }, paths);
    await eventually(async () => (await main.context.cookies()).filter((c) => c.name === 'ostrel_session_main').length === 4,
      5000, 'the three cookies in the jar beside the window\'s own');
    const statuses = await watchStatuses(main.page, '/ipc/ping');
    const r = await invokeIn(main.page, 'ping', { after: 'namesakes' });
    pings += 1;
    assert.deepEqual(r, { ok: true, value: { after: 'namesakes' } });
    const sent = await eventually(() => statuses.find((s) => s.status !== undefined), 5000, 'the ping\'s answer');
    const line = sent.headers.Cookie ?? sent.headers.cookie ?? '';
    assert.ok(line.length > 4096 && line.includes('=1x'), 'the browser sent the one for / beside the window\'s own');
  } finally {
    await page.evaluate((list) => {
      for (const path of list) document.cookie = `ostrel_session_main=; path=${path}; max-age=0`;
    }, paths);
    await page.close();
    server.close();
  }
  assert.equal(await pingCount(), pings);
});

test('a sandboxed frame inside the window\'s page is refused', async () => {
  // Only the frame's own call: the page's count poll (a command this
  // program lacks, so 400) may fall in the same moment.
  const statuses = await watchStatuses(main.page, '/ipc/ping');
  await main.page.evaluate(() => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc = `<script>
      fetch('${new URL('ipc/ping', location.href).href}', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' })
        .finally(() => parent.postMessage('done', '*'));
    <\/script>`;
    addEventListener('message', () => resolve(), { once: true });
    document.body.append(frame);
  }));
  await eventually(() => statuses.some((s) => s.status !== undefined), 10000, 'the frame\'s response');
  assert.deepEqual(statuses.map((s) => s.status), [403]);
  assert.equal(await pingCount(), pings);
});

test('the window\'s own page is refused without its cookie, with a simple type and by GET', async () => {
  // A fresh profile that never attached but knows the window's path: the
  // page loads (assets need no cookie) but cannot invoke.
  const stranger = await browser.newContext();
  const page = await stranger.newPage();
  await page.goto(`${main.base}index.html`);
  const r = await invokeIn(page, 'ping', {});
  assert.equal(r.ok, false);
  await stranger.close();

  const statuses = await main.page.evaluate(async () => {
    const plain = await fetch('ipc/ping', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' });
    const form = await fetch('ipc/ping', { method: 'POST', body: new URLSearchParams({ a: '1' }) });
    const get = await fetch('ipc/ping');
    return [plain.status, form.status, get.status];
  });
  assert.deepEqual(statuses, [403, 403, 403]);
  assert.equal(await pingCount(), pings);
});

test('a wrong Host is refused and a used ticket gives no cookie', async () => {
  const cookies = await main.context.cookies();
  const session = cookies.find((c) => c.name === 'ostrel_session_main');
  assert.ok(session, 'the window has its session cookie');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(`${session.path}/`, new URL(main.base).pathname, 'the cookie goes to the window\'s own path only');
  const port = new URL(main.origin).port;
  const status = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: `${new URL(main.base).pathname}ipc/ping`,
      headers: { Host: `localhost:${port}`, Origin: `http://localhost:${port}`, 'Content-Type': 'application/json',
        Cookie: `${session.name}=${session.value}` } }, (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end('{}');
  });
  assert.equal(status, 403);

  // The start-up line's ticket was used by the window already.
  const late = await browser.newContext();
  const page = await late.newPage();
  const res = await page.goto(program.windows.main);
  assert.equal(res.status(), 403);
  assert.equal((await late.cookies()).length, 0);
  await late.close();
  assert.equal(await pingCount(), pings);
});

test('the page hears its own window\'s focus changes', async () => {
  await main.page.evaluate(async () => {
    const bridge = await import(document.querySelector('link[rel="modulepreload"]').href);
    window.focusLog = [];
    await bridge.currentWindow().onFocusChanged((f) => window.focusLog.push(f));
  });
  await program.control.hotkey('Ctrl+KeyQ');        // the quick list: not this window
  await program.control.hotkey('Ctrl+Backquote');   // main shown and focused
  await program.control.foreground('notepad.exe', 'Untitled');
  const log = await eventually(async () => {
    const l = await main.page.evaluate(() => window.focusLog);
    return l.length >= 2 ? l : null;
  }, 5000, 'two focus events');
  assert.deepEqual(log, [true, false]);
});
