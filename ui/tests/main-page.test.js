// The main window's page against the model build of the program: loading,
// search, keys, selection, context menu, preview, texts and themes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  copyCaptured, deadline, invokeIn, isLight, launchBrowser, openWindow, reloadPage, pngBase64, recordInvocations, screenshot, until, withProgram,
} from './pages-support.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });


const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const rowPreviews = (page) => texts(page, '.list-wrap .item .preview');
// The commands a user action sent, without the count poll and the reloads.
const actions = (calls) => calls.filter((c) => !['get_clip_count', 'get_clips', 'list_groups', 'get_group_map'].includes(c.name));

async function rowsAre(page, want, message) {
  await until(async () => JSON.stringify(await rowPreviews(page)) === JSON.stringify(want), { message: `${message}: ${JSON.stringify(want)}` })
    .catch(async (e) => { assert.deepEqual(await rowPreviews(page), want, message); throw e; });
}

// A right click on `locator` that the page reads at the viewport point x, y.
const rightClickAt = (locator, x, y) => locator.evaluate((el, [cx, cy]) => {
  el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: cx, clientY: cy }));
}, [x, y]);

const seeded = (list) => ({ clips: list.map((text) => (typeof text === 'string' ? { text } : text)) });

test('a fresh store shows the count, the welcome block and the onboarding lines in both languages', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const cases = [
      ['zh', '共 0 条记录', '欢迎使用 Ostrel', '复制任意内容,历史会自动记录到这里',
        ['Ctrl+` 唤起/关闭列表', 'Enter 粘贴 · Shift+Enter 纯文本', 'Ctrl+1~9 快速粘贴最近条目', 'Ctrl+点击 多选合并复制 · 右键 更多操作'],
        '点击条目查看预览'],
      ['en', '0 clips', 'Welcome to Ostrel', 'Copy anything and it will be saved here',
        ['Ctrl+` open/close list', 'Enter paste · Shift+Enter plain text', 'Ctrl+1~9 quick paste', 'Ctrl+click multi-select · right-click more'],
        'Click a clip to preview'],
      // Only exactly "en" is English.
      ['EN', '共 0 条记录', '欢迎使用 Ostrel', null, null, null],
      ['fr', '共 0 条记录', '欢迎使用 Ostrel', null, null, null],
    ];
    for (const [language, sub, welcome, hint, onboarding, panel] of cases) {
      await invokeIn(page, 'set_setting', { key: 'lang', value: language });
      await reloadPage(page);
      await page.waitForSelector('.welcome');
      // The language is read at start-up, after the first drawing.
      await until(async () => (await page.textContent('.sub')) === sub, { message: `${language}: ${sub}` });
      assert.equal(await page.textContent('.welcome'), welcome, language);
      if (hint) assert.equal(await page.textContent('.empty .hint'), hint, language);
      if (onboarding) {
        // Each key once, in bold at the start of its line.
        assert.deepEqual((await texts(page, '.onboard > div')).map((s) => s.trim()), onboarding, language);
        assert.deepEqual(await texts(page, '.onboard b'), ['Ctrl+`', 'Enter', 'Ctrl+1~9'], language);
      }
      if (panel) assert.equal(await page.textContent('.panel-empty p'), panel, language);
    }
  });
});

test('copies arrive with the poll, pinned first; search and the group filter narrow the list', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.welcome');
    // Each copy waits for the one before to be stored; no focus event: only
    // the count poll (every 2 s) brings them to the page.
    const bridge = await openWindow(browser, program, 'quick-list');
    await copyCaptured(bridge, program, { exe: 'notepad.exe', title: 'a.txt - Notepad', text: 'Hello World' });
    await copyCaptured(bridge, program, { exe: 'chrome.exe', title: 'Docs', text: 'second HELLO clip' });
    await copyCaptured(bridge, program, { exe: 'Code.exe', title: 'main.cpp', text: 'int main() {}' });
    await rowsAre(page, ['int main() {}', 'second HELLO clip', 'Hello World'], 'after the poll');
    assert.equal(await page.textContent('.sub'), '共 3 条记录');
    assert.equal(await page.$$eval('.sec-label', (els) => els.length), 0, 'no section labels without pinned clips');

    const [hello] = (await invokeIn(page, 'get_clips', { limit: 10 })).filter((c) => c.preview === 'Hello World');
    await invokeIn(page, 'toggle_pin', { id: hello.id, pinned: true });
    // The count did not change, so the poll does not see it; a focus gain
    // reloads, and puts the keyboard focus into the search box.
    await page.click('.list-window .item >> nth=0');
    await program.focusGain('main');
    await rowsAre(page, ['Hello World', 'int main() {}', 'second HELLO clip'], 'pinned first');
    await until(() => page.evaluate(() => document.activeElement?.matches('.searchbar input')), { message: 'the search box focused' });
    assert.deepEqual(await texts(page, '.sec-label'), ['固定', '历史']);
    assert.deepEqual(await texts(page, '.pinned-rows .pin-flag'), ['已固定']);
    assert.match(await page.textContent('.pinned-rows .meta'), /^notepad\.exe · \d+秒前 已固定$/);

    const search = [
      ['hello', ['Hello World', 'second HELLO clip'], ['Hello', 'HELLO']],
      ['  HeLLo  ', ['Hello World', 'second HELLO clip'], ['Hello', 'HELLO']],
      ['chrome', ['second HELLO clip'], []],
      ['CODE.EXE', ['int main() {}'], []],
      ['   ', ['Hello World', 'int main() {}', 'second HELLO clip'], []],
      ['zzz', [], []],
    ];
    for (const [query, rows, marks] of search) {
      await page.fill('.searchbar input', query);
      await rowsAre(page, rows, `search ${JSON.stringify(query)}`);
      assert.deepEqual(await texts(page, '.list-wrap mark'), marks, `marks of ${JSON.stringify(query)}`);
    }
    assert.equal(await page.textContent('.empty p'), '没有匹配的条目');
    assert.equal(await page.textContent('.empty .hint'), '换个关键词试试');
    await page.fill('.searchbar input', '');

    const [main] = (await invokeIn(page, 'get_clips', { limit: 10 })).filter((c) => c.preview === 'int main() {}');
    const work = await invokeIn(page, 'create_group', { name: 'Work' });
    const empty = await invokeIn(page, 'create_group', { name: 'Empty' });
    await invokeIn(page, 'set_clip_groups', { clipId: main.id, groupIds: [work] });
    await reloadPage(page); // groups are read at start-up
    assert.deepEqual(await texts(page, '.group-select option'), ['全部分组', 'Work', 'Empty']);
    await page.selectOption('.group-select', String(work));
    await rowsAre(page, ['int main() {}'], 'group Work');
    await page.selectOption('.group-select', String(empty));
    await rowsAre(page, [], 'group Empty');
    assert.equal(await page.textContent('.empty p'), '没有匹配的条目');
    await page.selectOption('.group-select', '0');
    await rowsAre(page, ['Hello World', 'int main() {}', 'second HELLO clip'], 'all groups');
  });
});

