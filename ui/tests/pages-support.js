// What the pages' browser tests share: the model build of `ostrel` started on
// a data directory of its own, its control routes, and its two windows' pages
// in headless Chromium, one browser context (one cookie jar) per window.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { deflateSync } from 'node:zlib';
import * as harness from './harness.mjs';
import { until } from './harness.mjs';

export { deadline, launchBrowser, SLOWDOWN, until } from './harness.mjs';

export const repo = resolve(import.meta.dirname, '..', '..');
export const artifacts = join(repo, 'build', 'ui-artifacts');

// The program the pages' tests drive: $OSTREL_BIN, else the native build's.
export const programPath = () => process.env.OSTREL_BIN ?? join(repo, 'build', 'native', 'app', 'ostrel');

const sql = (value) => (value === null || value === undefined ? 'NULL' : typeof value === 'number' ? String(value) : `'${String(value).replace(/'/g, "''")}'`);

// Fills the store of a stopped program: `clips` oldest first (ids in that
// order), `settings` as key -> text. Many clips go in one transaction, the
// only way to have thousands without the capture pruning them.
export function seedStore(dataDir, { clips = [], settings = {} } = {}) {
  const now = Date.now();
  const lines = ['BEGIN;'];
  clips.forEach((c, i) => {
    lines.push(
      'INSERT INTO clips (type, text, html, image_path, thumb_path, file_paths, source_app, source_title, pinned, created_at) VALUES (' +
        [c.type ?? 'text', c.text ?? '', c.html, c.image_path, c.thumb_path, c.file_paths, c.source_app ?? 'notepad.exe',
          c.source_title ?? '', c.pinned ? 1 : 0, c.created_at ?? now - (clips.length - i) * 1000].map(sql).join(', ') + ');',
    );
  });
  for (const [key, value] of Object.entries(settings)) lines.push(`INSERT OR REPLACE INTO settings (key, value) VALUES (${sql(key)}, ${sql(value)});`);
  lines.push('COMMIT;');
  execFileSync('sqlite3', [join(dataDir, 'ostrel.db')], { input: lines.join('\n'), stdio: ['pipe', 'ignore', 'inherit'] });
}

// Starts `ostrel` on a fresh data directory and waits for its start-up line.
// With `seed`, a first run creates the store, which is filled while no
// program runs. `stop()` quits it through the tray.
export async function startProgram({ seed, home = mkdtempSync(join(tmpdir(), 'ostrel-pages-')) } = {}) {
  if (seed) {
    const first = await startProgram({ home });
    await first.stop({ keep: true });
    seedStore(first.dataDir, seed);
  }
  const started = await harness.startProgram(programPath(), { appdata: home, env: { HOME: home, XDG_DATA_HOME: home } });
  const { control } = started;
  const program = {
    home,
    dataDir: started.dataDir ?? join(home, 'com.ostrel.app'),
    desktop: started.desktop,  // the model desktop page's address
    control,
    state: control.state,
    copy: (clip) => control.copy({ exe: 'notepad.exe', title: 'Untitled - Notepad', ...clip }),
    hotkey: control.hotkey,
    // The window `label` gains the focus the way a user gives it: another
    // program is clicked first when it has the focus (which hides it), then
    // its hotkey shows it with the focus. The quick list's `page` is needed:
    // the page hides its window itself on that focus loss, and that call
    // must have landed before the hotkey shows the window again.
    async focusGain(label, page) {
      if (label === 'quick-list' && !page) throw new Error('focusGain of the quick list needs its page');
      const combo = label === 'main' ? 'Ctrl+Backquote' : 'Ctrl+KeyQ';
      const shown = async () => (await program.state()).windows[label];
      if ((await shown()).visible) {
        const hidden = label === 'quick-list' ? pageHides(page) : null;
        await control.focus(null);
        await until(async () => !(await shown()).visible, { message: `${label} hidden` });
        await hidden;
      }
      await control.hotkey(combo);
      await until(async () => { const w = await shown(); return w.visible && w.focused; }, { message: `${label} focused` });
    },
    // The window `label` shown and focused with a paste target that Windows
    // will not let the program switch to: it was called up over Mail (the
    // target it notes), the user went to Notepad, which hid it, clicked back
    // into it and called it up again, which notes nothing new. Hiding it for
    // a paste puts Notepad in front, and the foreground lock (on from here)
    // refuses the switch to Mail, as Windows does while the browser's window
    // of a page was in front. The quick list's `page` is needed, as for
    // focusGain.
    async refusingTarget(label, page) {
      if (label === 'quick-list' && !page) throw new Error('refusingTarget of the quick list needs its page');
      const combo = label === 'main' ? 'Ctrl+Backquote' : 'Ctrl+KeyQ';
      const shown = async () => (await program.state()).windows[label];
      await control.foreground('mail.exe', 'Inbox - Mail');
      await control.hotkey(combo);
      await until(async () => (await shown()).visible, { message: `${label} shown over Mail` });
      // A click on the taskbar hides it; the taskbar, which is never a paste
      // target, is what the foreground falls back to when the paste hides it.
      const hidden = label === 'quick-list' ? pageHides(page) : null;
      await control.foreground('explorer.exe', 'Taskbar', 'Shell_TrayWnd');
      await until(async () => !(await shown()).visible, { message: `${label} hidden by the taskbar` });
      await hidden;
      await control.focus(label);
      await control.hotkey(combo);
      await until(async () => { const w = await shown(); return w.visible && w.focused; }, { message: `${label} focused again` });
      await control.foregroundLock(true);
    },
    // Quits it through the tray; its data stays with `keep`.
    stop: ({ keep = false } = {}) => started.stop({ keep }),
  };
  return program;
}

