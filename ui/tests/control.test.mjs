// The start-up line and every control route of the model desktop, once
// each, against the program the harness starts; then the desktop page as a
// person opens it.
import assert from 'node:assert/strict';
import http from 'node:http';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { deadline, eventually, invokeIn, launchBrowser, openWindow, startProgram } from './harness.mjs';
import { pngBase64 } from './pages-support.js';

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (program && program.process.exitCode === null) await program.stop();
});

// A 1x1 red PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';

test('the start-up line', () => {
  assert.deepEqual(Object.keys(program.parsed), ['desktop', 'control', 'token', 'windows', 'data_dir']);
  assert.match(program.parsed.desktop, /^http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]{32,}$/);
  assert.equal(new URL(program.parsed.desktop).origin, program.parsed.control);
  assert.match(program.token, /^[0-9a-f]{32,}$/);
  assert.deepEqual(Object.keys(program.windows), ['main', 'quick-list']);
  for (const url of Object.values(program.windows)) assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/attach\?t=[0-9a-f]{32,}$/);
  const origins = new Set([program.parsed.control, ...Object.values(program.windows).map((u) => new URL(u).origin)]);
  assert.equal(origins.size, 3, 'each window and the desktop on an origin of its own');
  assert.equal(program.dataDir, `${program.appdata}/com.ostrel.app`);
});

test('the control routes need the token', async () => {
  for (const auth of [undefined, 'Bearer wrong', `Basic ${program.token}`]) {
    const res = await fetch(`${program.parsed.control}/control/state`, { headers: auth ? { Authorization: auth } : {} });
    assert.equal(res.status, 401);
    assert.ok((await res.json()).error);
  }
  const page = await fetch(`${program.parsed.control}/?key=wrong`);
  assert.equal(page.status, 403);
});

test('the desktop page and the control routes answer on their own Host only', async () => {
  // A name rebound to 127.0.0.1 reaches the port too; the key and the
  // token are still asked for on the right Host.
  const { port, search } = new URL(program.parsed.desktop);
  const ask = (path, host) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, headers: { Host: host, Authorization: `Bearer ${program.token}` } },
      (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
  for (const host of [`localhost:${port}`, `attacker.example:${port}`, `127.0.0.1:${Number(port) + 1}`]) {
    assert.equal(await ask('/control/state', host), 403, host);
    assert.equal(await ask(`/${search}`, host), 403, host);
  }
  assert.equal(await ask('/control/state', `127.0.0.1:${port}`), 200);
  // The refusals did not use up the key: the desktop page's test below
  // opens the page with it.
  assert.equal(await ask('/?key=wrong', `127.0.0.1:${port}`), 403);
  const icon = await fetch(`${program.parsed.control}/favicon.ico`);
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get('content-type'), 'image/png');
});

test('the control port reads a body only for its routes, and one no larger than a person copies', async () => {
  // Each request announces a body and sends none of it: it is answered
  // all the same, and its connection ends.
  const { port } = new URL(program.parsed.control);
  const announce = (method, path, headers) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: { 'Content-Type': 'application/json', ...headers } },
      (res) => { res.resume(); resolve([res.statusCode, res.headers.connection]); });
    req.setTimeout(deadline(), () => req.destroy(new Error(`no answer to ${method} ${path} without its body`)));
    req.on('error', reject);
    req.flushHeaders();
  });
  const auth = { Authorization: `Bearer ${program.token}` };
  const cases = [
    ['POST', '/', { 'Content-Length': 1000 }, 404],
    // A length over the bound is answered as soon as it is stated.
    ['POST', '/', { 'Content-Length': 300e6 }, 413],
    ['POST', '/upload', { ...auth, 'Content-Length': 1000 }, 404],
    ['PUT', '/control/cursor', { ...auth, 'Content-Length': 1000 }, 404],
    ['POST', '/control/nothing', { ...auth, 'Content-Length': 1000 }, 404],
    ['POST', '/control/cursor', { 'Content-Length': 1000 }, 401],
    ['POST', '/control/copy', { ...auth, 'Content-Length': 17 << 20 }, 413],
    ['POST', '/control/copy', { ...auth, 'Transfer-Encoding': 'chunked' }, 411],
  ];
  for (const [method, path, headers, status] of cases) {
    assert.deepEqual(await announce(method, path, headers), [status, 'close'], `${method} ${path} ${JSON.stringify(headers)}`);
  }
  // The desktop page's copy of an image file of 9 MB, 12 MB as base64.
  const png = pngBase64(1600, 1400, [10, 20, 30, 255], { level: 0 });
  assert.ok(png.length > 11e6);
  assert.deepEqual(await program.control.copy({ exe: 'mspaint.exe', title: 'Paint', png_base64: png }), {});
  assert.equal((await program.control.state()).clipboard.png_base64, png);
});