test('the key table', async () => {
  await withProgram({ seed: seeded(['alpha', 'beta', 'gamma']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const calls = recordInvocations(page);
    const ids = Object.fromEntries((await invokeIn(page, 'get_clips', { limit: 10 })).map((c) => [c.preview, c.id]));
    const { gamma, beta } = ids;
    // focus: "search" = the search box; "list" = after a click on the first
    // row (gamma), which previews it and makes it the target; "dialog" = the
    // same, then the settings dialog opened and one of its buttons focused.
    const cases = [
      ['search', 'Enter', { name: 'paste_clip', args: { id: gamma, mode: 'original' } }],
      ['search', 'Shift+Enter', { name: 'paste_clip', args: { id: gamma, mode: 'original' } }],
      ['search', 'Control+Enter', { name: 'paste_clip', args: { id: gamma, mode: 'original' } }],
      ['list', 'Enter', { name: 'paste_clip', args: { id: gamma, mode: 'original' } }],
      ['list', 'Shift+Enter', { name: 'paste_clip', args: { id: gamma, mode: 'text' } }],
      ['list', 'Control+Enter', { name: 'paste_clip', args: { id: gamma, mode: 'image' } }, { toast: '该条目没有图片', error: true }],
      ['list', 'Alt+Enter', null],
      ['list', 'Control+Shift+Enter', null],
      ['list', 'Control+c', { name: 'copy_selected', args: { ids: [gamma] } }, { toast: '已复制' }],
      ['list', 'Control+Shift+C', null],
      ['list', 'ArrowDown', { name: 'get_clip_detail', args: { id: beta } }, { current: 'beta' }],
      ['list', 'ArrowUp', { name: 'get_clip_detail', args: { id: gamma } }, { current: 'gamma' }],
      ['list', 'x', null, { search: 'x' }],
      ['search', 'Delete', null],
      ['list', 'Escape', { name: 'window:hide', args: {} }],
      ['search', 'Escape', { name: 'window:hide', args: {} }],
      // While the dialog is open only Escape is the page's, and it closes the dialog.
      ['dialog', 'Delete', null, { dialog: true }],
      ['dialog', 'Enter', null, { dialog: true }],
      ['dialog', 'Control+c', null, { dialog: true }],
      ['dialog', 'ArrowDown', null, { dialog: true }],
      ['dialog', 'x', null, { dialog: true, search: '' }],
      ['dialog', 'Escape', null, { dialog: false }],
      ['list', 'Delete', { name: 'delete_clip', args: { id: gamma } }, { rows: ['beta', 'alpha'] }],
    ];
    for (const [focus, key, sent, effect = {}] of cases) {
      const label = `${focus} ${key}`;
      await reloadPage(page);
      await page.waitForSelector('.list-window .item');
      if (focus === 'search') {
        await page.click('.searchbar input');
      } else {
        await page.click('.list-window .item >> nth=0');
        await until(() => page.$('.panel-head'), { message: 'the preview' });
      }
      if (focus === 'dialog') {
        await page.click('.settings-btn');
        await page.click('.nav-item[data-section="general"]');
      }
      calls.length = 0;
      await page.keyboard.press(key);
      const got = () => actions(calls).filter((c) => c.name !== 'get_clip_detail' || key.startsWith('Arrow'));
      if (sent) await until(() => got().length > 0, { message: `${label}: ${sent.name} sent` });
      else await page.waitForTimeout(300); // a key that sends nothing: nothing to wait for
      assert.deepEqual(got(), sent ? [sent] : [], label);
      if (effect.dialog !== undefined) assert.equal(!!(await page.$('.settings')), effect.dialog, label);
      if (effect.toast) {
        await page.waitForSelector('.toast');
        assert.equal(await page.textContent('.toast'), effect.toast, label);
        assert.equal(await page.$eval('.toast', (e) => e.classList.contains('error')), !!effect.error, label);
      }
      if (effect.current) assert.equal(await page.textContent('.item.current .preview'), effect.current, label);
      if (effect.search !== undefined) {
        assert.equal(await page.inputValue('.searchbar input'), effect.search, label);
        assert.equal(await page.evaluate(() => document.activeElement.matches('.searchbar input')), effect.search !== '', label);
      }
      if (effect.rows) await rowsAre(page, effect.rows, label);
    }
  });
});

test('the keys work at once after a menu item, the settings dialog, a deletion or a notice took the focus away', async () => {
  // The keys' Delete takes the first listed clip, a pinned one while any is.
  const clips = Array.from({ length: 30 }, (_, i) => ({ text: `clip ${i}`, pinned: i >= 24 }));
  await withProgram({ seed: { clips } }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await invokeIn(page, 'create_group', { name: 'Work' });
    const calls = recordInvocations(page);
    const firstRow = '.list-window .item >> nth=0';
    const menuOn = async (row, item) => {
      await page.click(row, { button: 'right' });
      await page.click(`.ctx-menu ${item}`);
    };
    const inDialog = async (close) => {
      await page.click('.settings-btn');
      await page.click('.nav-item[data-section="general"]');
      await close();
      await page.waitForSelector('.settings-mask', { state: 'detached' });
    };
    const pinnedRows = () => page.$$('.pinned-rows .item');
    const ways = [
      ['the menu\'s copy', async () => { await menuOn(firstRow, '.menu-copy'); await page.waitForSelector('.toast'); }],
      ['the menu\'s pin', async () => {
        const before = (await pinnedRows()).length;
        await menuOn(firstRow, '.menu-pin');
        await until(async () => (await pinnedRows()).length === before + 1, { message: 'pinned' });
      }],
      ['the menu\'s unpin', async () => {
        const before = (await pinnedRows()).length;
        await menuOn('.pinned-rows .item >> nth=0', '.menu-pin');
        await until(async () => (await pinnedRows()).length === before - 1, { message: 'unpinned' });
      }],
      ['the menu\'s group, then Escape', async () => {
        await menuOn(firstRow, '.menu-group');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.ctx-menu', { state: 'detached' });
      }],
      ['the menu\'s delete', async () => {
        const before = await page.textContent(firstRow);
        await menuOn(firstRow, '.menu-del');
        await until(async () => (await page.textContent(firstRow)) !== before, { message: 'deleted' });
      }],
      ['the dialog closed by its button', () => inDialog(() => page.click('.settings-head .op'))],
      ['the dialog closed by Escape', () => inDialog(() => page.keyboard.press('Escape'))],
      ['the dialog closed by a click outside', () => inDialog(() => page.mouse.click(4, 636))],
      ['a row deleted by its key', async () => {
        const before = await page.textContent(firstRow);
        await page.click(firstRow);
        await page.keyboard.press('Delete');
        await until(async () => (await page.textContent(firstRow)) !== before, { message: 'deleted' });
      }],
      ['a notice gone', async () => {
        await page.click(firstRow);
        await page.keyboard.press('Control+c');
        await page.waitForSelector('.toast');
        await page.waitForSelector('.toast', { state: 'detached', timeout: deadline() });
      }],
    ];
    const sent = (name) => actions(calls).some((c) => c.name === name);
    const dead = {}; // way -> the first key that did nothing after it
    for (const [way, reach] of ways) {
      await reloadPage(page);
      await page.waitForSelector('.list-window .item');
      await reach();
      calls.length = 0;
      // key -> what shows that the page handled it
      const keys = [
        ['ArrowDown', () => sent('get_clip_detail')],
        ['Delete', () => sent('delete_clip')],
        ['Escape', () => sent('window:hide')],
        ['Enter', () => sent('paste_clip')],
        ['x', async () => (await page.inputValue('.searchbar input')) === 'x'
          && page.evaluate(() => document.activeElement.matches('.searchbar input'))],
      ];
      for (const [key, handled] of keys) {
        await page.keyboard.press(key);
        if (!(await until(handled, { message: `${key} after ${way}` }).catch(() => false))) {
          dead[way] = key;
          break;
        }
      }
    }
    assert.deepEqual(dead, {}, 'the first key that did nothing after each way');
  });
});

