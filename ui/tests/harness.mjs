// The browser tests' harness: starts a program binary of the model build on
// a fresh data folder, reads its start-up line, opens its windows in
// browser contexts of their own (a context is a cookie jar, as a web view
// would be), and calls the model desktop's control routes. It builds
// nothing: the binary comes from the caller (OSTREL_PROGRAM, set by
// scripts/test, or the path given to startProgram).
//
//   import { startProgram, launchBrowser, openWindow, invokeIn } from './harness.mjs';
//   const program = await startProgram();            // OSTREL_PROGRAM
//   const browser = await launchBrowser();
//   const main = await openWindow(browser, program, 'main');
//   await invokeIn(main.page, 'get_clip_count');     // through the page's own bridge
//   await program.control.hotkey('Ctrl+Backquote');
//   const state = await program.control.state();
//   await main.context.close(); await browser.close();
//   const code = await program.stop();               // the tray's quit; the exit code
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const here = import.meta.dirname;

// The program the tests drive: $OSTREL_PROGRAM, else the framework's probe
// of the native build.
export function programPath() {
  return process.env.OSTREL_PROGRAM ?? resolve(here, '../../build/native/tests/framework-probe');
}

// Starts `binary` with APPDATA in `appdata` (a fresh folder unless given)
// and resolves once its start-up line has been read: { line, desktop,
// control (routes, below), token, windows, dataDir, appdata, process,
// stop(), exited (a promise of the exit code) }.
export async function startProgram(binary = programPath(), {
  env = {}, args = [], timeoutMs = DEADLINE_MS, appdata = mkdtempSync(join(tmpdir(), 'ostrel-browser-')),
} = {}) {
  const child = spawn(binary, args, {
    env: { ...process.env, APPDATA: appdata, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((res) => child.on('exit', (code, signal) => res(signal ? signal : code)));
  const lines = createInterface({ input: child.stdout });
  const line = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`no start-up line within ${deadline(timeoutMs)} ms; stderr: ${stderr}`)), deadline(timeoutMs));
    lines.once('line', (text) => { clearTimeout(timer); res(text); });
    exited.then((code) => { clearTimeout(timer); rej(new Error(`the program ended (${code}) before its start-up line; stderr: ${stderr}`)); });
  }).catch((error) => {
    // A program left running would keep the test run from ever ending.
    child.kill('SIGKILL');
    rmSync(appdata, { recursive: true, force: true });
    throw error;
  });
  const parsed = JSON.parse(line);
  const program = {
    line,
    parsed,
    desktop: parsed.desktop,
    token: parsed.token,
    windows: parsed.windows,
    dataDir: parsed.data_dir,
    appdata,
    process: child,
    exited,
    stderr: () => stderr,
  };
  program.control = controlRoutes(parsed.control, parsed.token);
  // Ends the program through the tray's quit item; kills it when that does
  // not end it within `timeoutMs`. Removes its folder unless `keep` (a later
  // program may start on the same data). Resolves to the exit code.
  program.stop = async ({ timeoutMs = DEADLINE_MS, keep = false } = {}) => {
    if (child.exitCode === null && child.signalCode === null) {
      await program.control.post('tray', { menu: 'quit' }).catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), deadline(timeoutMs));
      await exited;
      clearTimeout(timer);
    }
    if (!keep) rmSync(appdata, { recursive: true, force: true });
    return exited;
  };
  return program;
}

