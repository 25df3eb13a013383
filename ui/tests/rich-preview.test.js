// The rich preview against hostile and malformed HTML: whatever a copied
// clip holds, the page goes on working, nothing that frames a document
// reaches the preview's frame, and nothing in the frame (a click, a hover,
// a key) opens a connection or navigates it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectionCounter, launchBrowser, openWindow, pngBase64, screenshot, until, withProgram } from './pages-support.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const FRAME_LIKE = ['iframe', 'frame', 'frameset', 'object', 'embed', 'portal', 'fencedframe'];

// One rich clip per case, seeded so that the list shows them in the order of
// the table. The clip's title names its case: the frame's document shows
// which clip it holds (a title lands in the head whatever follows it).
const richClips = (cases) => [...cases].reverse().map(([name, body]) => ({ type: 'rich', text: name, html: `<title>${name}</title>${body}` }));

const rowOf = (page, name) => page.locator('.list-wrap .item', { has: page.locator(`.preview:text-is("${name}")`) });

// Waits until the preview's frame holds the document of the clip `name`;
// the frame.
async function previewFrame(page, name) {
  const holds = async () => {
    const handle = await page.$('iframe.rich-frame');
    const frame = await handle?.contentFrame();
    const ready = await frame?.evaluate((n) => document.title === n && document.readyState === 'complete', name).catch(() => false);
    return ready && frame;
  };
  return until(holds, { message: `the preview's frame holds ${name}` });
}

// The local names of the frame-like elements anywhere in the preview frame's
// document: its tree, its shadow roots (closed ones too) and the contents of
// its templates, as the browser's own inspector sees them.
async function frameLikeInPreview(cdp) {
  const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
  const found = [];
  const walk = (node, inPreview) => {
    if (inPreview && node.nodeType === 1 && FRAME_LIKE.includes(String(node.localName).toLowerCase())) found.push(node.localName);
    const attrs = node.attributes ?? [];
    const isPreview = node.localName === 'iframe' && attrs.some((a, i) => i % 2 === 1 && attrs[i - 1] === 'class' && a.split(' ').includes('rich-frame'));
    for (const child of node.children ?? []) walk(child, inPreview);
    for (const shadow of node.shadowRoots ?? []) if (shadow.shadowRootType !== 'user-agent') walk(shadow, inPreview);
    if (node.templateContent) walk(node.templateContent, inPreview);
    if (node.contentDocument) walk(node.contentDocument, inPreview || isPreview);
  };
  walk(root, false);
  return found;
}

test('no clip\'s HTML stops the page: each odd one is previewed in turn by the arrow keys and the list still answers', async () => {
  const cases = [
    ['svg template', '<svg><template><rect/></template></svg><p>after</p>'],
    ['svg template holding html', '<svg width="40" height="40"><template><foreignObject><p>in svg</p></foreignObject></template></svg>'],
    ['math template', '<math><template><mi>x</mi></template><mtext><template><b>t</b></template></mtext></math>'],
    ['nested templates', '<template><template><template><p>deep</p></template></template></template><p>shown</p>'],
    ['unclosed templates', '<template><div><template><p>never closed'],
    ['template in a table and a select', '<table><template><tr><td>cell</td></tr></template></table><select><template><option>o</option></template></select>'],
    ['mathml', '<math display="block"><mrow><mi>x</mi><mo>=</mo><mfrac><mn>1</mn><msqrt><mn>2</mn></msqrt></mfrac></mrow>'
      + '<annotation-xml encoding="text/html"><p>annotated</p></annotation-xml></math>'],
    ['declarative shadow roots', '<div><template shadowrootmode="open"><p>open root</p><slot></slot>'
      + '<div><template shadowrootmode="closed"><p>closed root inside</p></template></div></template>light text</div>'],
    ['comments and cdata', '<!-- a comment --><![CDATA[ not in html ]]><svg><![CDATA[ <p>cdata in svg</p> ]]></svg>'
      + '<!-- <template> --><p>after --!> comments</p><!--'],
    ['a whole document', '<html lang="fr"><head><meta charset="utf-8"><base href="https://example.invalid/">'
      + '<meta name="viewport" content="width=10"><meta http-equiv="refresh" content="3600"><style>p { color: rgb(1, 2, 3); }</style>'
      + '</head><body><p>body text</p></body></html><html><head><base href="/x"></head></html>'],
    ['a frameset document', '<html><head></head><frameset cols="50%,50%"><frame><frame></frameset></html>'],
    ['deep nesting', `${'<div>'.repeat(3000)}deep${'<template>'.repeat(600)}`],
  ];
  await withProgram({ seed: { clips: richClips(cases) } }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    const names = cases.map(([name]) => name);
    await rowOf(page, names[0]).click();
    for (const [i, name] of names.entries()) {
      if (i > 0) await page.keyboard.press('ArrowDown');
      await until(async () => (await page.textContent('.item.current .preview').catch(() => '')) === name, { message: `${name} current` });
      await previewFrame(page, name);
      assert.deepEqual(await page.$$eval('.list-wrap .item .preview', (els) => els.map((e) => e.textContent)), names, `${name}: the list`);
    }
    // The page still takes the keyboard and the pointer after the last one.
    await page.keyboard.press('ArrowUp');
    await until(async () => (await page.textContent('.item.current .preview')) === names.at(-2), { message: 'ArrowUp after the last' });
    await page.keyboard.type('svg');
    await until(async () => (await page.$$('.list-wrap .item')).length === 2, { message: 'the search narrows the list' });
    assert.ok(await screenshot(page, 'rich-preview-odd-html'));
  });

  // Where the filter itself cannot finish, the preview shows the clip's text.
  await withProgram({ seed: { clips: richClips([['the text of a rich clip', '<p>rich</p>']]) } }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.addInitScript(() => { DOMParser.prototype.parseFromString = () => { throw new TypeError('no parser'); }; });
    await page.reload();
    await page.waitForSelector('.list-window .item');
    await page.click('.list-window .item');
    await until(async () => (await page.textContent('.panel-body .full-text').catch(() => '')) === 'the text of a rich clip', { message: 'the text shown' });
    assert.equal(await page.$('iframe.rich-frame'), null);
    assert.equal(await page.$$eval('.list-wrap .item', (els) => els.length), 1);
  });
});