test('a press of the primary button on the header starts a window drag, elsewhere or with another button not', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.welcome');
    const calls = recordInvocations(page);
    const dragging = [{ name: 'note_drag_start', args: {} }, { name: 'window:start_dragging', args: {} }];
    // where a button goes down (0 primary, 1 middle, 2 secondary) -> what the page sends
    const cases = [
      ['header h1', 0, dragging],
      ['header .sub', 0, dragging],
      ['header .settings-btn svg path', 0, []],
      ['header .theme-btn', 0, []],
      ['header', 2, []],
      ['header', 1, []],
      ['.searchbar', 0, []],
    ];
    // The count's poll may come in between: it is not part of the drag.
    const sent = () => calls.filter((c) => c.name !== 'get_clip_count');
    for (const [where, button, want] of cases) {
      calls.length = 0;
      await page.dispatchEvent(where, 'mousedown', { button });
      if (want.length) await until(() => sent().length >= want.length, { message: `${where}: the drag started` });
      else await page.waitForTimeout(300); // nothing to wait for
      assert.deepEqual(sent(), want, `${where} ${button}`);
    }
  });
});

test('a paste that answers true hides the window; false shows the notice until its timer ends', async () => {
  await withProgram({ seed: seeded(['to paste']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    // The page's clock stands still until the test moves it, so the notice's
    // time is counted exactly however busy the machine is.
    await page.clock.install();
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    // No window was shown yet: there is no target, the clip stays on the clipboard.
    await page.click('.list-window .item');
    await page.keyboard.press('Enter');
    const notice = '目标应用可能拒绝模拟粘贴,内容已在剪贴板,请手动 Ctrl+V';
    await page.waitForSelector('.toast');
    assert.equal(await page.textContent('.toast'), notice);
    assert.equal(await page.$eval('.toast', (e) => e.classList.contains('error')), false);
    assert.equal((await program.state()).clipboard.text, 'to paste');
    const want = 90 * notice.length; // within 2 to 6 s
    await page.clock.runFor(want - 1);
    assert.notEqual(await page.$('.toast'), null, `the notice is gone before ${want} ms`);
    await page.clock.runFor(1);
    await page.waitForSelector('.toast', { state: 'detached', timeout: deadline() });
    await page.clock.resume();

    await program.control.foreground('notepad.exe', 'Untitled - Notepad');
    await program.hotkey('Ctrl+Backquote');
    await until(async () => (await program.state()).windows.main.visible, { message: 'the main window shown' });
    await page.click('.list-window .item');
    await page.keyboard.press('Enter');
    await until(async () => !(await program.state()).windows.main.visible, { message: 'the main window hidden after the paste' });
    assert.equal(await page.$('.toast'), null);
  });
});

test('a paste whose switch to the target is refused shows the manual-paste notice in the window, shown again', async () => {
  await withProgram({ seed: seeded(['to paste']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    await program.refusingTarget('main');
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/paste_clip'));
    await page.click('.list-window .item');
    await page.keyboard.press('Enter');
    assert.equal(await (await answered).text(), 'false');
    await page.waitForSelector('.toast');
    assert.equal(await page.textContent('.toast'), '目标应用可能拒绝模拟粘贴,内容已在剪贴板,请手动 Ctrl+V');
    await until(async () => { const w = (await program.state()).windows.main; return w.visible && w.focused; },
      { message: 'the window back in front' });
    assert.ok(await screenshot(page, 'main-refused-paste'));
    const state = await program.state();
    assert.equal(state.clipboard.text, 'to paste');
    assert.deepEqual(state.keys, [], 'no Ctrl+V went anywhere');
  });
});

test('the window shown again without the focus after a refused paste goes with the notice, and stays once it gains the focus', async () => {
  for (const gainsFocus of [false, true]) {
    await withProgram({ seed: seeded(['to paste']) }, async (program) => {
      const what = gainsFocus ? 'focused meanwhile' : 'never focused';
      const page = await openWindow(browser, program, 'main');
      await page.waitForSelector('.list-window .item');
      await program.refusingTarget('main');
      // The user's last input went to the page's window (the browser's):
      // Windows does not let the program give the window the focus again.
      await program.control.foregroundRight(true);
      const main = async () => (await program.state()).windows.main;
      const calls = recordInvocations(page);
      const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/paste_clip'));
      await page.click('.list-window .item');
      await page.keyboard.press('Enter');
      assert.equal(await (await answered).text(), 'false', what);
      await page.waitForSelector('.toast');
      await until(async () => (await main()).visible, { message: `${what}: shown again` });
      assert.equal((await main()).focused, false, `${what}: shown without the focus`);
      if (!gainsFocus) {
        await until(async () => !(await main()).visible, { message: 'hidden with the notice' });
        assert.equal(await page.$('.toast'), null, 'not before the notice went');
        return;
      }
      // The user clicks into it; the page reloads on hearing the gain.
      const heard = page.waitForResponse((r) => r.url().endsWith('/ipc/get_clips'));
      await program.control.focus('main');
      await heard;
      await page.waitForSelector('.toast', { state: 'detached', timeout: deadline() });
      await invokeIn(page, 'get_clip_count'); // behind anything the notice's end sent
      assert.deepEqual(calls.filter((c) => c.name === 'window:hide'), [], 'the page did not hide its window');
      assert.ok((await main()).visible, 'still shown');
    });
  }
});

test('multi-selection, the merged copy, and the context menu: placement, pin, groups, delete', async () => {
  const words = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven', 'twelve'];
  await withProgram({ seed: seeded(words) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const calls = recordInvocations(page);
    await page.waitForSelector('.list-window .item');
    const row = (text) => page.locator('.list-wrap .item', { has: page.locator(`.preview:text-is("${text}")`) });

    await row('two').click({ modifiers: ['Control'] });
    await row('four').click({ modifiers: ['Control'] });
    await row('six').click({ modifiers: ['Control'] });
    await row('six').click({ modifiers: ['Control'] }); // a second Ctrl+click takes it out again
    assert.equal(await page.textContent('.sel-bar .sp'), '已选 2 条');
    assert.deepEqual(await texts(page, '.item.selected .preview'), ['four', 'two']);
    assert.equal(await page.$$eval('.sel-dot.on', (els) => els.length), 2);
    await page.click('.sel-bar .merge-btn');
    await page.waitForSelector('.sel-bar', { state: 'detached' });
    assert.equal(await page.textContent('.toast'), '已合并复制 2 条');
    // In the order picked, not in list order.
    assert.equal((await program.state()).clipboard.text, 'two\nfour');

    // Ctrl+C with a selection copies the selection.
    await row('nine').click({ modifiers: ['Control'] });
    await row('eight').click({ modifiers: ['Control'] });
    await page.keyboard.press('Control+c');
    await until(async () => (await program.state()).clipboard.text === 'nine\neight', { message: 'the merged copy by Ctrl+C' });

    // A right click near the bottom right corner keeps the menu inside the window.
    await row('three').click();
    await rightClickAt(row('three'), 795, 635);
    const box = await page.locator('.ctx-menu').boundingBox();
    assert.deepEqual([box.x, box.y], [650, 340], 'the menu placed 150 px from the right, 300 px from the bottom');
    assert.ok(box.x + box.width <= 800 && box.y + box.height <= 640, `menu ends at ${box.x + box.width},${box.y + box.height}`);
    assert.deepEqual(await texts(page, '.ctx-menu button'), ['复制', '固定', '删除']);
    // A click on a row only closes the menu.
    await row('five').click();
    assert.equal(await page.$('.ctx-menu'), null);
    assert.equal(await page.textContent('.item.active .preview'), 'three');

    await row('three').click({ button: 'right' });
    await page.click('.ctx-menu .menu-pin');
    await page.waitForSelector('.ctx-menu', { state: 'detached' });
    await until(async () => (await texts(page, '.pinned-rows .preview')).join() === 'three', { message: 'three pinned' });
    assert.equal(await page.textContent('.panel-head .pin-flag'), '已固定', 'the preview shows the pin without a new load');
    await row('three').click({ button: 'right' });
    assert.equal(await page.textContent('.ctx-menu .menu-pin'), '取消固定');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.ctx-menu'), null, 'Escape closes the menu');
    assert.equal(actions(calls).some((c) => c.name === 'window:hide'), false, 'and does not hide the window');

    const a = await invokeIn(page, 'create_group', { name: 'A' });
    const b = await invokeIn(page, 'create_group', { name: 'B' });
    await reloadPage(page);
    await page.waitForSelector('.list-window .item');
    calls.length = 0;
    await row('one').click({ button: 'right' });
    assert.deepEqual(await texts(page, '.ctx-menu .ctx-label'), ['加入分组']);
    await page.click(`.ctx-menu .menu-group[data-group="${a}"]`);
    await page.click(`.ctx-menu .menu-group[data-group="${b}"]`);
    assert.deepEqual(await texts(page, '.ctx-menu .chk'), ['✓', '✓'], 'the menu stays open with both marks');
    await page.click(`.ctx-menu .menu-group[data-group="${a}"]`);
    assert.deepEqual(await texts(page, '.ctx-menu .chk'), ['', '✓']);
    const [oneId] = (await invokeIn(page, 'get_clips', { limit: 20 })).filter((c) => c.preview === 'one').map((c) => c.id);
    assert.deepEqual(actions(calls).filter((c) => c.name === 'set_clip_groups').map((c) => c.args), [
      { clipId: oneId, groupIds: [a] }, { clipId: oneId, groupIds: [a, b] }, { clipId: oneId, groupIds: [b] },
    ]);
    assert.deepEqual((await invokeIn(page, 'get_group_map'))[String(oneId)], [b]);
    await page.selectOption('.group-select', String(b));
    await rowsAre(page, ['one'], 'filtered by the group just set');
    await page.selectOption('.group-select', '0');

    await row('one').click({ button: 'right' });
    await page.click('.ctx-menu .menu-del');
    await until(async () => !(await rowPreviews(page)).includes('one'), { message: 'one deleted' });
    assert.equal(await page.$('.ctx-menu'), null);
    assert.equal(await invokeIn(page, 'get_clip_count'), words.length - 1);
  });
});

test('the context menu stays inside the window with many groups and long names', async () => {
  await withProgram({ seed: seeded(['the clip']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    for (let i = 0; i < 14; i++) {
      await invokeIn(page, 'create_group', { name: i === 3 ? `a group whose name runs on ${'and on '.repeat(12)}` : `group ${i}` });
    }
    await reloadPage(page);
    await page.waitForSelector('.list-window .item');
    await rightClickAt(page.locator('.list-window .item'), 440, 600);
    const box = await page.locator('.ctx-menu').boundingBox();
    assert.ok(box.x + box.width <= 800 && box.y + box.height <= 640, `menu ends at ${box.x + box.width},${box.y + box.height}`);
    // Its last item is reached by scrolling the menu.
    await page.click('.ctx-menu .menu-del');
    await page.waitForSelector('.welcome');
  });
});

test('the preview of every kind', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.welcome');
    const hostileHtml = '<html><body><p id="p">Rich <b>bold</b></p>'
      + '<script>top.document.title = "ran"; parent.postMessage("ran", "*");</script>'
      + '<img src="x" onerror="top.document.title = \'ran\'"><a id="a" href="https://example.invalid/" target="_top">link</a></body></html>';
    await copyCaptured(page, program, { exe: 'notepad.exe', title: 'notes.txt - Notepad', text: 'line one\n  line two' });
    await copyCaptured(page, program, { exe: 'chrome.exe', title: '', text: 'Rich bold link', html: hostileHtml });
    await copyCaptured(page, program, { exe: 'mspaint.exe', title: 'Paint', png_base64: pngBase64(24, 16) });
    await copyCaptured(page, program, { exe: 'explorer.exe', title: 'Files', files: ['/tmp/a.txt', '/tmp/b c.txt'] });
    await program.focusGain('main');
    await until(async () => (await page.$$('.list-window .item')).length === 4, { message: 'four clips' });
    await page.evaluate(() => {
      window.__messages = [];
      window.addEventListener('message', (e) => window.__messages.push(e.data));
    });
    const open = async (kind) => {
      await page.click(`.list-window .item:has(.type.${kind})`);
      await page.waitForSelector(`.panel-head .type.${kind}`);
    };

    await open('text');
    assert.equal(await page.textContent('.panel-body .full-text'), 'line one\n  line two');
    assert.equal(await page.textContent('.papp'), 'notepad.exe · notes.txt - Notepad');
    assert.equal(await page.textContent('.panel-head .type'), '文本');

    await open('rich');
    assert.equal(await page.textContent('.papp'), 'chrome.exe', 'an empty title shows the program alone');
    const frame = page.locator('iframe.rich-frame');
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.match(await frame.getAttribute('srcdoc'), /<p id="p">Rich <b>bold<\/b><\/p>/);
    // Loaded, its broken image included: whatever would run has had its turn.
    await (await (await frame.elementHandle()).contentFrame()).waitForLoadState('load');
    assert.equal(await page.title(), 'Ostrel', 'nothing in the frame ran');
    assert.deepEqual(await page.evaluate(() => window.__messages), []);
    assert.equal(await page.$eval('iframe.rich-frame', (f) => getComputedStyle(f).backgroundColor), 'rgb(255, 255, 255)');

    await open('image');
    const img = page.locator('.img-box img');
    const src = await img.getAttribute('src');
    assert.ok(src.startsWith(new URL('localfile/', page.url()).href), src);
    await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), { message: 'the image loaded' });
    assert.equal(await img.evaluate((i) => i.naturalWidth), 24);
    assert.equal(await img.getAttribute('alt'), '图片');

    await open('files');
    assert.equal(await page.textContent('.file-box .muted'), '共 2 个文件');
    assert.deepEqual(await texts(page, '.file-box .file-path'), ['/tmp/a.txt', '/tmp/b c.txt']);

    await page.click('.panel-head .op');
    assert.equal(await page.textContent('.panel-empty p'), '点击条目查看预览');
  });
});

