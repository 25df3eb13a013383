// The main page's list load as a round trip from the page: invoke
// ('get_clips', { limit: 10000 }) through the bridge on a store of 100,000
// clips, parsed answer in hand, against a bare fetch (text read, parsed)
// of a file of the same size from the same loopback host, in the same page
// and the same run. Measured twice: as the browser asks (it accepts
// compressed answers), and with a window whose requests ask for none, which
// shows what the host's compression of the answer costs.
//
//   node bench/commands-roundtrip.mjs   (in ui/, after a build of the pages
//                                        and of the model program; OSTREL_BIN
//                                        may name the program)
//
// It prints figures and their ratio; it is not a test and never fails on time.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openWindow, startProgram } from '../tests/pages-support.js';
import { median } from './figures.mjs';

const CLIPS = 100000;
const LIMIT = 10000;
const RUNS = 9;

const words = ['meeting', 'notes', 'https://example.com/a?b=c', '合同', 'invoice', 'TODO', 'lorem', '"quoted"', 'tab\there'];
const clips = Array.from({ length: CLIPS }, (_, i) => ({
  text: Array.from({ length: 5 + (i % 60) }, (_, w) => words[(i * 7 + w) % words.length]).join(' '),
  source_app: `app${i % 7}.exe`,
  pinned: i % 500 === 0,
}));

const browser = await launchBrowser();
const program = await startProgram({ seed: { clips } });
async function measure(contextOptions) {
  const page = await openWindow(browser, program, 'main', contextOptions);
  // The answer's size, and a file of exactly that size in the data directory.
  const size = await page.evaluate(async (limit) => {
    const response = await fetch('ipc/get_clips', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ limit }),
    });
    return new TextEncoder().encode(await response.text()).length;
  }, LIMIT);
  const file = join(program.dataDir, 'roundtrip-floor.json');
  writeFileSync(file, `[${'0,'.repeat(Math.floor((size - 3) / 2))}0]`.padEnd(size, ' '));

  const times = await page.evaluate(async ([limit, path, runs]) => {
    const bridge = await import(document.querySelector('link[rel="modulepreload"]').href);
    const url = bridge.localFileUrl(path);
    const out = { invoke: [], fetch: [] };
    for (let i = 0; i < runs; i++) {
      let t = performance.now();
      const list = await bridge.invoke('get_clips', { limit });
      out.invoke.push(performance.now() - t);
      if (list.length !== limit) throw new Error(`got ${list.length} clips`);
      t = performance.now();
      JSON.parse(await (await fetch(url, { cache: 'no-store' })).text());
      out.fetch.push(performance.now() - t);
    }
    const entry = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/ipc/get_clips'));
    return { ...out, encoded: entry?.encodedBodySize ?? 0 };
  }, [LIMIT, file, RUNS]);
  await page.context().close();
  return { size, ...times };
}

try {
  for (const [label, options] of [
    ['as the browser asks', {}],
    ['no compression asked', { extraHTTPHeaders: { 'Accept-Encoding': 'identity' } }],
  ]) {
    const m = await measure(options);
    const invoke = median(m.invoke);
    const bare = median(m.fetch);
    console.log(`${label}: get_clips (limit ${LIMIT}, ${CLIPS} clips) answers ${m.size} bytes, ${m.encoded} on the wire`);
    console.log(`  round trip through the bridge, median of ${RUNS}: ${invoke.toFixed(1)} ms`);
    console.log(`  bare fetch of a file of the same size:        ${bare.toFixed(1)} ms`);
    console.log(`  ratio: ${(invoke / bare).toFixed(2)}`);
  }
} finally {
  await program.stop();
  await browser.close();
}