test('no frame-like element reaches the preview\'s document, its shadow roots or its templates, and none opens a connection', async () => {
  const counter = await connectionCounter();
  const R = counter.url;
  const cases = [
    ['iframe', `<iframe src="${R}/iframe"></iframe><iframe srcdoc="<p>inner</p>"></iframe>`],
    ['frameset and frame', `<frameset><frame src="${R}/frame"><frameset><frame src="${R}/inner"></frameset></frameset>`],
    ['object', `<object data="${R}/object" type="text/html"></object><object data="data:text/html,x"></object>`],
    ['embed', `<embed src="${R}/embed" type="text/html"><embed type="application/pdf"><p>after</p>`],
    ['portal and fencedframe', `<portal src="${R}/portal"></portal><fencedframe src="${R}/fenced"></fencedframe>`],
    ['in svg foreignObject', `<svg><foreignObject><embed src="${R}/fo"><object data="${R}/fo2"></object></foreignObject></svg>`],
    ['breaking out of svg and math', `<svg><embed src="${R}/svg"></svg><math><embed src="${R}/math"></math>`],
    ['in mathml text', `<math><mtext><iframe src="${R}/mtext"></iframe></mtext><annotation-xml encoding="text/html"><embed src="${R}/ax"></annotation-xml></math>`],
    ['in an svg template', `<svg><template><embed src="${R}/svgtemplate"></template></svg>`],
    ['in templates', `<template><object data="${R}/t1"></object><template><embed src="${R}/t2"></template></template>`],
    ['in shadow roots', `<div><template shadowrootmode="open"><embed src="${R}/open"><div><template shadowrootmode="closed">`
      + `<iframe src="${R}/closed"></iframe></template></div></template></div>`],
    ['in noscript, tables and selects', `<noscript><iframe src="${R}/noscript"></iframe></noscript><table><embed src="${R}/table"><tr><td>x</td></tr></table>`
      + `<select><object data="${R}/select"></object></select>`],
    // Their serialisation parses again into a new frame-like element.
    ['re-parsed: form math mglyph style', `<iframe></iframe><form><math><mtext></form><form><mglyph><style></math><iframe src="${R}/mxss1">`],
    ['re-parsed: form math mglyph style, embed', `<iframe></iframe><form><math><mtext></form><form><mglyph><style></math><embed src="${R}/mxss2">`],
    ['re-parsed: select template style comment', `<iframe></iframe><select><template><style><!--</style><iframe src="${R}/mxss3">`],
  ];
  try {
    await withProgram({ seed: { clips: richClips(cases) } }, async (program) => {
      const page = await openWindow(browser, program, 'main');
      const cdp = await page.context().newCDPSession(page);
      await page.waitForSelector('.list-window .item');
      const left = {};
      const opened = {};
      for (const [name] of cases) {
        const before = counter.offered();
        await rowOf(page, name).click();
        await previewFrame(page, name);
        await counter.settle(page);
        const found = await frameLikeInPreview(cdp);
        if (found.length) left[name] = found;
        if (counter.offered() !== before) opened[name] = counter.offered() - before;
      }
      assert.deepEqual({ left, opened }, { left: {}, opened: {} }, 'frame-like elements left in the preview, connections each clip opened');
    });
  } finally {
    counter.close();
  }
});