test('a rich preview loads nothing from the network and still shows its text, layout and inline images', async () => {
  // A copied mail with a tracking pixel and remote styles: the server they
  // name counts what reaches it.
  const requests = [];
  const tracker = http.createServer((req, res) => { requests.push(req.url); res.end(); });
  await new Promise((r) => tracker.listen(0, '127.0.0.1', r));
  const remote = `http://127.0.0.1:${tracker.address().port}`;
  const inline = `data:image/png;base64,${pngBase64(3, 2)}`;
  // An @import counts only before every rule of its sheet: it has one of its own.
  const html = `<html><head><style>@import url("${remote}/import.css");</style>`
    + `<link rel="stylesheet" href="${remote}/style.css"><style>`
    + `.note { color: rgb(200, 0, 0); background: url(${remote}/bg.png); }</style></head>`
    + `<body><p class="note">Quarterly <b>numbers</b></p><img id="pixel" src="${remote}/pixel.gif?mail=42">`
    + `<img id="chart" src="${inline}"><video poster="${remote}/poster.png"></video></body></html>`;
  try {
    await withProgram({ seed: seeded([{ type: 'rich', text: 'Quarterly numbers', html }]) }, async (program) => {
      const page = await openWindow(browser, program, 'main');
      await page.click('.list-window .item:has(.type.rich)');
      const frame = await (await page.waitForSelector('iframe.rich-frame')).contentFrame();
      await frame.waitForLoadState('load');
      assert.equal(await frame.textContent('p.note'), 'Quarterly numbers');
      assert.equal(await frame.$eval('p.note', (p) => getComputedStyle(p).color), 'rgb(200, 0, 0)');
      assert.equal(await frame.$eval('b', (b) => getComputedStyle(b).fontWeight), '700');
      await until(() => frame.$eval('#chart', (i) => i.complete && i.naturalWidth === 3), { message: 'the inline image shows' });
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(requests, []);
    });
  } finally {
    tracker.close();
  }
});