// The control routes of the model desktop, each a function that resolves
// to the parsed answer (and rejects with the route's error text).
export function controlRoutes(base, token) {
  async function call(method, route, body) {
    const res = await fetch(`${base}/control/${route}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json().catch(() => null);
    if (!res.ok) {
      const err = new Error(answer?.error ?? `HTTP ${res.status}`);
      err.status = res.status;
      throw err;
    }
    return answer;
  }
  return {
    base,
    post: (route, body) => call('POST', route, body),
    state: () => call('GET', 'state'),
    copy: (body) => call('POST', 'copy', body),
    // `cls`: the window's class, e.g. the taskbar's, 'Shell_TrayWnd'.
    foreground: (exe, title, cls) => call('POST', 'foreground', cls ? { exe, title, class: cls } : { exe, title }),
    // While on, the program's switches of the foreground window are refused
    // whenever a window is in front.
    foregroundLock: (refuse) => call('POST', 'foreground-lock', { refuse }),
    // While on, the program brings a window to the front only while the
    // user's last input went to it (a hotkey's press), as Windows rules.
    foregroundRight: (enforce) => call('POST', 'foreground-right', { enforce }),
    hotkey: (combo) => call('POST', 'hotkey', { combo }),
    reserve: (combo) => call('POST', 'reserve', { combo }),
    tray: (body) => call('POST', 'tray', body),
    focus: (label) => call('POST', 'focus', { label }),
    close: (label) => call('POST', 'close', { label }),
    dialog: (save) => call('POST', 'dialog', { save }),
    monitors: (list) => call('POST', 'monitors', list),
    cursor: (x, y) => call('POST', 'cursor', { x, y }),
    attach: async (label) => (await call('POST', 'attach', { label })).url,
  };
}

// Debian's chromium, headless, as the machine's notes measured it; sandboxed
// frames stay in their page's process, so that the page's own DevTools
// session (watchStatuses) sees their requests too.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=IsolateSandboxedIframes'],
  });
}

// The HTTP status of every request of `page` (its frames included) whose URL
// contains `part`, as the server sent it, also where CORS hides it from the
// page: resolves to a live array of { url, status, headers } (the request
// headers the browser sent), each entry filled in as the browser reports it
// (status undefined until the answer is in).
export async function watchStatuses(page, part = '/ipc/') {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const byId = new Map();
  const seen = [];
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, { url: undefined, status: undefined, headers: {} });
    return byId.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => {
    const item = entry(e.requestId);
    item.url = e.request.url;
    if (item.url.includes(part) && !seen.includes(item)) seen.push(item);
  });
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => { entry(e.requestId).headers = e.headers; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).status = e.statusCode; });
  cdp.on('Network.responseReceived', (e) => { entry(e.requestId).status ??= e.response.status || undefined; });
  return seen;
}

// Opens the window `label` of `program` in a browser context of its own
// (fresh attach URL; the start-up line's URL when `url` is given) and
// waits for its page to load; `contextOptions` go to the context, and
// `ready(page, go)` may wait for more than the load around the navigation
// `go`. { context, page, origin, base }: `base` is the folder of the page's
// address, below which the window's routes lie ("http://127.0.0.1:P/<secret>/").
export async function openWindow(browser, program, label, {
  url, viewport, deviceScaleFactor = 1, contextOptions = {}, ready = (page, go) => go(),
} = {}) {
  const sizes = { main: { width: 800, height: 640 }, 'quick-list': { width: 420, height: 270 } };
  const context = await browser.newContext({ viewport: viewport ?? sizes[label] ?? sizes.main, deviceScaleFactor, ...contextOptions });
  const page = await context.newPage();
  const target = url ?? await program.control.attach(label);
  await ready(page, () => page.goto(target));
  return { context, page, origin: new URL(target).origin, base: new URL('.', page.url()).href };
}

// Calls the page's own bridge module (the module its document preloads)
// from inside the page: invoke(name, args). Resolves to
// { ok: true, value } or { ok: false, error }.
export function invokeIn(page, name, args) {
  return page.evaluate(async ([n, a]) => {
    const href = document.querySelector('link[rel="modulepreload"]')?.href;
    const bridge = await import(href);
    try {
      return { ok: true, value: await bridge.invoke(n, a) };
    } catch (error) {
      return { ok: false, error };
    }
  }, [name, args]);
}

// How long a wait for a condition may take before the test fails: long, for
// a loaded or a two-core machine is slower by far than the one a test was
// written on, and a wait ends as soon as its condition holds.
// OSTREL_TEST_SLOWDOWN (a factor, 1 when unset) stretches every deadline
// for a machine slower still. How fast something must be is shown by a
// benchmark, not by these.
export const SLOWDOWN = Number(process.env.OSTREL_TEST_SLOWDOWN) > 0 ? Number(process.env.OSTREL_TEST_SLOWDOWN) : 1;
export const DEADLINE_MS = 30000 * SLOWDOWN;
// A deadline for a wait that its caller put at `ms`: stretched by the
// slowdown, and never shorter than the shared one.
export const deadline = (ms = 0) => Math.max(ms * SLOWDOWN, DEADLINE_MS);

// Polls `check` (async) every `interval` ms until it returns a truthy value,
// which it resolves to; rejects after deadline(`timeout`) ms naming
// `message`.
export async function until(check, { timeout = DEADLINE_MS, interval = 25, message = 'condition' } = {}) {
  const end = Date.now() + deadline(timeout);
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// until() with the time and the message as plain arguments.
export const eventually = (probe, ms = DEADLINE_MS, what = 'condition') => until(probe, { timeout: ms, message: what });