// Runs `body` with a program of its own, stopped afterwards whatever happens.
export async function withProgram(options, body) {
  const program = await startProgram(options);
  try {
    return await body(program);
  } finally {
    await program.stop();
  }
}

// Opens a window's page in a context of its own through a fresh attach URL,
// once its start-up has ended. The page.
export async function openWindow(browser, program, label, contextOptions = {}) {
  return (await harness.openWindow(browser, program, label, { contextOptions, ready: whenStarted })).page;
}

// Runs `load` (a navigation) and waits for the page's start-up to end, which
// both pages close by subscribing to their window's focus changes: the
// subscription is answered, and the event stream that carries the focus
// changes is open (a focus change before that would not reach the page).
export async function whenStarted(page, load) {
  const subscribed = page.waitForResponse((r) => r.url().endsWith('/ipc/event%3Alisten'));
  const streaming = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/events'));
  await load();
  await subscribed;
  await streaming;
}

const isHide = (response) => response.url().endsWith('/ipc/window%3Ahide');

// Resolves once `page` has had its own window hidden (the answer of its
// next window:hide has come back).
export function pageHides(page) {
  return page.waitForResponse(isHide);
}

// The number of answers to `page`'s window:hide calls from now on, as a
// function that reads it.
export function countHides(page) {
  let n = 0;
  page.on('response', (r) => { if (isHide(r)) n += 1; });
  return () => n;
}

export const reloadPage = (page) => whenStarted(page, () => page.reload());

// Calls a command from inside the page through the page's own bridge
// module: its value, or a rejection with its error text.
export async function invokeIn(page, name, args = {}) {
  const answer = await harness.invokeIn(page, name, args);
  if (!answer.ok) throw new Error(String(answer.error));
  return answer.value;
}

// Copies `clip` in another program and waits until the program has stored
// it: copies that follow each other faster than the capture reads them may
// leave only the last one, as on a real desktop.
export async function copyCaptured(page, program, clip) {
  const before = await invokeIn(page, 'get_clip_count');
  await program.copy(clip);
  await until(async () => (await invokeIn(page, 'get_clip_count')) > before, { message: `the copy ${JSON.stringify(clip).slice(0, 60)} captured` });
}

// Records every invocation the page sends: [{ name, args }].
export function recordInvocations(page) {
  const calls = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    const ipc = url.pathname.match(/^\/[0-9a-f]+\/ipc\/(.*)$/);
    if (request.method() !== 'POST' || !ipc) return;
    let args = null;
    try {
      args = JSON.parse(request.postData() ?? 'null');
    } catch {
      args = request.postData();
    }
    calls.push({ name: decodeURIComponent(ipc[1]), args });
  });
  return calls;
}

// A loopback listener that counts every connection offered to it, whatever
// it would carry (a bare preconnect too): { url, offered(), settle(page),
// close() }. `settle(page)` has the page fetch from a second listener and
// load a frame of it, and waits for both: what the page had set going
// before (a load, a frame's navigation) has been offered by then.
export async function connectionCounter() {
  let offered = 0;
  const named = net.createServer((socket) => { offered += 1; socket.destroy(); });
  const sentinel = http.createServer((req, res) => { res.end('<!DOCTYPE html><title>sentinel</title>'); });
  await Promise.all([named, sentinel].map((s) => new Promise((r) => s.listen(0, '127.0.0.1', r))));
  let settles = 0;
  return {
    url: `http://127.0.0.1:${named.address().port}`,
    offered: () => offered,
    settle: (page) => page.evaluate(async (url) => {
      await fetch(url, { mode: 'no-cors', cache: 'no-store' });
      const frame = document.createElement('iframe');
      frame.style.display = 'none';
      const loaded = new Promise((r) => { frame.onload = r; });
      frame.src = url;
      document.body.append(frame);
      await loaded;
      frame.remove();
    }, `http://127.0.0.1:${sentinel.address().port}/${++settles}`),
    close: () => { named.close(); sentinel.close(); },
  };
}

// Whether `page` shows the light palette (the class "light" on its root
// element, which both pages set from their theme).
export const isLight = (page) => page.evaluate(() => document.documentElement.classList.contains('light'));

export async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const path = join(artifacts, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// A PNG of w x h in one colour, as base64 (for copies of images); `deflate`
// goes to zlib ({ level: 0 } for a PNG as large as its pixels).
export function pngBase64(w, h, rgba = [80, 140, 220, 255], deflate = {}) {
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) {
      c ^= byte;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set(rgba, y * (w * 4 + 1) + 1 + x * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, deflate)), chunk('IEND', Buffer.alloc(0)),
  ]).toString('base64');
}