test('a rich preview opens no connection for the frames, plug-ins and media of its HTML', async () => {
  // Every connection offered to the host the clips name counts, a bare
  // preconnect too. Once a clip's frame has loaded, the main page fetches
  // from a listener of its own: what the frame was going to open is open by
  // the time that fetch is answered.
  const offered = { now: 0 };
  const named = net.createServer((socket) => { offered.now += 1; socket.destroy(); });
  const sentinel = http.createServer((req, res) => { res.end(); });
  await Promise.all([named, sentinel].map((s) => new Promise((r) => s.listen(0, '127.0.0.1', r))));
  const remote = `http://127.0.0.1:${named.address().port}`;
  const cases = [
    ['plain iframe', `<iframe src="${remote}/frame"></iframe>`],
    ['lazy hidden iframes', `<iframe hidden src="${remote}/hidden"></iframe><div style="height: 5000px"></div>`
      + `<iframe loading="lazy" src="${remote}/lazy"></iframe><iframe style="display: none" src="${remote}/none"></iframe>`],
    ['frameset', `<frameset><frame src="${remote}/frame"></frameset>`],
    ['object', `<object data="${remote}/page" type="text/html"></object><object data="${remote}/x.swf" type="application/x-shockwave-flash"></object>`],
    ['embed', `<embed src="${remote}/page" type="text/html"><embed src="${remote}/x.pdf" type="application/pdf">`],
    ['portal fencedframe', `<portal src="${remote}/portal"></portal><fencedframe src="${remote}/fenced"></fencedframe>`],
    ['svg foreignObject', `<svg width="200" height="200"><foreignObject width="200" height="200">`
      + `<iframe src="${remote}/svg"></iframe></foreignObject></svg>`],
    ['shadow root', `<div><template shadowrootmode="open"><p>inside</p><iframe src="${remote}/shadow"></iframe></template></div>`],
    ['media', `<video src="${remote}/v.mp4"></video><audio preload="auto" src="${remote}/a.ogg"></audio>`
      + `<video preload="auto"><source src="${remote}/v.webm"><track default kind="captions" src="${remote}/v.vtt"></video>`],
  ];
  // The title marks which clip's document the frame holds; the paragraph
  // after the elements shows that the rest of the clip stays (a frameset
  // document has no body).
  const clips = cases.map(([name, body]) => ({ type: 'rich', text: name, html: `<title>${name}</title>${body}<p>${name}</p>` }));
  const shows = (name) => `${name},complete,${name === 'frameset' ? '' : name}`;
  const opened = {};
  try {
    await withProgram({ seed: { clips } }, async (program) => {
      const page = await openWindow(browser, program, 'main');
      for (const [name] of cases) {
        const before = offered.now;
        await page.locator('.list-window .item', { has: page.locator(`.preview:text-is("${name}")`) }).click();
        const frame = await (await page.waitForSelector('iframe.rich-frame')).contentFrame();
        const looks = () => frame.evaluate(() => [document.title, document.readyState, document.querySelector('p:last-of-type')?.textContent ?? ''])
          .catch(() => []);
        await until(async () => (await looks()).join() === shows(name), { message: `the frame holds ${name}` })
          .catch(async (e) => { assert.equal((await looks()).join(), shows(name)); throw e; });
        await page.evaluate((url) => fetch(url, { mode: 'no-cors', cache: 'no-store' }), `http://127.0.0.1:${sentinel.address().port}/`);
        if (offered.now !== before) opened[name] = offered.now - before;
      }
    });
  } finally {
    named.close();
    sentinel.close();
  }
  assert.deepEqual(opened, {}, 'connections each clip opened');
});

test('long texts wrap between words in the row and the preview; a word longer than a line still breaks', async () => {
  const prose = Array.from({ length: 12 }, () => 'the program handles every input safely and quickly').join(' ');
  const token = 'x'.repeat(400);
  await withProgram({ seed: seeded([`${token} tail`, prose]) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await until(async () => (await page.$$('.list-window .item')).length === 2, { message: 'two clips' });
    // How many lines each word of an element's text spans (its line boxes),
    // and whether the text stays within the element's width.
    const layout = (selector) => page.$eval(selector, (el) => {
      const words = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.textContent.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          words.push([m[0].length, tops.size]);
        }
      }
      return { words, fits: el.scrollWidth <= el.clientWidth };
    });
    await page.click('.list-window .item:has-text("safely")');
    await until(async () => (await page.textContent('.panel-body .full-text')) === prose, { message: 'the prose' });
    for (const selector of ['.list-window .item:has-text("safely") .preview', '.panel-body .full-text']) {
      const { words, fits } = await layout(selector);
      assert.ok(words.length > 8, selector);
      assert.deepEqual(words.filter(([, lines]) => lines !== 1), [], `${selector}: no word split across lines`);
      assert.ok(fits, `${selector}: within its width`);
    }
    await page.click('.list-window .item:has-text("xxxxxxxx")');
    await until(async () => (await page.textContent('.panel-body .full-text')).startsWith('xxx'), { message: 'the token' });
    const { words, fits } = await layout('.panel-body .full-text');
    assert.ok(words[0][1] > 1, 'the 400-letter word breaks over lines');
    assert.ok(fits, 'and stays within the width');
  });
});