test('every control route once', async () => {
  const c = program.control;
  let state = await c.state();
  for (const key of ['windows', 'tray', 'hotkeys', 'clipboard', 'keys', 'autostart', 'foreground']) assert.ok(key in state, key);
  assert.deepEqual(Object.keys(state.windows), ['main', 'quick-list']);
  assert.deepEqual(state.windows.main, { visible: false, focused: false, x: 0, y: 0, width: 800, height: 640, scale: 1 });
  assert.deepEqual(state.tray.menu, [{ id: 'show', text: 'Open List' }, { id: 'quit', text: 'Quit' }]);
  assert.equal(state.tray.tooltip, 'Ostrel');
  assert.deepEqual(state.hotkeys, ['Ctrl+Backquote', 'Ctrl+KeyQ']);
  assert.deepEqual(state.autostart, { run: null, approved: null });

  // copy: one change with every format, from that program's window.
  assert.deepEqual(await c.copy({ exe: 'notepad.exe', title: 'Untitled', text: 'hello 剪贴板', html: '<b>hi</b>',
    png_base64: PNG, files: ['C:\\a.txt', 'C:\\b c.txt'] }), {});
  state = await c.state();
  assert.deepEqual(state.clipboard, { text: 'hello 剪贴板', html: '<b>hi</b>', files: ['C:\\a.txt', 'C:\\b c.txt'], png_base64: PNG });
  assert.deepEqual(state.foreground, { exe: 'notepad.exe', title: 'Untitled', own: false });
  await assert.rejects(c.copy({ exe: 'notepad.exe', title: 'x' }), /nothing to copy/);

  // foreground
  assert.deepEqual(await c.foreground('KeePass.exe', 'Passwords'), {});
  assert.deepEqual((await c.state()).foreground, { exe: 'KeePass.exe', title: 'Passwords', own: false });

  // foreground-lock and foreground-right: on and off again (what they refuse,
  // the pages' paste tests show).
  assert.deepEqual(await c.foregroundLock(true), {});
  assert.deepEqual(await c.foregroundLock(false), {});
  await assert.rejects(c.foregroundLock('yes'), /refuse must be true or false/);
  assert.deepEqual(await c.foregroundRight(true), {});
  assert.deepEqual(await c.foregroundRight(false), {});
  await assert.rejects(c.foregroundRight(1), /enforce must be true or false/);

  // hotkey: the probe shows main on Ctrl+Backquote.
  assert.deepEqual(await c.hotkey('Ctrl+Backquote'), { handled: true });
  assert.deepEqual(await c.hotkey('Ctrl+Alt+KeyZ'), { handled: false });
  state = await c.state();
  assert.equal(state.windows.main.visible, true);
  assert.equal(state.windows.main.focused, true);
  assert.deepEqual(state.foreground, { exe: 'ostrel.exe', title: 'Ostrel', own: true });

  // focus: into the quick list (shown by its hotkey), then another program.
  await c.hotkey('Ctrl+KeyQ');
  assert.deepEqual(await c.focus('quick-list'), {});
  await eventually(async () => (await c.state()).windows['quick-list'].focused, 3000, 'the quick list focused');
  assert.deepEqual(await c.focus(null), {});
  await eventually(async () => { const s = await c.state(); return !s.windows['quick-list'].visible && !s.windows.main.visible; },
    3000, 'both windows hidden on their loss of focus');
  // A hidden window can be given the focus, and stays hidden.
  assert.deepEqual(await c.focus('main'), {});
  state = await c.state();
  assert.equal(state.windows.main.focused, true);
  assert.equal(state.windows.main.visible, false);
  await c.focus(null);

  // tray: left click shows main; right click shows nothing; the menu item works.
  assert.deepEqual(await c.tray({ click: 'left' }), {});
  assert.equal((await c.state()).windows.main.visible, true);
  assert.deepEqual(await c.tray({ click: 'right' }), {});
  assert.deepEqual(await c.tray({ click: 'double' }), {});
  assert.deepEqual(await c.tray({ menu: 'show' }), {});
  await assert.rejects(c.tray({ menu: 'nothing' }), /no menu item/);

  // close: the probe hides instead.
  assert.deepEqual(await c.close('main'), {});
  await eventually(async () => !(await c.state()).windows.main.visible, 3000, 'main hidden by its close button');

  // dialog: the page's save dialog gets the scripted answers in order.
  const main = await openWindow(browser, program, 'main');
  assert.deepEqual(await c.dialog(['/tmp/ostrel-export.txt', null, { error: 'disk gone' }]), {});
  const save = (name) => invokeIn(main.page, 'dialog:save', { defaultPath: name, filters: [{ name: 'Text', extensions: ['txt'] }] });
  assert.deepEqual(await save('a.txt'), { ok: true, value: '/tmp/ostrel-export.txt' });
  assert.deepEqual(await save('b.txt'), { ok: true, value: null });
  assert.deepEqual(await save('c.txt'), { ok: false, error: 'disk gone' });
  assert.deepEqual(await save('d.txt'), { ok: true, value: null });

  // monitors and cursor: main's scale follows the monitor that holds it.
  assert.deepEqual(await c.monitors([{ x: 0, y: 0, width: 2560, height: 1440, scale: 1.5 },
    { x: 2560, y: 0, width: 1920, height: 1080, scale: 1 }]), {});
  assert.deepEqual(await c.cursor(100, 200), {});
  state = await c.state();
  assert.equal(state.windows.main.scale, 1.5);
  assert.deepEqual(await invokeIn(main.page, 'window:scale_factor'), { ok: true, value: 1.5 });
  assert.deepEqual(await invokeIn(main.page, 'window:cursor_position'), { ok: true, value: { x: 100, y: 200 } });

  // reserve: another program holds a combination (the probe registers at
  // start only, so nothing of it changes here).
  assert.deepEqual(await c.reserve('Ctrl+Shift+KeyV'), {});
  await assert.rejects(c.reserve('nonsense'), /not a key combination/);

  // attach: a fresh ticket opens the quick list in a context of its own.
  const url = await c.attach('quick-list');
  const quick = await openWindow(browser, program, 'quick-list', { url });
  assert.match(new URL(quick.page.url()).pathname, /^\/[0-9a-f]{32}\/quick-list\.html$/);
  assert.deepEqual(await invokeIn(quick.page, 'ping', { from: 'quick' }), { ok: true, value: { from: 'quick' } });
  await assert.rejects(c.attach('settings'), /no window/);
  await quick.context.close();
  await main.context.close();
});

