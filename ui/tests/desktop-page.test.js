// The model desktop page as a person uses it with the program: the
// keyboard follows the window the program focuses, the tray stays within
// reach of a window over it, and the page shows when the program has ended.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { deadline, launchBrowser, screenshot, until, withProgram } from './pages-support.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The desktop page, once both windows' pages in it have started: each has
// subscribed to its window's focus changes and opened the event stream
// that brings them. In a browser context of its own unless given one
// (another tab of the same browser), at the desktop's address unless given
// another.
async function openDesktop(program, { context, address = program.desktop } = {}) {
  context ??= await browser.newContext({ viewport: { width: 1400, height: 820 } });
  const page = await context.newPage();
  await whenDrawn(page, () => page.goto(address));
  return page;
}

// Runs `load` (a navigation of the desktop page) and waits until the page
// shows the screen with both windows' pages started in it.
async function whenDrawn(page, load) {
  const started = new Set();
  const note = (r) => {
    const url = new URL(r.url());
    if (url.pathname.endsWith('/events') || url.pathname.endsWith('/ipc/event%3Alisten')) started.add(`${url.origin} ${url.pathname}`);
  };
  page.on('response', note);
  await load();
  await page.waitForSelector('#tray[src^="data:image/png"]');
  await until(() => started.size === 4, { message: 'both pages started' });
  page.off('response', note);
}

const mainFrame = (page) => page.frameLocator('iframe[data-label="main"]');
const shown = async (program, label) => (await program.state()).windows[label];

test('after the hotkey the keyboard is in the window the program focused', async () => {
  await withProgram({ seed: { clips: [{ text: 'alpha one' }, { text: 'beta two' }] } }, async (program) => {
    const page = await openDesktop(program);
    // The hotkey pressed on the desktop page itself, then typing.
    await page.locator('#stage').click({ position: { x: 40, y: 40 } });
    await page.keyboard.press('Control+Backquote');
    await until(async () => (await shown(program, 'main')).focused, { message: 'main shown with the focus' });
    const search = mainFrame(page).locator('input[type="text"]').first();
    await until(async () => (await page.evaluate(() => document.activeElement?.dataset?.label)) === 'main',
      { message: 'the keyboard in the main window' });
    await until(() => search.evaluate((el) => document.activeElement === el), { message: 'the search box focused' });
    await page.keyboard.type('beta');
    await until(async () => (await search.inputValue()) === 'beta', { message: 'typed into the search box' });
    await until(async () => (await mainFrame(page).locator('.list-window .item').count()) === 1, { message: 'the list narrowed' });
    // Esc reaches the page too: it hides its window.
    await page.keyboard.press('Escape');
    await until(async () => !(await shown(program, 'main')).visible, { message: 'Esc hid the main window' });

    // The quick list's digits likewise.
    await page.locator('#hotkeys button:text("Ctrl+KeyQ")').click();
    await until(async () => (await shown(program, 'quick-list')).focused, { message: 'the quick list focused' });
    await until(async () => (await page.evaluate(() => document.activeElement?.dataset?.label)) === 'quick-list',
      { message: 'the keyboard in the quick list' });
    await until(async () => (await page.frameLocator('iframe[data-label="quick-list"]').locator('.item').count()) === 2,
      { message: 'the quick list drawn' });
    await page.keyboard.press('2');
    await until(async () => (await program.state()).clipboard.text === 'alpha one', { message: 'the second row pasted' });
  });
});