test('a hostile clip shows literally in the row, the preview and the search, and runs nothing', async () => {
  const hostile = '<img src=x onerror="window.__ran=1">&amp; &lt;b&gt; <script>window.__ran=2</script> amp';
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.welcome');
    // Captured before the window comes up: a copy read while the program's own
    // window is in front is skipped as the program's own.
    await copyCaptured(page, program, { exe: '<i onclick=x>evil.exe', title: '<i>title</i>', text: hostile });
    await program.focusGain('main');
    await page.waitForSelector('.list-window .item');
    const preview = page.locator('.list-window .item .preview');
    assert.equal(await preview.textContent(), hostile);
    assert.equal(await page.$$eval('.list-wrap img, .list-wrap script, .list-wrap b, .panel img, .panel i', (els) => els.length), 0);
    await page.click('.list-window .item');
    assert.equal(await page.textContent('.full-text'), hostile);
    assert.equal(await page.$$eval('.panel img, .panel i, .panel script, .panel b', (els) => els.length), 0);
    assert.equal(await page.textContent('.papp'), '<i onclick=x>evil.exe · <i>title</i>');
    for (const query of ['amp', 'AMP', 'lt;', '<script>', '"']) {
      await page.fill('.searchbar input', query);
      await page.waitForSelector('.list-wrap mark');
      assert.equal(await preview.textContent(), hostile, query);
      const marks = await texts(page, '.list-wrap mark');
      assert.ok(marks.length > 0 && marks.every((m) => m.toLowerCase() === query.toLowerCase()), `${query}: ${marks}`);
    }
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });
});

test('of two overlapping reloads the newer answer stands, however late the older one comes', async () => {
  await withProgram({ seed: seeded(['first', 'second']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    const [second] = (await invokeIn(page, 'get_clips', { limit: 10 })).filter((c) => c.preview === 'second');
    // The program answers the first reload at once; its answer is held back
    // on the way to the page until the second reload has been shown.
    let release;
    const held = new Promise((r) => { release = r; });
    let seen = 0;
    await page.route('**/ipc/get_clips', async (route) => {
      seen += 1;
      const response = await route.fetch();
      if (seen === 1) await held;
      await route.fulfill({ response });
    });
    await program.focusGain('main'); // reload 1: still unpinned
    await until(() => seen === 1, { message: 'the first reload sent' });
    await invokeIn(page, 'toggle_pin', { id: second.id, pinned: true });
    await program.focusGain('main'); // reload 2: pinned
    await until(async () => (await texts(page, '.pinned-rows .preview')).join() === 'second', { message: 'the pin shown' });
    const late = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/ipc/get_clips'));
    release();
    await late;
    // One more round through the page's event loop, after the answer's own.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await texts(page, '.pinned-rows .preview'), ['second'], 'the late, older answer is dropped');
  });
});

test('a failed list reload keeps the list and the count and shows its text until a reload succeeds', async () => {
  await withProgram({ seed: seeded(['kept one', 'kept two']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await rowsAre(page, ['kept two', 'kept one'], 'at start');
    const [newest] = await invokeIn(page, 'get_clips', { limit: 1 });
    await page.route('**/ipc/get_clips', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('database is locked') }));
    await invokeIn(page, 'delete_clip', { id: newest.id });
    await program.focusGain('main');
    await until(async () => (await page.textContent('.error').catch(() => '')) === 'database is locked', { message: 'the error line' });
    assert.deepEqual(await rowPreviews(page), ['kept two', 'kept one']);
    assert.equal(await page.textContent('.sub'), '共 2 条记录');
    await page.unroute('**/ipc/get_clips');
    await program.focusGain('main');
    await rowsAre(page, ['kept one'], 'after a reload that works');
    assert.equal(await page.$('.error'), null);
    assert.equal(await page.textContent('.sub'), '共 1 条记录');
  });
});

test('a reload of a long history ends with what the store lists, where the user left it, or as it was when it fails', async () => {
  const clips = Array.from({ length: 10060 }, (_, i) => ({ text: `clip ${i}`, pinned: [40, 5000, 10050].includes(i) }));
  // No pruning: the store keeps more than the page lists.
  await withProgram({ seed: { clips, settings: { max_clips: '1000000' } } }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    const ids = Object.fromEntries((await invokeIn(page, 'get_clips', { limit: 10000 })).map((c) => [c.preview, c.id]));
    const row = (text) => page.locator('.list-window .item', { has: page.locator(`.preview:text-is("${text}")`) });
    // What the page shows, and what it would show of the store's own list
    // at the same scroll position and search.
    const shown = () => page.evaluate(() => ({
      sub: document.querySelector('.sub').textContent,
      pinned: [...document.querySelectorAll('.pinned-rows .preview')].map((e) => e.textContent),
      history: [...document.querySelectorAll('.list-window .preview')].map((e) => e.textContent),
      spacer: document.querySelector('.list-spacer')?.style.height,
      scrollTop: document.querySelector('.list-wrap').scrollTop,
      selected: [...document.querySelectorAll('.item.selected .preview')].map((e) => e.textContent),
      active: document.querySelector('.item.active .preview')?.textContent ?? null,
      error: document.querySelector('.error')?.textContent ?? null,
    }));
    const expected = async (query = '') => {
      const list = (await invokeIn(page, 'get_clips', { limit: 10000 })).filter((c) => c.preview.includes(query));
      const count = await invokeIn(page, 'get_clip_count');
      return page.evaluate(([all, n]) => {
        const wrap = document.querySelector('.list-wrap');
        const spacer = document.querySelector('.list-spacer');
        const history = all.filter((c) => !c.pinned);
        const s = wrap.scrollTop - spacer.offsetTop;
        const first = Math.max(0, Math.floor(s / 62) - 6);
        const end = Math.min(history.length, Math.ceil((s + wrap.clientHeight) / 62) + 6);
        return {
          sub: `共 ${n} 条记录`,
          pinned: all.filter((c) => c.pinned).map((c) => c.preview),
          history: history.slice(first, end).map((c) => c.preview),
          spacer: `${history.length * 62}px`,
        };
      }, [list, count]);
    };

    // Waits until the list is what `want()` says; what the page shows then.
    const listIs = async (want) => {
      const same = async () => {
        const [got, w] = [await shown(), await want()];
        return JSON.stringify(Object.keys(w).map((k) => got[k])) === JSON.stringify(Object.values(w));
      };
      await until(same, { message: 'the list as the store lists it' }).catch(async (e) => {
        const [got, w] = [await shown(), await want()];
        assert.deepEqual(Object.fromEntries(Object.keys(w).map((k) => [k, got[k]])), w);
        throw e;
      });
      return shown();
    };

    // Far down the list: one clip previewed, two picked.
    await page.$eval('.list-wrap', (w) => { w.scrollTop = w.querySelector('.list-spacer').offsetTop + 4000 * 62; });
    await row('clip 6057').click();
    await row('clip 6055').click({ modifiers: ['Control'] });
    await row('clip 6053').click({ modifiers: ['Control'] });
    const before = await shown();
    assert.deepEqual(before.selected, ['clip 6055', 'clip 6053']);
    // Meanwhile: a new copy, one clip deleted near the top and one far down,
    // one pinned far down and one unpinned.
    await copyCaptured(page, program, { text: 'the newest copy' });
    for (const text of ['clip 10058', 'clip 6060']) await invokeIn(page, 'delete_clip', { id: ids[text] });
    await invokeIn(page, 'toggle_pin', { id: ids['clip 6070'], pinned: true });
    await invokeIn(page, 'toggle_pin', { id: ids['clip 5000'], pinned: false });
    await program.focusGain('main');
    let after = await listIs(expected);
    assert.equal(after.scrollTop, before.scrollTop, 'the scroll position');
    assert.deepEqual([after.selected, after.active, after.error], [before.selected, before.active, null]);
    assert.deepEqual(after.pinned, ['clip 10050', 'clip 6070', 'clip 40']);

    // A search stays too; the list under it follows the store.
    await page.fill('.searchbar input', 'clip 60');
    await invokeIn(page, 'delete_clip', { id: ids['clip 6059'] });
    await program.focusGain('main');
    await listIs(() => expected('clip 60'));
    assert.equal(await page.inputValue('.searchbar input'), 'clip 60');

    // When the whole list fails after its first rows came, the reload goes
    // whole: the list and the count are what they were.
    await page.fill('.searchbar input', '');
    const kept = await shown();
    await page.route('**/ipc/get_clips', (route) => (JSON.parse(route.request().postData()).limit === 10000
      ? route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('database is locked') })
      : route.continue()));
    await copyCaptured(page, program, { text: 'a copy the failed reload does not show' });
    await program.focusGain('main');
    // The count poll tries again while the count differs: each try shows the
    // first rows for a moment, then goes back.
    await listIs(async () => ({ ...kept, error: 'database is locked' }));
  });
});

