// The rich preview against hostile and malformed HTML: whatever a copied
// clip holds, the page goes on working and nothing that frames a document
// reaches the preview's frame.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectionCounter, launchBrowser, openWindow, screenshot, until, withProgram } from './pages-support.js';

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
