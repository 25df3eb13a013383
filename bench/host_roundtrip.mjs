// The loopback host measured from a real page: an invocation round trip
// (the bridge's invoke of a trivial command, through the host and the event
// loop to the handler and back) against a bare fetch of a static asset of
// the same server (the bridge module, decoded anew per request), in one run,
// alternating, on one keep-alive connection. Prints the medians and the
// ratio (goal: at most 1.5, and an invocation under 2 ms at the median).
//
//   node bench/host_roundtrip.mjs [program] [rounds]
// The program defaults to $OSTREL_PROGRAM or the native build's framework
// probe, whose "ping" command answers its arguments.
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

// Checked before the harness (and the browser driver it needs) is loaded.
const path = process.argv[2] ?? process.env.OSTREL_PROGRAM
  ?? resolve(import.meta.dirname, '../build/native/tests/framework-probe');
if (!existsSync(path)) {
  console.error(`host_roundtrip.mjs: no ${path}: build it first (scripts/test makes build/native), or name a program`);
  process.exit(1);
}
const { invokeIn, launchBrowser, openWindow, startProgram } = await import('../ui/tests/harness.mjs');

const program = await startProgram(path);
const rounds = Number(process.argv[3] ?? 2000);
const browser = await launchBrowser();
try {
  const main = await openWindow(browser, program, 'main', { url: program.windows.main });
  await invokeIn(main.page, 'ping', {});  // the module is loaded and the connection open
  const figures = await main.page.evaluate(async (n) => {
    const href = document.querySelector('link[rel="modulepreload"]').href;
    const bridge = await import(href);
    const invoke = [];
    const asset = [];
    for (let i = 0; i < n + 100; i++) {
      let t = performance.now();
      await bridge.invoke('ping', { i });
      const a = performance.now() - t;
      t = performance.now();
      const res = await fetch(href, { cache: 'no-store' });
      await res.arrayBuffer();
      const b = performance.now() - t;
      if (i >= 100) { invoke.push(a); asset.push(b); }  // after a warm-up
    }
    const median = (xs) => { const s = [...xs].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    return { invoke: median(invoke), asset: median(asset) };
  }, rounds);
  const ratio = figures.invoke / figures.asset;
  console.log(`rounds ${rounds}`);
  console.log(`invocation round trip, median: ${figures.invoke.toFixed(3)} ms`);
  console.log(`static asset fetch, median:    ${figures.asset.toFixed(3)} ms`);
  console.log(`ratio: ${ratio.toFixed(2)} (goal <= 1.5; invocation goal < 2 ms)`);
} finally {
  await browser.close();
  await program.stop();
}