test('with many pinned clips the history rows are drawn where it starts, and the current row scrolls into view', async () => {
  const clips = [];
  for (let i = 0; i < 200; i++) clips.push({ text: `history ${i}` });
  for (let i = 0; i < 40; i++) clips.push({ text: `pinned ${i}`, pinned: true });
  await withProgram({ seed: { clips } }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.pinned-rows .item');
    assert.equal(await page.$$eval('.list-window .item', (els) => els.length), 0, 'no history row is drawn below the viewport');
    const listBox = await page.locator('.list-wrap').boundingBox();
    // What is drawn at a height of the list's viewport, or null for a blank.
    const rowAt = (y) => page.evaluate(([x, yy]) => document.elementFromPoint(x, yy)?.closest('.item')?.querySelector('.preview').textContent ?? null, [listBox.x + 100, y]);

    await page.$eval('.list-wrap', (list) => { list.scrollTop = list.querySelector('.list-spacer').offsetTop; });
    await until(async () => (await rowAt(listBox.y + 20)) === 'history 199', { message: 'the first history row at the top' });
    for (let y = listBox.y + 5; y < listBox.y + listBox.height - 5; y += 31) {
      assert.notEqual(await rowAt(y), null, `a row at ${y - listBox.y} px`);
    }
    // Only the viewport's rows and the overscan exist.
    const drawn = await page.$$eval('.list-window .item', (els) => els.length);
    assert.ok(drawn <= Math.ceil(listBox.height / 62) + 1 + 12, `${drawn} history rows drawn`);

    await page.click('.pinned-rows .item >> nth=0');
    for (let i = 1; i < 45; i++) {
      await page.keyboard.press('ArrowDown');
      const want = i < 40 ? `pinned ${39 - i}` : `history ${199 - (i - 40)}`;
      await until(async () => (await page.textContent('.item.current .preview')) === want, { message: want });
      const row = await page.locator('.item.current').boundingBox();
      assert.ok(row.y >= listBox.y - 1 && row.y + row.height <= listBox.y + listBox.height + 1, `${want} in view (${row.y})`);
    }
  });
});

test('the arrow keys stop at the ends of the list, and ArrowUp with no current row goes to the last', async () => {
  await withProgram({ seed: seeded(['alpha', 'beta', 'gamma']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const row = (text) => page.locator('.list-window .item', { has: page.locator(`.preview:text-is("${text}")`) });
    // the row clicked first (null: none, the page still has the keyboard), key -> the current row then
    const cases = [
      [null, 'ArrowUp', 'alpha'],
      [null, 'ArrowDown', 'gamma'],
      ['alpha', 'ArrowDown', 'alpha'],
      ['gamma', 'ArrowUp', 'gamma'],
    ];
    for (const [clicked, key, want] of cases) {
      const label = `${clicked} ${key}`;
      await reloadPage(page);
      await page.waitForSelector('.list-window .item');
      if (clicked) {
        await row(clicked).click();
        await until(async () => (await page.textContent('.full-text').catch(() => '')) === clicked, { message: `${label}: the preview` });
      } else {
        await page.click('.panel-empty'); // into the page, onto no row
      }
      assert.deepEqual(await texts(page, '.item.current .preview'), clicked ? [clicked] : [], label);
      const loaded = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/ipc/get_clip_detail'));
      await page.keyboard.press(key);
      await loaded;
      // One more round through the page's event loop, after the answer's own.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.deepEqual(await texts(page, '.item.current .preview'), [want], label);
      assert.equal(await page.textContent('.full-text'), want, `${label}: previewed`);
    }
  });
});

test('of two previews asked for one after the other the later stands, however late the earlier answers', async () => {
  await withProgram({ seed: seeded(['clip A', 'clip B']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    const row = (text) => page.locator('.list-window .item', { has: page.locator(`.preview:text-is("${text}")`) });
    const ids = Object.fromEntries((await invokeIn(page, 'get_clips', { limit: 10 })).map((c) => [c.preview, c.id]));
    // A's detail is held back on the way to the page until B's is shown.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/ipc/get_clip_detail', async (route) => {
      const response = await route.fetch();
      if (JSON.parse(route.request().postData()).id === ids['clip A']) await held;
      await route.fulfill({ response });
    });
    const askedA = page.waitForRequest((r) => r.url().endsWith('/ipc/get_clip_detail'));
    await row('clip A').click();
    await askedA;
    await row('clip B').click();
    await until(async () => (await page.textContent('.full-text').catch(() => '')) === 'clip B', { message: 'B previewed' });
    const late = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/ipc/get_clip_detail'));
    release();
    await late;
    // One more round through the page's event loop, after the answer's own.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await page.textContent('.full-text'), 'clip B', 'the late answer for A is dropped');
    assert.deepEqual(await texts(page, '.item.active .preview'), ['clip B']);
  });
});

