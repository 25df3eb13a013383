// Benchmark of the main page's list with 10,000 clips, against a bare page
// that renders the same rows into the same virtual window with plain DOM
// calls and the same style sheet, in the same browser and the same run.
//
//   node bench/main-list.mjs        (in ui/, after a build of the model
//                                    program; OSTREL_BIN may name it)
//
// It prints figures and ratios; it is not a test and never fails on time.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openWindow, startProgram } from '../tests/pages-support.js';
import { median } from './figures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const CLIPS = 10000;
const LOADS = 7;
const KEYS = 40;
const ROW = 62;
const OVERSCAN = 6;

const words = ['alpha', 'build', 'commit', 'deploy', 'error', 'fix', 'git', 'hello', 'issue', 'json', 'kernel', 'lambda', 'merge', 'null'];
const apps = ['chrome.exe', 'Code.exe', 'notepad.exe', 'WindowsTerminal.exe', 'WeChat.exe'];
const clips = Array.from({ length: CLIPS }, (_, i) => ({
  text: `${words[i % words.length]} ${i} ${words[(i * 7) % words.length]} ${'text of a copied line '.repeat(1 + (i % 9))}`,
  source_app: apps[i % apps.length],
  created_at: Date.now() - (CLIPS - i) * 60000,
}));

// Timestamps inside the page: when the list's data has been read off the
// wire, when the whole list is laid out (its first rows in view, in a spacer
// of `fullHeight`: the page shows the first rows of a reload before the
// rest), and for each keystroke when it went down and when the list it
// changed was laid out.
const instrument = (fullHeight) => {
  const bench = (window.__bench = { dataAt: 0, renderedAt: 0, keys: [] });
  const fetch0 = window.fetch;
  window.fetch = async (...args) => {
    const response = await fetch0(...args);
    const url = String(args[0]);
    if (/(^|\/)ipc\/(get_clips|get_clip_count)$/.test(url) && !bench.renderedAt) {
      const text = response.text.bind(response);
      response.text = async () => {
        const body = await text();
        bench.dataAt = Math.max(bench.dataAt, performance.now());
        return body;
      };
    }
    return response;
  };
  window.addEventListener('keydown', () => { bench.keys.push({ down: performance.now(), done: 0 }); }, true);
  new MutationObserver(() => {
    const list = document.querySelector('.list-wrap');
    if (!list) return;
    void list.offsetHeight; // lay out what changed
    const now = performance.now();
    if (!bench.renderedAt && document.querySelector('.list-window .item')
      && document.querySelector('.list-spacer')?.style.height === fullHeight) bench.renderedAt = now;
    const key = bench.keys.at(-1);
    if (key && !key.done) key.done = now;
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['style'] });
};

const BARE = `<!DOCTYPE html>
<html><head><meta charset="UTF-8"><link rel="stylesheet" href="/style.css">
<style>.bare { display: flex; flex-direction: column; height: 100vh; } .bare .list-wrap { flex: none; }</style></head>
<body><div class="bare"><input id="q" class="searchbar"><main class="list-wrap" id="list"><div class="list-spacer" id="spacer"><div class="list-window" id="win"></div></div></main></div>
<script type="module">
import { highlight } from '/highlight.js';
const bench = (window.__bench = { dataAt: 0, renderedAt: 0, keys: [] });
const list = document.getElementById('list'), spacer = document.getElementById('spacer'), win = document.getElementById('win');
const q = document.getElementById('q');
list.style.width = WIDTHpx; list.style.height = HEIGHTpx;
let all = [], shown = [], folded = null, query = '';
const label = { image: '图片', files: '文件', rich: '富文本' };
function row(c) {
  const item = document.createElement('div'); item.className = 'item';
  const dot = document.createElement('span'); dot.className = 'sel-dot';
  const type = document.createElement('span'); type.className = 'type ' + c.clip_type; type.textContent = label[c.clip_type] ?? '文本';
  const body = document.createElement('div'); body.className = 'body';
  const preview = document.createElement('div'); preview.className = 'preview';
  for (const p of highlight(c.preview, q.value)) {
    if (p.hit) { const m = document.createElement('mark'); m.textContent = p.text; preview.append(m); } else preview.append(p.text);
  }
  const meta = document.createElement('div'); meta.className = 'meta';
  meta.textContent = c.source_app + ' · ' + Math.floor((Date.now() - c.created_at) / 60000) + '分钟前';
  body.append(preview, meta); item.append(dot, type, body);
  return item;
}
function draw() {
  const s = list.scrollTop, h = list.clientHeight, n = shown.length;
  const first = Math.max(0, Math.floor(s / ROW) - OVERSCAN), end = Math.min(n, Math.ceil((s + h) / ROW) + OVERSCAN);
  spacer.style.height = n * ROW + 'px';
  win.style.transform = 'translateY(' + first * ROW + 'px)';
  win.replaceChildren(...shown.slice(first, Math.max(first, end)).map(row));
  void list.offsetHeight;
}
function filter() {
  query = q.value.trim().toLowerCase();
  if (!query) { shown = all; return; }
  folded ??= all.map((c) => [c.preview.toLowerCase(), c.source_app.toLowerCase()]);
  shown = all.filter((c, i) => folded[i][0].includes(query) || folded[i][1].includes(query));
}
window.addEventListener('keydown', () => { bench.keys.push({ down: performance.now(), done: 0 }); }, true);
q.addEventListener('input', () => { filter(); list.scrollTop = 0; draw(); bench.keys.at(-1).done = performance.now(); });
list.addEventListener('scroll', draw, { passive: true });
const text = await (await fetch('/data')).text();
bench.dataAt = performance.now();
all = JSON.parse(text).sort((a, b) => (b.pinned - a.pinned));
shown = all;
draw();
bench.renderedAt = performance.now();
</script></body></html>`;