test('no click, hover or key in the preview opens a connection or navigates its frame; links keep their text and look', async () => {
  const counter = await connectionCounter();
  const R = counter.url;
  // Each case covers the whole frame, so a click anywhere in it lands on it.
  const full = 'style="position: fixed; inset: 0; display: block; margin: 0"';
  const image = `data:image/png;base64,${pngBase64(8, 8)}`;
  const cases = [
    ['link', `<a href="${R}/link" ${full}>a link over everything</a>`],
    ['area', `<img usemap="#m" src="${image}" width="1000" height="1000" ${full}><map name="m"><area shape="rect" coords="0,0,1000,1000" href="${R}/area"></map>`],
    ['base', `<base href="${R}/base/"><a href="#top" ${full}>a link to the top</a>`],
    ['base and a relative link', `<base href="${R}/"><a href="next.html" ${full}>next</a>`],
    ['form', `<form action="${R}/form" method="get"><input name="q" value="1"><button ${full}>send</button></form>`],
    ['link with target self', `<a href="${R}/self" target="_self" ${full}>self</a>`],
    ['link with target top', `<a href="${R}/top" target="_top" ${full}>top</a>`],
    ['link with target blank', `<a href="${R}/blank" target="_blank" ${full}>blank</a>`],
    ['svg link', `<svg ${full} width="1000" height="1000"><a href="${R}/svg"><rect width="1000" height="1000" fill="rgba(0,0,0,0.01)"/></a></svg>`],
    ['svg xlink', `<svg ${full} width="1000" height="1000"><a xlink:href="${R}/xlink"><rect width="1000" height="1000" fill="rgba(0,0,0,0.01)"/></a></svg>`],
    ['link in a shadow root', `<div><template shadowrootmode="closed"><a href="${R}/shadow" ${full}>in a shadow root</a></template></div>`],
    ['link only after a re-parse', `<iframe></iframe><form><math><mtext></form><form><mglyph><style></math><a href="${R}/mxss" ${full}>late link</a>`],
  ];
  try {
    await withProgram({ seed: { clips: richClips(cases) } }, async (program) => {
      const page = await openWindow(browser, program, 'main');
      await page.waitForSelector('.list-window .item');
      const opened = {};
      const navigated = {};
      for (const [name] of cases) {
        const before = counter.offered();
        await rowOf(page, name).click();
        await previewFrame(page, name);
        const box = await page.locator('iframe.rich-frame').boundingBox();
        const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
        await page.mouse.move(x, y);
        await page.mouse.move(x + 5, y + 5);
        await page.mouse.click(x, y);
        // The click gave the frame the keyboard: Tab to whatever it offers, Enter.
        for (const key of ['Tab', 'Enter', 'Tab', 'Enter', 'Space']) await page.keyboard.press(key);
        await counter.settle(page);
        if (counter.offered() !== before) opened[name] = counter.offered() - before;
        const frame = await (await page.$('iframe.rich-frame')).contentFrame();
        const still = await frame.evaluate(() => [location.href, document.title]).catch((e) => [String(e)]);
        if (still.join() !== `about:srcdoc,${name}`) navigated[name] = still;
      }
      assert.deepEqual({ opened, navigated }, { opened: {}, navigated: {} }, 'connections each clip opened, frames that left their clip');
    });

    // A link's text and look stay: the colour and underline of a link, or
    // the clip's own.
    const html = '<p><a id="plain" href="https://example.com/">plain link</a> and '
      + '<a id="styled" href="https://example.com/" style="color: rgb(200, 0, 0); text-decoration: none">styled link</a></p>'
      + '<style>a.own { color: rgb(0, 120, 0); }</style><a class="own" id="own" href="x">own colour</a>';
    await withProgram({ seed: { clips: richClips([['links', html]]) } }, async (program) => {
      const page = await openWindow(browser, program, 'main');
      await page.click('.list-window .item');
      const frame = await previewFrame(page, 'links');
      const look = (id) => frame.$eval(`#${id}`, (a) => {
        const s = getComputedStyle(a);
        return [a.textContent, s.color, s.textDecorationLine];
      });
      assert.deepEqual(await look('plain'), ['plain link', 'rgb(0, 0, 238)', 'underline']);
      assert.deepEqual(await look('styled'), ['styled link', 'rgb(200, 0, 0)', 'none']);
      assert.deepEqual(await look('own'), ['own colour', 'rgb(0, 120, 0)', 'underline']);
      assert.ok(await screenshot(page, 'rich-preview-links'));
    });
  } finally {
    counter.close();
  }
});
