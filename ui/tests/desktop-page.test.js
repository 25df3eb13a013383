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
// that brings them.
async function openDesktop(program) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 820 } });
  const page = await context.newPage();
  const started = new Set();
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (url.pathname.endsWith('/events') || url.pathname.endsWith('/ipc/event%3Alisten')) started.add(`${url.origin} ${url.pathname}`);
  });
  await page.goto(program.desktop);
  await page.waitForSelector('#tray[src^="data:image/png"]');
  await until(() => started.size === 4, { message: 'both pages started' });
  return page;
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
    assert.equal(await page.locator('iframe').count(), 0, 'the windows are gone');
    assert.equal(await page.locator('#tray').isVisible(), false, 'and the tray icon');
    await screenshot(page, 'desktop-ended');
  });
});