async function main() {
  const program = await startProgram({ seed: { clips } });
  const browser = await launchBrowser();
  const server = http.createServer();
  try {
    const page = await openWindow(browser, program, 'main', {});
    await page.addInitScript(instrument, `${CLIPS * ROW}px`);
    await page.reload();
    await page.waitForSelector('.list-window .item');
    const rows = await page.evaluate(async () => {
      const bridge = await import(document.querySelector('link[rel="modulepreload"]').href);
      return bridge.invoke('get_clips', { limit: 10000 });
    });
    const box = await page.locator('.list-wrap').evaluate((l) => ({ width: l.clientWidth + 16, height: l.clientHeight }));

    // The style sheet the program serves, so both pages lay out the same rules.
    const css = await page.evaluate(async () => (await fetch(document.querySelector('link[rel="stylesheet"]').href)).text());
    const bare = BARE.replace('WIDTHpx', `'${box.width}px'`).replace('HEIGHTpx', `'${box.height}px'`)
      .replace('const bench', `const ROW = ${ROW}, OVERSCAN = ${OVERSCAN};\nconst bench`);
    const data = JSON.stringify(rows);
    server.on('request', (req, res) => {
      const routes = {
        '/': ['text/html', bare],
        '/style.css': ['text/css', css],
        '/highlight.js': ['text/javascript', readFileSync(join(here, '..', 'src', 'highlight.js'))],
        '/data': ['application/json', data],
      };
      const [type, body] = routes[req.url] ?? ['text/plain', ''];
      res.writeHead(routes[req.url] ? 200 : 404, { 'Content-Type': type });
      res.end(body);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const bareUrl = `http://127.0.0.1:${server.address().port}/`;
    const barePage = await (await browser.newContext({ viewport: { width: 800, height: 640 } })).newPage();

    const firstRender = async (p, load) => {
      const times = [];
      for (let i = 0; i < LOADS; i++) {
        await load();
        await p.waitForFunction(() => window.__bench?.renderedAt > 0);
        times.push(await p.evaluate(() => window.__bench.renderedAt - window.__bench.dataAt));
      }
      return median(times);
    };
    const vueFirst = await firstRender(page, () => page.reload());
    const bareFirst = await firstRender(barePage, () => barePage.goto(bareUrl));

    // Keystrokes that change the list each time: a word typed letter by
    // letter, then taken back letter by letter.
    const keystrokes = async (p, selector) => {
      await p.click(selector);
      await p.evaluate(() => { window.__bench.keys = []; });
      const word = 'kernel';
      for (let i = 0; i < KEYS; i++) {
        const typed = await p.inputValue(selector);
        const forward = Math.floor(i / word.length) % 2 === 0;
        if (forward) await p.keyboard.type(word[typed.length]);
        else await p.keyboard.press('Backspace');
        await p.waitForFunction(() => window.__bench.keys.at(-1)?.done > 0);
      }
      return median(await p.evaluate(() => window.__bench.keys.map((k) => k.done - k.down)));
    };
    const vueKey = await keystrokes(page, '.searchbar input');
    const bareKey = await keystrokes(barePage, '#q');

    // Scrolling the whole list: how many history rows exist at any point.
    await page.fill('.searchbar input', '');
    const scroll = await page.evaluate(async () => {
      const list = document.querySelector('.list-wrap');
      let most = 0;
      for (let y = 0; y <= list.scrollHeight; y += list.clientHeight / 2) {
        list.scrollTop = y;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        most = Math.max(most, list.querySelectorAll('.list-window .item').length);
      }
      return { most, height: list.clientHeight };
    });
    const windowRows = Math.ceil(scroll.height / ROW) + 1 + 2 * OVERSCAN;

    const ms = (x) => `${x.toFixed(2)} ms`;
    console.log(`main list, ${CLIPS} clips (medians; ${LOADS} loads, ${KEYS} keystrokes)`);
    console.log(`  first render   page ${ms(vueFirst)}  bare ${ms(bareFirst)}  ratio ${(vueFirst / bareFirst).toFixed(2)} (target <= 2)`);
    console.log(`  one keystroke  page ${ms(vueKey)}  bare ${ms(bareKey)}  ratio ${(vueKey / bareKey).toFixed(2)} (target <= 2; page under 16 ms: ${vueKey < 16 ? 'yes' : 'NO'})`);
    console.log(`  scrolling      at most ${scroll.most} history rows drawn; the window holds ${windowRows} (${scroll.most <= windowRows ? 'within' : 'OVER'})`);
  } finally {
    server.close();
    await browser.close();
    await program.stop();
  }
}

await main();