test('an image whose stored path holds "#" or "?" shows in the preview', async () => {
  const home = mkdtempSync(join(tmpdir(), 'ostrel-pages-'));
  const images = join(home, 'com.ostrel.app', 'images');
  // file name -> the width of its picture
  const cases = [['chart#2.png', 5], ['what?.png', 6], ['a?b=1#c.png', 7]];
  const clips = cases.map(([name]) => ({ type: 'image', text: '', image_path: join(images, name), source_app: name }));
  await withProgram({ seed: { clips }, home }, async (program) => {
    assert.equal(join(program.dataDir, 'images'), images);
    mkdirSync(images, { recursive: true });
    for (const [name, width] of cases) writeFileSync(join(images, name), Buffer.from(pngBase64(width, 4), 'base64'));
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    for (const [name, width] of cases) {
      await page.locator('.list-window .item', { has: page.locator('.meta', { hasText: name }) }).click();
      await until(async () => (await page.textContent('.papp').catch(() => '')) === name, { message: `${name} previewed` });
      const img = page.locator('.img-box img');
      const src = await img.getAttribute('src');
      assert.ok(src.startsWith(new URL('localfile/', page.url()).href), src);
      await until(() => img.evaluate((i, w) => i.complete && i.naturalWidth === w, width), { message: `${name}: the image loaded` })
        .catch(async (e) => { throw new Error(`${e.message}; src ${src}; naturalWidth ${await img.evaluate((i) => i.naturalWidth)}`); });
    }
  });
});

test('themes follow the setting and the system scheme; the language switches at once', async () => {
  await withProgram({ seed: seeded(['some clip']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const look = () => page.evaluate(() => ({
      light: document.documentElement.classList.contains('light'),
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
      body: getComputedStyle(document.body).backgroundColor,
    }));
    // stored theme (null = absent), system scheme -> light palette
    const cases = [
      [null, 'light', true], [null, 'dark', false],
      ['system', 'light', true], ['system', 'dark', false],
      ['dark', 'light', false], ['light', 'dark', true],
      ['Light', 'light', true], ['Light', 'dark', false], ['', 'light', true],
    ];
    for (const [stored, scheme, light] of cases) {
      if (stored !== null) await invokeIn(page, 'set_setting', { key: 'theme', value: stored });
      await page.emulateMedia({ colorScheme: scheme });
      await reloadPage(page);
      await page.waitForSelector('.list-window .item');
      await until(async () => (await look()).light === light, { message: `${stored} under ${scheme}` });
      const got = await look();
      assert.equal(got.bg, light ? '#f4f5f8' : '#14161b', `${stored} under ${scheme}`);
      assert.equal(got.body, light ? 'rgb(244, 245, 248)' : 'rgb(20, 22, 27)');
    }

    // Under "system" the page follows a change of the scheme at once.
    await invokeIn(page, 'set_setting', { key: 'theme', value: 'system' });
    await page.emulateMedia({ colorScheme: 'dark' });
    await reloadPage(page);
    await page.waitForSelector('.list-window .item');
    await page.emulateMedia({ colorScheme: 'light' });
    await until(async () => (await look()).light, { message: 'light at once' });
    await page.emulateMedia({ colorScheme: 'dark' });
    await until(async () => !(await look()).light, { message: 'dark at once' });

    // The theme button leaves "system" for the opposite of what is shown.
    assert.equal(await page.getAttribute('.theme-btn', 'title'), '切换到浅色');
    await page.click('.theme-btn');
    await until(async () => (await invokeIn(page, 'get_setting', { key: 'theme' })) === 'light', { message: 'light stored' });
    assert.equal((await look()).light, true);
    assert.equal(await page.getAttribute('.theme-btn', 'title'), '切换到深色');
    await page.click('.theme-btn');
    await until(async () => (await invokeIn(page, 'get_setting', { key: 'theme' })) === 'dark', { message: 'dark stored' });
    assert.equal((await look()).light, false);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForTimeout(100);
    assert.equal((await look()).light, false, 'an explicit theme ignores the scheme');

    // The language select switches every text at once, the dialog's included.
    await page.click('.settings-btn');
    await page.click('.nav-item[data-section="general"]');
    await page.selectOption('select[name="lang"]', 'en');
    assert.equal(await page.textContent('.sub'), '1 clips');
    assert.deepEqual((await texts(page, '.nav-item')).map((s) => s.trim()),
      ['Statistics', 'General', 'History', 'Exclusions', 'Hotkeys', 'Groups', 'Data']);
    assert.equal(await page.textContent('.settings-head h2'), 'Settings');
    await until(async () => (await invokeIn(page, 'get_setting', { key: 'lang' })) === 'en', { message: 'en stored' });
    await page.selectOption('select[name="lang"]', 'zh');
    assert.equal(await page.textContent('.sub'), '共 1 条记录');
    assert.equal(await page.textContent('.settings-head h2'), '管理与设置');
  });
});

test('screenshots of the main page in both themes', async () => {
  const now = Date.now();
  const seed = {
    clips: [
      { text: 'SELECT id, text FROM clips ORDER BY id DESC LIMIT 50;', source_app: 'Code.exe', source_title: 'db.cpp', created_at: now - 3 * 86400000 },
      { text: 'C:\\Users\\me\\Documents\\report.docx\nC:\\Users\\me\\Pictures\\chart.png', type: 'files', file_paths: JSON.stringify(['C:\\Users\\me\\Documents\\report.docx', 'C:\\Users\\me\\Pictures\\chart.png']), source_app: 'explorer.exe', created_at: now - 5 * 3600000 },
      { text: '会议改到下午三点,记得带上投影仪和周报。', source_app: 'WeChat.exe', created_at: now - 40 * 60000 },
      { text: 'Quarterly numbers: revenue up 12 %, churn down to 3.1 %', html: '<html><body><h3>Quarterly numbers</h3><p>Revenue <b>up 12 %</b>, churn down to 3.1 %</p></body></html>', type: 'rich', source_app: 'chrome.exe', source_title: 'Dashboard - Google Chrome', created_at: now - 12 * 60000 },
      { text: 'https://example.com/docs/getting-started', source_app: 'chrome.exe', created_at: now - 90000 },
      { text: 'git commit -m "Pages: main list"', source_app: 'WindowsTerminal.exe', created_at: now - 20000 },
      { text: 'ssh deploy@build-01 -p 2222', source_app: 'WindowsTerminal.exe', pinned: true, created_at: now - 10 * 86400000 },
    ],
  };
  await withProgram({ seed }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.waitForSelector('.list-window .item');
    await page.click('.list-window .item:has(.type.rich)');
    for (const theme of ['dark', 'light']) {
      await invokeIn(page, 'set_setting', { key: 'theme', value: theme });
      await reloadPage(page);
      await page.waitForSelector('.list-window .item');
      await page.click('.list-window .item:has(.type.rich)');
      await page.fill('.searchbar input', '');
      // The preview is drawn once the rich clip's frame holds its document.
      const frame = await (await page.waitForSelector('.rich-frame')).contentFrame();
      await frame.waitForSelector('h3');
      assert.equal(await isLight(page), theme === 'light', `the ${theme} palette`);
      const path = await screenshot(page, `main-${theme}`);
      assert.ok(path);
    }
  });
});