test('a window over the tray leaves the tray icon within reach', async () => {
  await withProgram({}, async (program) => {
    const page = await openDesktop(program);
    // By the cursor in the bottom right corner the main window ends 8 px
    // inside the monitor, over the drawn taskbar.
    await program.control.cursor(1910, 1075);
    await program.hotkey('Ctrl+Backquote');
    await until(async () => (await shown(program, 'main')).visible, { message: 'main shown' });
    await until(() => page.locator('iframe[data-label="main"]').isVisible(), { message: 'main drawn' });
    const icon = await page.locator('#tray').boundingBox();
    const frame = await page.locator('iframe[data-label="main"]').boundingBox();
    assert.ok(icon.x + icon.width > frame.x && icon.y + icon.height > frame.y
      && icon.x < frame.x + frame.width && icon.y < frame.y + frame.height, 'the window lies over the icon');
    await screenshot(page, 'desktop-window-over-tray');
    // A real click on the icon (Playwright refuses one that another element
    // would take): its menu opens.
    await page.click('#tray', { button: 'right', timeout: deadline() });
    await page.waitForSelector('#menu div:text("退出")');
  });
});

test('after the tray\'s quit the page shows that the program has ended', async () => {
  await withProgram({}, async (program) => {
    const page = await openDesktop(program);
    await program.hotkey('Ctrl+Backquote');
    await until(() => page.locator('iframe[data-label="main"]').isVisible(), { message: 'main drawn' });
    await page.click('#tray', { button: 'right' });
    await page.click('#menu div:text("退出")');
    await page.waitForSelector('#ended', { state: 'visible', timeout: deadline() });
    assert.match(await page.textContent('#ended'), /Ostrel has ended/);
    assert.equal((await page.textContent('#ended-why')).trim(), 'You quit it from its tray menu.');
    assert.equal(await page.locator('iframe').count(), 0, 'the windows are gone');
    assert.equal(await page.locator('#tray').isVisible(), false, 'and the tray icon');
    await screenshot(page, 'desktop-ended');
  });
});

test('the browser that opened the desktop keeps it for the whole run, and no other gets in', async () => {
  await withProgram({}, async (program) => {
    const page = await openDesktop(program);
    const context = page.context();
    // The address the browser keeps holds no key.
    const address = page.url();
    assert.equal(new URL(address).searchParams.get('key'), null);
    const key = new URL(program.desktop).searchParams.get('key');
    assert.ok(!address.includes(key));
    const [cookie, ...others] = await context.cookies(new URL(program.desktop).origin);
    assert.deepEqual(others, []);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.ok(!cookie.value.includes(key) && !cookie.value.includes(program.token));
    // Each way in still drives the program: a panel button presses a hotkey.
    const drives = async (p) => {
      await p.click('#hotkeys button:text("Ctrl+Backquote")');
      await until(async () => (await program.state()).windows.main.visible, { message: 'main shown from the page' });
      await program.control.focus(null);
      await until(async () => !(await program.state()).windows.main.visible, { message: 'main hidden again' });
    };
    // A reload.
    await whenDrawn(page, () => page.reload());
    await drives(page);
    // A second tab of the same browser, at the desktop's address and at the
    // address the first one shows.
    for (const at of [program.desktop, address]) {
      const tab = await openDesktop(program, { context, address: at });
      await drives(tab);
      await tab.close();
    }
    // Another browser, at either address: refused, and told why, with no
    // secret in the answer.
    const stranger = await (await browser.newContext()).newPage();
    for (const at of [program.desktop, address]) {
      const answer = await stranger.goto(at);
      assert.equal(answer.status(), 403, at);
      const text = await answer.text();
      assert.match(text, /This address has been used/);
      assert.ok(!text.includes(program.token));
    }
    await stranger.context().close();
    // A process with the cookie but neither the key nor the page's address,
    // or with the key (used) and no cookie: refused too.
    const withCookie = { headers: { Cookie: `${cookie.name}=${cookie.value}` }, redirect: 'manual' };
    for (const [at, init] of [['/', withCookie], ['/?key=wrong', withCookie], [`/?key=${key}`, { redirect: 'manual' }],
      [new URL(address).pathname, { redirect: 'manual' }]]) {
      const answer = await fetch(new URL(at, program.desktop), init);
      assert.equal(answer.status, 403, at);
      assert.ok(!(await answer.text()).includes(program.token), at);
    }
  });
});