test('the desktop\'s address opens the page in one browser, shows the screen and drives the program', async () => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 800 } });
  const page = await context.newPage();
  await page.goto(program.desktop);
  await page.waitForSelector('#tray[src^="data:image/png"]');
  // A second load of the address by another browser or process (without
  // the first one's cookie) is refused with a page that says why, and no
  // token.
  const again = await fetch(program.desktop);
  assert.equal(again.status, 403);
  assert.match(again.headers.get('content-type'), /^text\/html/);
  const refusal = await again.text();
  assert.match(refusal, /This address has been used/);
  assert.ok(!refusal.includes(program.token));
  // A hotkey from the panel shows main; its page is inside as an iframe on
  // the window's own origin.
  await page.click('#hotkeys button:text("Ctrl+Backquote")');
  const frame = page.locator('iframe[data-label="main"]');
  await eventually(() => frame.isVisible(), 5000, 'the main window drawn');
  const src = await frame.getAttribute('src');
  assert.equal(new URL(src).origin, new URL(program.windows.main).origin);
  // The save dialog's answer it suggests is in the user's own home: in
  // /tmp another user could plant the file an export goes to.
  assert.equal(await page.getAttribute('#savepath', 'placeholder'), join(homedir(), 'ostrel-export.txt'));
  // Another program copies through the panel.
  await page.fill('#text', 'from the panel');
  await page.click('#copy');
  await eventually(async () => (await program.control.state()).clipboard.text === 'from the panel', 3000, 'the panel\'s copy');
  await eventually(async () => !(await frame.isVisible()), 3000, 'main hidden once notepad came to the front');
  // The tray menu on a right click, and its quit item ends the program.
  await page.click('#tray', { button: 'right' });
  await page.click('#menu div:text("Quit")');
  assert.equal(await program.exited, 0);
  await context.close();
});
