// Benchmark of what a user waits for at the evoke hotkey: from the press to
// the row of the clip just copied painted in the main window, with 20,
// 10,000 and 100,000 clips in the store. Three programs run at once, one
// store each, their main pages in one browser; the rounds alternate between
// them, so that the machine's load weighs on every size alike, and the
// 20-clip store is the floor the others are measured against.
//
//   node bench/hotkey-paint.mjs     (in ui/, after a build of the model
//                                    program; OSTREL_BIN may name it)
//
// Each round: another program copies a new clip while the window is hidden;
// once it is stored (and the oldest clip deleted, so that the count poll
// does not reload), the hotkey is pressed and the time runs until the row is
// painted (the frame after the row is in the document). A round in which
// the page's own count poll brought the row before the press is not
// counted. The page side (from the window's focus event to the paint) is
// shown too, and of it the wait for the answer of the list's first rows,
// most of which the program spends in the store. Progress goes to standard
// error. It prints figures and ratios; it is not a test and never fails on
// time.
import { existsSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { invokeIn, launchBrowser, openWindow, programPath, startProgram, until } from '../tests/pages-support.js';
import { median } from './figures.mjs';

if (!existsSync(programPath())) {
  console.error(`hotkey-paint.mjs: no ${programPath()}: build it first (scripts/test makes build/native), or name it in OSTREL_BIN`);
  process.exit(1);
}

const SIZES = [20, 10000, 100000];
const ROUNDS = Number(process.env.OSTREL_BENCH_ROUNDS) > 0 ? Number(process.env.OSTREL_BENCH_ROUNDS) : 25;
const WARMUP = 2;
const PINNED = 2;
const LISTED = 10000; // the most clips the page holds
const ROW = 62;
const SETTLE_MS = 300;

const words = ['alpha', 'build', 'commit', 'deploy', 'error', 'fix', 'git', 'hello', 'issue', 'json', 'kernel', 'lambda', 'merge', 'null'];
const apps = ['chrome.exe', 'Code.exe', 'notepad.exe', 'WindowsTerminal.exe', 'WeChat.exe'];
function seed(size) {
  const now = Date.now();
  const clips = Array.from({ length: size }, (_, i) => ({
    text: `${words[i % words.length]} ${i} ${words[(i * 7) % words.length]} ${'text of a copied line '.repeat(1 + (i % 9))}`,
    source_app: apps[i % apps.length],
    pinned: i < PINNED,
    created_at: now - (size - i) * 60000,
  }));
  // No pruning: the store keeps every clip the benchmark copies.
  return { clips, settings: { max_clips: '1000000' } };
}

// In the page: `window.__want` names the text of the row waited for; once a
// row with it is in the list, the page calls `__painted` after the next
// frame. The time of the window's last focus event is kept too.
function instrument() {
  window.__want = null;
  window.__focusAt = 0;
  window.__paintedAt = 0;
  const Source = window.EventSource;
  window.EventSource = function (...args) {
    const source = new Source(...args);
    source.addEventListener('focus', (e) => {
      if (e.data !== 'true') return;
      window.__focusAt = performance.now();
      window.__headAt = 0;
    });
    return source;
  };
  window.EventSource.prototype = Source.prototype;
  // When the first list answer after the focus event is in.
  const fetch0 = window.fetch;
  window.fetch = async (...args) => {
    const response = await fetch0(...args);
    if (/(^|\/)ipc\/get_clips$/.test(String(args[0])) && window.__focusAt && !window.__headAt) window.__headAt = performance.now();
    return response;
  };
  const shows = () => [...document.querySelectorAll('.list-wrap .item .preview')].some((p) => p.textContent === window.__want);
  new MutationObserver(() => {
    if (!window.__want || window.__paintedAt || !shows()) return;
    window.__paintedAt = -1;
    requestAnimationFrame(() => setTimeout(() => {
      window.__paintedAt = performance.now();
      window.__painted();
    }, 0));
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

async function prepare(browser, size) {
  const program = await startProgram({ seed: seed(size) });
  const page = await openWindow(browser, program, 'main');
  let painted = null;
  await page.exposeFunction('__painted', () => { painted?.(performance.now()); });
  await page.addInitScript(instrument);
  await page.reload();
  await page.waitForSelector('.list-window .item');
  const state = { size, program, page, copies: 0, oldest: PINNED + 1, total: [], side: [], head: [], skipped: 0 };
  state.nextPaint = () => new Promise((r) => { painted = r; });
  return state;
}

// The list holds what the store answers: every clip up to the page's limit,
// the pinned ones in their own section.
const historyHeight = (count) => `${(Math.min(count, LISTED) - PINNED) * ROW}px`;

async function round(s, counted) {
  const { page, program } = s;
  const text = `bench clip ${s.size} ${++s.copies}`;
  const count = await invokeIn(page, 'get_clip_count');
  const paint = s.nextPaint();
  await page.evaluate((want) => { window.__want = want; window.__paintedAt = 0; }, text);
  // Copied in another program, whose window comes to the front: the main
  // window is hidden by then. The oldest unpinned clip goes, so that the
  // count stays and the page's count poll does not bring the row; the
  // user's focus gain does.
  await program.copy({ exe: 'notepad.exe', title: 'bench.txt - Notepad', text });
  await until(async () => (await invokeIn(page, 'get_clip_count')) === count + 1, { message: `${text} stored` });
  await invokeIn(page, 'delete_clip', { id: s.oldest++ });
  // The writer prunes after each insert: a user calls the window up later.
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const t0 = performance.now();
  await program.hotkey('Ctrl+Backquote');
  const t1 = await paint;
  const [side, head] = await page.evaluate(() => [window.__paintedAt - window.__focusAt, window.__headAt - window.__focusAt]);
  // Whatever the reload does after the paint is done before the next round.
  await page.waitForFunction((h) => document.querySelector('.list-spacer')?.style.height === h, historyHeight(count));
  await until(async () => (await program.state()).windows.main.focused, { message: 'the main window focused' });
  await program.control.focus(null);
  await until(async () => !(await program.state()).windows.main.visible, { message: 'the main window hidden' });
  if (t1 < t0) s.skipped += 1;
  else if (counted) {
    s.total.push(t1 - t0);
    s.side.push(side);
    s.head.push(head);
  }
}

async function main() {
  const browser = await launchBrowser();
  const stores = [];
  try {
    for (const size of SIZES) {
      process.stderr.write(`store of ${size} clips\n`);
      stores.push(await prepare(browser, size));
    }
    for (let r = 0; r < WARMUP + ROUNDS; r++) {
      process.stderr.write(`round ${r + 1} of ${WARMUP + ROUNDS}\n`);
      // Each size in turn first, so that none always follows another.
      for (let k = 0; k < stores.length; k++) await round(stores[(r + k) % stores.length], r >= WARMUP);
    }
    const floor = median(stores[0].total);
    const ms = (x) => `${x.toFixed(1).padStart(6)} ms`;
    const targets = { 10000: 1.2, 100000: 1.5 };
    console.log(`evoke hotkey to the newest row painted (medians of ${ROUNDS} rounds, alternating)`);
    for (const s of stores) {
      const total = median(s.total);
      const target = targets[s.size] ? `  (target <= ${targets[s.size]})` : '  (floor)';
      console.log(`  ${String(s.size).padStart(6)} clips  ${ms(total)}  page side ${ms(median(s.side))} (first rows in ${ms(median(s.head))})`
        + `  ratio ${(total / floor).toFixed(2)}${target}${s.skipped ? `  ${s.skipped} round(s) not counted` : ''}`);
    }
  } finally {
    await browser.close();
    for (const s of stores) await s.program.stop();
  }
}

await main();
