// The settings dialog of the main page and the quick-list window's page,
// against the model build of the program.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  countHides, deadline, invokeIn, isLight, launchBrowser, openWindow, pageHides, reloadPage, recordInvocations, screenshot, until, withProgram,
} from './pages-support.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });


const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const seeded = (list, settings = {}) => ({ clips: list.map((text) => (typeof text === 'string' ? { text } : text)), settings });
const setting = (page, key) => invokeIn(page, 'get_setting', { key });

async function closeDialog(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.settings-mask', { state: 'detached' });
}

async function openSection(page, section) {
  if (!(await page.$('.settings'))) {
    await page.click('.settings-btn');
    await page.waitForSelector('.settings');
  }
  await page.click(`.nav-item[data-section="${section}"]`);
  await page.waitForSelector(`.settings-body section[data-section="${section}"]`);
}

test('opening the dialog loads the statistics, the data directory and the switches; Escape and the mask close it', async () => {
  const clips = [
    { text: 'a', source_app: 'chrome.exe' }, { text: 'b', source_app: 'chrome.exe' }, { text: 'c', source_app: 'Code.exe' },
    { text: 'old', source_app: 'notepad.exe', created_at: Date.now() - 3 * 86400000 },
  ];
  await withProgram({ seed: { clips } }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await page.click('.settings-btn');
    await page.waitForSelector('.stat-grid');
    const stats = await invokeIn(page, 'get_stats');
    const usage = `${((stats.db_bytes + stats.images_bytes) / 1048576).toFixed(2)} MB`;
    assert.deepEqual(await texts(page, '.stat b'), [String(stats.total), String(stats.day), String(stats.week), usage]);
    assert.deepEqual(await texts(page, '.stat span'), ['总条目', '近24小时', '近7天', '占用']);
    assert.equal(stats.total, 4);
    assert.deepEqual(await texts(page, '.top-table th'), ['来源应用', '次数']);
    assert.deepEqual(await page.$$eval('.top-table tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))),
      stats.top_apps.map(([app, n]) => [app, String(n)]));
    assert.equal(stats.top_apps[0][0], 'chrome.exe');
    await openSection(page, 'data');
    assert.equal(await page.textContent('.db-path'), program.dataDir);

    await page.keyboard.press('Escape');
    await page.waitForSelector('.settings-mask', { state: 'detached' });
    await page.click('.settings-btn');
    await page.waitForSelector('section[data-section="data"]'); // the section shown last
    await page.click('.settings', { position: { x: 300, y: 5 } }); // inside the dialog: stays
    assert.ok(await page.$('.settings-mask'));
    await page.mouse.click(10, 630); // the dimmed mask itself
    await page.waitForSelector('.settings-mask', { state: 'detached' });

    // One load failing: an error notice, and nothing of the four changes.
    await invokeIn(page, 'set_setting', { key: 'quick_list_count', value: '7' });
    await program.copy({ text: 'one more' });
    await page.route('**/ipc/get_stats', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('database is locked') }));
    await page.click('.settings-btn');
    await page.waitForSelector('.settings');
    assert.equal(await page.textContent('.toast.error'), 'database is locked');
    await openSection(page, 'stats');
    assert.equal(await page.textContent('.stat b'), '4', 'the statistics of the last opening');
    await openSection(page, 'hotkeys');
    assert.equal(await page.inputValue('input[name="quick_list_count"]'), '10', 'the settings of the last opening');
  });
});

test('number fields take the leading integer, clamped; no integer writes nothing', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const calls = recordInvocations(page);
    // field, typed, stored afterwards (null: never written), field afterwards
    const cases = [
      ['max_clips', '5', '100', '100'],
      ['max_clips', '99999', '10000', '10000'],
      ['max_clips', '1e3', '100', '100'],
      ['max_clips', '2500', '2500', '2500'],
      ['expire_days', '99999', '3650', '3650'],
      ['expire_days', '-4', '0', '0'],
      ['expire_days', '30', '30', '30'],
      ['quick_list_count', '-4', '3', '3'],
      ['quick_list_count', '50', '20', '20'],
      ['quick_list_count', '12', '12', '12'],
    ];
    const section = { max_clips: 'hist', expire_days: 'hist', quick_list_count: 'hotkeys' };
    for (const [key, typed, stored, shown] of cases) {
      await openSection(page, section[key]);
      const field = page.locator(`input[name="${key}"]`);
      await field.fill(typed);
      await field.press('Enter');
      await until(async () => (await setting(page, key)) === stored, { message: `${key} ${typed} -> ${stored}` });
      assert.equal(await field.inputValue(), shown, `${key} ${typed}`);
    }
    // An emptied field, and text that a number field turns into nothing.
    for (const typed of ['', 'abc']) {
      await openSection(page, 'hist');
      const field = page.locator('input[name="max_clips"]');
      calls.length = 0;
      await field.evaluate((el, v) => {
        el.value = v;
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }, typed);
      await page.waitForTimeout(200);
      assert.deepEqual(calls.filter((c) => c.name === 'set_setting'), [], `${JSON.stringify(typed)} writes nothing`);
      assert.equal(await setting(page, 'max_clips'), '2500');
    }
  });
});

test('the switches, the theme radios, the language and the modifier are written as they are shown', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await openSection(page, 'general');
    // A fresh store: de-duplication and quick paste on, launch at login off.
    const checked = (name) => page.isChecked(`input[name="${name}"]`);
    assert.deepEqual([await checked('autostart'), await checked('dedup'), await checked('quick_paste')], [false, true, true]);
    await page.click('input[name="dedup"]');
    await until(async () => (await setting(page, 'dedup')) === 'false', { message: 'dedup false' });
    // (The second switch reads the page's copy, which follows the answer.)
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/set_quick_paste'));
    await page.click('input[name="quick_paste"]');
    await (await answered).finished();
    await until(async () => (await setting(page, 'quick_paste')) === 'false', { message: 'quick_paste false' });
    await until(async () => !(await program.state()).hotkeys.some((h) => /Digit/.test(h)), { message: 'digit hotkeys gone' });
    await page.click('input[name="quick_paste"]');
    await until(async () => (await setting(page, 'quick_paste')) === 'true', { message: 'quick_paste true' });
    await page.click('input[name="theme"][value="light"]');
    await until(async () => (await setting(page, 'theme')) === 'light', { message: 'theme light' });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
    await page.click('input[name="theme"][value="system"]');
    await until(async () => (await setting(page, 'theme')) === 'system', { message: 'theme system' });
    await openSection(page, 'excl');
    await page.click('input[name="skip_images"]');
    await until(async () => (await setting(page, 'skip_images')) === 'true', { message: 'skip_images true' });
    await openSection(page, 'hotkeys');
    await page.selectOption('select[name="quick_mod"]', 'Alt');
    await until(async () => (await setting(page, 'quick_mod')) === 'Alt', { message: 'quick_mod Alt' });
    // Reopening shows what is stored.
    await closeDialog(page);
    await openSection(page, 'general');
    assert.deepEqual([await checked('dedup'), await checked('quick_paste')], [false, true]);
    assert.equal(await page.isChecked('input[name="theme"][value="system"]'), true);
  });
});

test('the excluded programs: the built-in ones shown and kept, lines trimmed, and the capture follows', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await openSection(page, 'excl');
    const box = page.locator('textarea[name="excluded_apps"]');
    const builtIn = ['KeePass.exe', 'KeePassXC.exe', '1Password.exe', 'Bitwarden.exe'];
    assert.equal(await box.inputValue(), builtIn.join('\n'), 'a fresh store shows what the capture excludes');
    await box.fill(`${builtIn.join('\n')}\n   Secret.exe  \n\n \n`);
    await page.click('.settings-head h2'); // the box loses the focus
    await until(async () => (await setting(page, 'excluded_apps')) === JSON.stringify([...builtIn, 'Secret.exe']), { message: 'the list stored' });

    // The capture still skips the password managers and now the new one too.
    // (A pause after each: nothing shows that a skipped copy has been read.)
    for (const exe of ['KeePass.exe', 'Bitwarden.exe', 'Secret.exe']) {
      await program.copy({ exe, title: 'vault', text: `from ${exe}` });
      await page.waitForTimeout(300);
    }
    await program.copy({ exe: 'notepad.exe', title: 'x', text: 'plain copy' });
    await until(async () => (await invokeIn(page, 'get_clip_count')) === 1, { message: 'only the plain copy captured' });
    assert.deepEqual((await invokeIn(page, 'get_clips', { limit: 10 })).map((c) => c.preview), ['plain copy']);

    // A stored value that is not a list of names shows the built-in list too.
    for (const stored of ['not json', '[1, "a.exe"]', '{"a": 1}']) {
      await invokeIn(page, 'set_setting', { key: 'excluded_apps', value: stored });
      await closeDialog(page);
      await openSection(page, 'excl');
      assert.equal(await box.inputValue(), builtIn.join('\n'), stored);
    }
    const calls = recordInvocations(page);
    await box.fill('');
    await page.click('.settings-head h2'); // the box loses the focus
    await until(async () => (await setting(page, 'excluded_apps')) === '[]', { message: 'an empty box stores []' })
      .catch(async (e) => { throw new Error(`${e.message}; sent ${JSON.stringify(calls)}; toast ${await page.textContent('.toast').catch(() => '')}; value ${JSON.stringify(await box.inputValue())}`); });
  });
});

// The user types into a field while a copy made meanwhile reloads the list
// behind the dialog: what they typed stays, and is what the change stores.
test('what is typed into a settings field outlives a reload of the list behind it', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const fields = [
      { section: 'excl', selector: 'textarea[name="excluded_apps"]', key: 'excluded_apps', typed: 'Vault.exe', stored: '["Vault.exe"]' },
      { section: 'hist', selector: 'input[name="max_clips"]', key: 'max_clips', typed: '700', stored: '700' },
      { section: 'hist', selector: 'input[name="expire_days"]', key: 'expire_days', typed: '30', stored: '30' },
      { section: 'hotkeys', selector: 'input[name="quick_list_count"]', key: 'quick_list_count', typed: '15', stored: '15' },
    ];
    for (const [i, f] of fields.entries()) {
      await openSection(page, f.section);
      const box = page.locator(f.selector);
      await box.fill(f.typed);
      await program.copy({ exe: 'notepad.exe', title: 'x', text: `copied while typing ${i}` });
      await until(async () => (await page.$$('.list-window .item')).length === i + 1, { message: `the list reloaded behind the dialog (${f.key})` });
      assert.equal(await box.inputValue(), f.typed, `${f.key}: the typing is still there`);
      await page.click('.settings-head h2'); // the box loses the focus
      await until(async () => (await setting(page, f.key)) === f.stored, { message: `${f.key} stored as typed` });
    }
  });
});

test('hotkey capture', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const calls = recordInvocations(page);
    await openSection(page, 'hotkeys');
    const evoke = page.locator('button[name="evoke_hotkey"]');
    const quick = page.locator('button[name="quick_list_hotkey"]');
    assert.deepEqual([await evoke.textContent(), await quick.textContent()], ['Ctrl+Backquote', 'Ctrl+KeyQ']);
    const sent = () => calls.filter((c) => c.name === 'set_hotkey').map((c) => c.args);

    await quick.click();
    assert.equal(await quick.textContent(), '按下组合键…');
    assert.equal(await page.textContent('.rec-hint'), '● 按下新的热键组合,Esc 取消');
    assert.equal(await page.textContent('.toast'), '按下新的热键组合,Esc 取消');
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.waitForTimeout(150);
    assert.deepEqual(sent(), [], 'modifiers alone record nothing');
    await page.keyboard.press('KeyV');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await until(() => sent().length === 1, { message: 'set_hotkey sent' });
    assert.deepEqual(sent()[0], { key: 'quick_list_hotkey', hotkey: 'Ctrl+Shift+KeyV' });
    await until(async () => (await page.textContent('.toast')) === '热键已更新:Ctrl+Shift+KeyV', { message: 'the notice' });
    assert.deepEqual([await evoke.textContent(), await quick.textContent()], ['Ctrl+Backquote', 'Ctrl+Shift+KeyV']);
    const hotkeys = (await program.state()).hotkeys;
    assert.ok(hotkeys.includes('Ctrl+Shift+KeyV') && !hotkeys.includes('Ctrl+KeyQ'), JSON.stringify(hotkeys));
    assert.equal((await program.hotkey('Ctrl+Shift+KeyV')).handled, true);

    // A bare key: the format error, nothing changes.
    await evoke.click();
    await page.keyboard.press('F5');
    await until(async () => (await page.textContent('.toast.error').catch(() => '')) === '热键格式无效(至少一个修饰键 + 一个按键)', { message: 'the format error' });
    assert.equal(await setting(page, 'evoke_hotkey'), null);

    // A combination another program holds: the registration error, the old one stays.
    await program.control.reserve('Ctrl+Alt+KeyZ');
    await evoke.click();
    await page.keyboard.press('Control+Alt+KeyZ');
    await until(async () => (await page.textContent('.toast.error').catch(() => '')).startsWith('热键注册失败(可能被其他程序占用):'), { message: 'the registration error' });
    assert.equal(await evoke.textContent(), 'Ctrl+Backquote');
    assert.ok((await program.state()).hotkeys.includes('Ctrl+Backquote'));

    // Escape ends a capture and closes nothing; the next Escape closes the dialog.
    calls.length = 0;
    await evoke.click();
    await page.keyboard.press('Escape');
    assert.equal(await evoke.textContent(), 'Ctrl+Backquote');
    assert.equal(await page.$('.rec-hint'), null);
    assert.ok(await page.$('.settings'));
    assert.deepEqual(sent(), []);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.settings', { state: 'detached' });

    // A capture outlives the dialog: the next key anywhere is recorded.
    await openSection(page, 'hotkeys');
    await evoke.click();
    await page.click('.settings-head .op');
    await page.click('.searchbar input');
    await page.keyboard.press('Control+Alt+KeyO');
    await until(async () => (await setting(page, 'evoke_hotkey')) === 'Ctrl+Alt+KeyO', { message: 'recorded after the dialog closed' });
    assert.equal(await page.inputValue('.searchbar input'), '', 'the key went to the capture only');
  });
});

test('hotkey capture on a French keyboard: a letter by the letter it types', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const calls = recordInvocations(page);
    await openSection(page, 'hotkeys');
    const quick = page.locator('button[name="quick_list_hotkey"]');
    const sent = () => calls.filter((c) => c.name === 'set_hotkey').map((c) => c.args);
    // AZERTY: the key where US keyboards have A types q.
    const press = (code, key) => page.evaluate(([code, key]) => {
      window.dispatchEvent(new KeyboardEvent('keydown', { code, key, ctrlKey: true, bubbles: true, cancelable: true }));
    }, [code, key]);
    await quick.click();
    await press('KeyA', 'q');
    await until(() => sent().length === 1, { message: 'set_hotkey sent' });
    assert.deepEqual(sent()[0], { key: 'quick_list_hotkey', hotkey: 'Ctrl+KeyQ' });
    // A sign at a letter's place has no name: the capture waits on.
    await quick.click();
    await press('KeyM', ',');
    await press('Semicolon', 'm');
    await until(() => sent().length === 2, { message: 'the second set_hotkey sent' });
    assert.deepEqual(sent()[1], { key: 'quick_list_hotkey', hotkey: 'Ctrl+KeyM' });
    await until(async () => (await program.state()).hotkeys.includes('Ctrl+KeyM'), { message: 'Ctrl+KeyM registered' });
  });
});

test('groups: add, duplicates, rename, delete with the filter reset', async () => {
  await withProgram({ seed: seeded(['a clip']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const dialogs = [];
    let answer = null;
    page.on('dialog', async (dialog) => {
      dialogs.push({ type: dialog.type(), message: dialog.message(), value: dialog.defaultValue() });
      if (answer === false) await dialog.dismiss();
      else await dialog.accept(answer ?? undefined);
    });
    await openSection(page, 'groups');
    assert.equal(await page.textContent('section[data-section="groups"] .muted'), '暂无分组,右键条目可加入分组');
    const field = page.locator('input[name="new_group"]');
    const names = () => texts(page, '.group-row > span');

    await field.fill('  Work  ');
    await page.click('.add-group');
    await until(async () => (await names()).join() === 'Work', { message: 'Work added' });
    assert.equal(await field.inputValue(), '');
    await field.fill('Work');
    await field.press('Enter');
    await until(async () => (await page.textContent('.toast').catch(() => '')) === '分组已存在', { message: 'the duplicate notice' });
    assert.equal(await field.inputValue(), 'Work', 'the field keeps its text');
    await field.fill('work');
    await field.press('Enter');
    await until(async () => (await names()).join() === 'Work,work', { message: 'names differ by case' });
    await field.fill('<b>Home & $&</b>');
    await page.click('.add-group');
    await until(async () => (await names()).length === 3, { message: 'the third group' });
    assert.equal((await names())[2], '<b>Home & $&</b>');
    assert.equal(await page.$$eval('.group-row b', (els) => els.length), 0);

    // Rename to the name of another group: the notice, nothing renamed.
    answer = '  Work ';
    await page.click('.group-row >> nth=1 >> .rename-group');
    await until(async () => (await page.textContent('.toast').catch(() => '')) === '分组名已存在', { message: 'the duplicate-name notice' });
    assert.deepEqual(dialogs.at(-1), { type: 'prompt', message: '重命名分组', value: 'work' });
    answer = 'Private';
    await page.click('.group-row >> nth=1 >> .rename-group');
    await until(async () => (await names()).join() === 'Work,Private,<b>Home & $&</b>', { message: 'renamed' });
    answer = false; // a cancelled prompt renames nothing
    await page.click('.group-row >> nth=1 >> .rename-group');
    await page.waitForTimeout(200);
    assert.deepEqual(await names(), ['Work', 'Private', '<b>Home & $&</b>']);

    // Delete the group that filters the list: the filter goes back to all.
    const groups = await invokeIn(page, 'list_groups');
    const home = groups.find((g) => g.name.startsWith('<b>'));
    await closeDialog(page);
    await page.selectOption('.group-select', String(home.id));
    await page.waitForSelector('.empty');
    await openSection(page, 'groups');
    answer = false;
    await page.click('.group-row >> nth=2 >> .delete-group');
    await page.waitForTimeout(200);
    assert.equal((await names()).length, 3, 'declined: nothing deleted');
    answer = null;
    await page.click('.group-row >> nth=2 >> .delete-group');
    await until(async () => (await names()).length === 2, { message: 'deleted' });
    assert.deepEqual(dialogs.at(-1), { type: 'confirm', message: '删除分组"<b>Home & $&</b>"?(条目本身不受影响)', value: '' });
    assert.equal(await page.inputValue('.group-select'), '0');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.list-window .item');
    assert.equal(await invokeIn(page, 'get_clip_count'), 1, 'the clips stay');
  });
});

test('export through the save dialog, and clearing the history', async () => {
  await withProgram({ seed: seeded(['first clip', 'second\nclip']) }, async (program) => {
    const page = await openWindow(browser, program, 'main');
    const calls = recordInvocations(page);
    let confirmAnswer = false;
    const confirms = [];
    page.on('dialog', async (dialog) => {
      confirms.push(dialog.message());
      if (confirmAnswer) await dialog.accept();
      else await dialog.dismiss();
    });
    await openSection(page, 'data');

    await program.control.dialog([null]);
    await page.click('.export-btn');
    await until(() => calls.some((c) => c.name === 'dialog:save'), { message: 'the save dialog asked for' });
    await page.waitForTimeout(300); // an export would follow the dialog's answer
    assert.deepEqual(calls.filter((c) => c.name === 'export_texts'), [], 'a cancelled dialog exports nothing');
    assert.equal(await page.$('.toast'), null, 'and says nothing');
    const save = calls.find((c) => c.name === 'dialog:save');
    assert.deepEqual(save.args, { defaultPath: 'ostrel_export.txt', filters: [{ name: '文本文件', extensions: ['txt'] }] });

    const path = join(program.home, 'out.txt');
    await program.control.dialog([path]);
    await page.click('.export-btn');
    await until(async () => (await page.textContent('.toast').catch(() => '')) === '已导出 2 条', { message: 'the export notice' });
    assert.ok(existsSync(path));
    const clips = (await invokeIn(page, 'get_clips', { limit: 10 })).reverse();
    assert.equal(readFileSync(path, 'utf8'), clips.map((c) => `[${c.id}] text | ${c.source_app} | ${c.created_at}\n${c.preview}\n---\n`).join(''));

    await program.control.dialog([{ error: 'the dialog failed' }]);
    await page.click('.export-btn');
    await until(async () => (await page.textContent('.toast').catch(() => '')) === 'the dialog failed', { message: 'the dialog failure shown' });
    assert.equal(await page.$eval('.toast', (e) => e.classList.contains('error')), false, 'as a plain notice');

    await page.click('.clear-btn');
    await until(() => confirms.length > 0, { message: 'the confirmation asked' });
    assert.deepEqual(confirms, ['确定清空全部历史?']);
    assert.equal(await invokeIn(page, 'get_clip_count'), 2, 'declined: nothing cleared');
    confirmAnswer = true;
    await closeDialog(page);
    await page.click('.list-window .item');
    await page.waitForSelector('.panel-head');
    await openSection(page, 'data');
    await page.click('.clear-btn');
    await until(async () => (await invokeIn(page, 'get_clip_count')) === 0, { message: 'cleared' });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.welcome');
    assert.ok(await page.$('.panel-empty'), 'the preview is gone');
  });
});

test('launch at login follows the registry, and a switch that fails goes back', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await openSection(page, 'general');
    const box = page.locator('input[name="autostart"]');
    assert.equal(await box.isChecked(), false);
    await box.click();
    await until(async () => (await program.state()).autostart.run !== null, { message: 'the Run value written' });
    assert.equal(await box.isChecked(), true);
    await box.click();
    await until(async () => (await program.state()).autostart.run === null, { message: 'the Run value deleted' });
    assert.equal(await box.isChecked(), false);

    // Switched off behind the dialog's back: switching off again fails, and
    // the box goes back to what it showed, with the failure in a notice.
    await box.click();
    await until(async () => (await program.state()).autostart.run !== null, { message: 'on again' });
    await invokeIn(page, 'set_autostart', { enabled: false });
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/set_autostart'));
    await box.click();
    // The notice shows the rejection of exactly this call, as the bridge
    // hands it to the page: the answer's JSON string.
    const answer = await answered;
    assert.equal(answer.ok(), false, 'the second switch-off fails');
    const failure = JSON.parse(await answer.text());
    assert.equal(typeof failure, 'string');
    assert.ok(failure.length > 0);
    await page.waitForSelector('.toast');
    assert.equal(await page.textContent('.toast'), failure);
    assert.equal(await box.isChecked(), true, 'the box is set back');
    assert.equal((await program.state()).autostart.run, null);
  });
});

test('quick list: window height by count and scale, badges, digits, the empty notice, the theme, text only', async () => {
  const clips = [];
  for (let i = 1; i <= 12; i++) clips.push({ text: `clip ${i}` });
  clips.push({ text: '<img src=x onerror="window.__ran=1"><b>bold</b>' });
  await withProgram({ seed: { clips } }, async (program) => {
    const main = await openWindow(browser, program, 'main');
    const page = await openWindow(browser, program, 'quick-list');
    const calls = recordInvocations(page);
    // Marks what is drawn, so that the next drawing is seen: every drawing
    // replaces the list's children, and a reload ends with one.
    const markDrawn = () => page.$$eval('#list > *', (els) => els.forEach((e) => { e.dataset.old = '1'; }));
    const redrawn = () => until(() => page.$$eval('#list > *', (els) => els.length > 0 && els.every((e) => !e.dataset.old)),
      { message: 'the quick list drawn again' });
    // A reload that an earlier showing began can still draw after the
    // mark, so the drawing waited for is the one with the rows asked for.
    const reload = async (rows) => {
      await markDrawn();
      calls.length = 0;
      await program.focusGain('quick-list', page);
      await redrawn();
      await until(async () => (await page.$$eval('.item', (els) => els.length)) === rows,
        { message: `the quick list drawn with ${rows} rows` });
    };
    const size = async () => {
      const w = (await program.state()).windows['quick-list'];
      return [w.width, w.height];
    };
    // stored count (null = absent) -> rows, height in logical px at scale 1
    const cases = [
      [null, 10, 270], ['5', 5, 140], ['2', 3, 88], ['50', 13, 530], ['abc', 10, 270], ['12 x', 12, 322], ['-4', 3, 88],
    ];
    for (const [stored, rows, height] of cases) {
      if (stored !== null) await invokeIn(main, 'set_setting', { key: 'quick_list_count', value: stored });
      await reload(rows);
      assert.deepEqual(await size(), [420, height], `size for ${stored}`);
      // In a window of that size every row shows whole, without scrolling.
      await page.setViewportSize({ width: 420, height });
      assert.deepEqual(await page.$eval('#list', (l) => [l.scrollHeight, l.clientHeight]), [height - 2, height - 2], `no scrolling for ${stored}`);
    }
    await page.setViewportSize({ width: 420, height: 270 });
    await invokeIn(main, 'set_setting', { key: 'quick_list_count', value: '12' });
    await reload(12);
    assert.deepEqual(await texts(page, '.item .num'), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2']);
    assert.equal(await page.textContent('.item .text'), '<img src=x onerror="window.__ran=1"><b>bold</b>');
    assert.equal(await page.$$eval('#list img, #list b', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);

    // At a scale of 1.25 ten rows take 525 x 338 physical pixels.
    await program.control.monitors([{ x: 0, y: 0, width: 1920, height: 1080, scale: 1.25 }]);
    await invokeIn(main, 'set_setting', { key: 'quick_list_count', value: '10' });
    const hiddenByPage = pageHides(page); // on that focus loss
    await program.control.foreground('notepad.exe', 'Untitled - Notepad');
    await hiddenByPage;
    await markDrawn();
    await program.hotkey('Ctrl+KeyQ');
    await redrawn();
    assert.deepEqual(await size(), [525, 338]);

    // A digit pastes its row and hides the window, a click too; Escape
    // hides. The page hides its window once more on the focus loss that
    // hiding brings: that call lands before the window is shown again.
    const hides = countHides(page);
    const hidden = async (message, want) => {
      await until(async () => !(await program.state()).windows['quick-list'].visible, { message });
      await until(() => hides() >= want, { message: `${message}: the page's own hide on the focus loss` });
    };
    const listed = await texts(page, '.item .text');
    calls.length = 0;
    await page.keyboard.press('3');
    await hidden('hidden after the paste', 2);
    assert.equal((await program.state()).clipboard.text, listed[2]);
    assert.deepEqual(calls.filter((c) => c.name === 'paste_clip').map((c) => c.args.mode), ['original']);
    await program.hotkey('Ctrl+KeyQ');
    await until(async () => (await program.state()).windows['quick-list'].visible, { message: 'shown' });
    await page.click('.item >> nth=4');
    await hidden('hidden after the click', 4);
    assert.equal((await program.state()).clipboard.text, listed[4]);
    await program.hotkey('Ctrl+KeyQ');
    await until(async () => (await program.state()).windows['quick-list'].visible, { message: 'shown' });
    await page.keyboard.press('Escape');
    await hidden('hidden by Escape', 6);

    // "0" with fewer than ten rows does nothing.
    await invokeIn(main, 'set_setting', { key: 'quick_list_count', value: '3' });
    await reload(3);
    calls.length = 0;
    await page.keyboard.press('0');
    await page.waitForTimeout(200);
    assert.deepEqual(calls.filter((c) => c.name === 'paste_clip'), []);

    // The theme: light only for "light", or "system"/absent under a light scheme.
    const themes = [['light', 'dark', true], ['system', 'light', true], ['system', 'dark', false], ['dark', 'light', false], ['', 'light', false], ['Light', 'light', false]];
    for (const [stored, scheme, light] of themes) {
      await invokeIn(main, 'set_setting', { key: 'theme', value: stored });
      await page.emulateMedia({ colorScheme: scheme });
      await reload(3);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), light, `${stored} under ${scheme}`);
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()), light ? '#f4f5f8' : '#14161b');
    }

    await invokeIn(main, 'clear_history');
    await reload(0);
    assert.deepEqual(await texts(page, '#list > *'), ['暂无记录,复制任意内容试试']);
    assert.equal(await page.$$eval('#list > .empty', (els) => els.length), 1);
    // Still the height of three rows (at the scale of 1.25: 88 x 1.25).
    assert.deepEqual(await size(), [525, 110]);
  });
});

test('a quick-list paste whose switch is refused keeps the list shown, with the manual-paste notice over its bottom', async () => {
  await withProgram({ seed: seeded(['first', 'second', 'third']) }, async (program) => {
    const main = await openWindow(browser, program, 'main');
    await invokeIn(main, 'set_setting', { key: 'quick_list_count', value: '3' });
    await invokeIn(main, 'set_setting', { key: 'theme', value: 'dark' });
    const page = await openWindow(browser, program, 'quick-list');
    await program.refusingTarget('quick-list', page);
    await until(async () => (await page.$$eval('.item', (els) => els.length)) === 3, { message: 'three rows' });
    const { width, height } = (await program.state()).windows['quick-list'];
    await page.setViewportSize({ width, height }); // the size the page gave its window
    const calls = recordInvocations(page);
    const notice = '目标应用可能拒绝模拟粘贴,内容已在剪贴板,请手动 Ctrl+V';
    const shown = async () => { const w = (await program.state()).windows['quick-list']; return w.visible && w.focused; };

    const finished = [];
    // The window's routes below its own path.
    page.on('requestfinished', (r) => finished.push(decodeURIComponent(new URL(r.url()).pathname).replace(/^\/[0-9a-f]+/, '')));
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/paste_clip'));
    await page.keyboard.press('1');
    assert.equal(await (await answered).text(), 'false');
    // The program shows the list again with the focus, which reloads it: by
    // that reload's end the page has acted on the hiding and the showing.
    await until(() => finished.includes('/ipc/paste_clip') && finished.indexOf('/ipc/get_clips', finished.indexOf('/ipc/paste_clip')) >= 0,
      { message: 'the reload of the showing again' });
    await page.waitForSelector('.notice');
    assert.equal(await page.textContent('.notice'), notice);
    await until(shown, { message: 'the quick list back in front' });
    assert.deepEqual(calls.filter((c) => c.name === 'window:hide'), [], 'the page did not hide its window');
    assert.ok(await shown(), 'still shown');
    assert.equal((await program.state()).clipboard.text, 'third');
    assert.deepEqual((await program.state()).keys, [], 'no Ctrl+V went anywhere');
    // Over the list's bottom, inside the window, which keeps its size.
    assert.deepEqual(await texts(page, '.item .text'), ['third', 'second', 'first']);
    const box = await page.locator('.notice').boundingBox();
    const list = await page.locator('#list').boundingBox();
    assert.ok(box.y > list.y && box.y + box.height <= height && box.x >= 0 && box.x + box.width <= width, JSON.stringify(box));
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.notice') !== null,
      [box.x + box.width / 2, box.y + box.height / 2]), true, 'drawn on top');
    assert.deepEqual([(await program.state()).windows['quick-list'].height, await page.$eval('#list', (l) => l.scrollHeight)], [height, height - 2]);
    assert.equal(await isLight(page), false);
    assert.ok(await screenshot(page, 'quick-list-refused-paste-dark'));
    // It goes by itself after a few seconds.
    await page.waitForSelector('.notice', { state: 'detached', timeout: deadline() });

    // Once more, in the light palette (the showing again reloads the
    // settings); then Escape hides the list and the notice with it.
    await invokeIn(main, 'set_setting', { key: 'theme', value: 'light' });
    await page.keyboard.press('2');
    await page.waitForSelector('.notice');
    await until(() => isLight(page), { message: 'the light palette' });
    assert.ok(await screenshot(page, 'quick-list-refused-paste-light'));
    const hidden = pageHides(page);
    await page.keyboard.press('Escape');
    await hidden;
    assert.equal(await page.$('.notice'), null);
    assert.equal((await program.state()).windows['quick-list'].visible, false);
  });
});

// The manual-paste notice is for a clip left on the clipboard; a paste that
// fails (a file list with no files) puts nothing there to paste by hand.
test('a quick-list paste that fails keeps the list shown and tells nothing', async () => {
  await withProgram({ seed: seeded(['first', { type: 'files', text: '', file_paths: '[]' }]) }, async (program) => {
    const page = await openWindow(browser, program, 'quick-list');
    await program.focusGain('quick-list', page);
    await until(async () => (await page.$$eval('.item', (els) => els.length)) === 2, { message: 'two rows' });
    const rows = await texts(page, '.item .text');
    // Every notice the page adds, however short it stays.
    await page.evaluate(() => {
      window.notices = 0;
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('notice')) window.notices += 1;
      }).observe(document.body, { childList: true, subtree: true });
    });
    const calls = recordInvocations(page);
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/paste_clip'));
    await page.keyboard.press('1');
    const answer = await answered;
    assert.equal(answer.ok(), false);
    assert.equal(await answer.text(), '"文件列表为空"');
    await invokeIn(page, 'get_clip_count'); // behind the page's handling of that answer
    assert.equal(await page.evaluate(() => window.notices), 0, 'no manual-paste notice');
    assert.deepEqual(calls.filter((c) => c.name === 'window:hide'), [], 'the page did not hide its window');
    const w = (await program.state()).windows['quick-list'];
    assert.ok(w.visible && w.focused, 'still shown, with the focus');
    assert.deepEqual(await texts(page, '.item .text'), rows);
    assert.deepEqual((await program.state()).keys, [], 'no Ctrl+V went anywhere');
  });
});

test('a refused paste answered before the window has its focus back keeps the notice through that focus gain', async () => {
  await withProgram({ seed: seeded(['first', 'second']) }, async (program) => {
    const page = await openWindow(browser, program, 'quick-list');
    // The window's focus gains reach the page late, as they may when the
    // program's answer is quicker than its event: they wait while held.
    await page.addInitScript(() => {
      const Real = window.EventSource;
      window.heldGains = null;
      window.EventSource = class extends Real {
        addEventListener(type, listener, options) {
          super.addEventListener(type, (e) => {
            let gained = false;
            try { gained = type === 'focus' && JSON.parse(e.data) === true; } catch { /* not a focus change */ }
            if (gained && window.heldGains) window.heldGains.push(() => listener.call(this, e));
            else listener.call(this, e);
          }, options);
        }
      };
    });
    await reloadPage(page);
    await program.refusingTarget('quick-list', page);
    await until(async () => (await page.$$eval('.item', (els) => els.length)) === 2, { message: 'two rows' });
    const calls = recordInvocations(page);
    await page.evaluate(() => { window.heldGains = []; });
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/paste_clip'));
    await page.keyboard.press('1');
    assert.equal(await (await answered).text(), 'false');
    await page.waitForSelector('.notice');
    // Shown again with the focus; the page has not heard of it yet.
    await until(async () => { const w = (await program.state()).windows['quick-list']; return w.visible && w.focused; },
      { message: 'the quick list back in front' });
    await until(() => page.evaluate(() => window.heldGains.length > 0), { message: 'the focus gain on its way' });
    const notice = await page.evaluate(() => {
      const before = document.querySelector('.notice') !== null;
      const held = window.heldGains;
      window.heldGains = null;
      for (const deliver of held) deliver();
      return { before, after: document.querySelector('.notice') !== null };
    });
    assert.deepEqual(notice, { before: true, after: true }, 'the notice stays over the shown list');
    assert.deepEqual(calls.filter((c) => c.name === 'window:hide'), [], 'the page did not hide its window');
    assert.ok((await program.state()).windows['quick-list'].visible);
  });
});

test('the quick list shown again without the focus after a refused paste goes with the notice, and stays once it gains the focus', async () => {
  for (const gainsFocus of [false, true]) {
    await withProgram({ seed: seeded(['first', 'second']) }, async (program) => {
      const what = gainsFocus ? 'focused meanwhile' : 'never focused';
      const page = await openWindow(browser, program, 'quick-list');
      await program.refusingTarget('quick-list', page);
      await until(async () => (await page.$$eval('.item', (els) => els.length)) === 2, { message: 'two rows' });
      // The user's last input went to the page's window (the browser's):
      // Windows does not let the program give the window the focus again.
      await program.control.foregroundRight(true);
      const list = async () => (await program.state()).windows['quick-list'];
      const calls = recordInvocations(page);
      const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/paste_clip'));
      await page.keyboard.press('1');
      assert.equal(await (await answered).text(), 'false', what);
      await page.waitForSelector('.notice');
      await until(async () => (await list()).visible, { message: `${what}: shown again` });
      assert.equal((await list()).focused, false, `${what}: shown without the focus`);
      if (!gainsFocus) {
        await pageHides(page);
        assert.equal(await page.$('.notice'), null, 'not before the notice went');
        await until(async () => !(await list()).visible, { message: 'hidden with the notice' });
        return;
      }
      // The user clicks into it; the page reloads on hearing the gain.
      const heard = page.waitForResponse((r) => r.url().endsWith('/ipc/get_settings'));
      await program.control.focus('quick-list');
      await heard;
      assert.ok(await page.$('.notice'), 'the notice stays through the gain');
      await page.waitForSelector('.notice', { state: 'detached', timeout: deadline() });
      await invokeIn(page, 'get_clip_count'); // behind anything the notice's end sent
      assert.deepEqual(calls.filter((c) => c.name === 'window:hide'), [], 'the page did not hide its window');
      assert.ok((await list()).visible, 'still shown');
    });
  }
});

test('a focus gain gives the search box the keyboard only when nothing else of the page holds it', async () => {
  await withProgram({}, async (program) => {
    const page = await openWindow(browser, program, 'main');
    await program.focusGain('main');
    await until(() => page.evaluate(() => document.activeElement?.matches('.searchbar input')), { message: 'the search box focused' });
    await openSection(page, 'hist');
    // What holds the keyboard before the page's document gains the focus
    // again (the web view given the keyboard back), and what holds it after.
    const cases = [
      ['nothing', null, 'search'],
      ['a settings field', 'input[name="max_clips"]', 'max_clips'],
    ];
    for (const [what, selector, holder] of cases) {
      const after = await page.evaluate((sel) => {
        if (sel) document.querySelector(sel).focus();
        else document.activeElement?.blur();
        window.dispatchEvent(new FocusEvent('focus'));
        const el = document.activeElement;
        return el?.matches('.searchbar input') ? 'search' : el?.getAttribute('name') ?? el?.tagName;
      }, selector);
      assert.equal(after, holder, what);
    }
  });
});

test('with ten rows or more each digit pastes its row, "0" the tenth', async () => {
  const clips = [];
  for (let i = 1; i <= 12; i++) clips.push({ text: `clip ${i}` });
  await withProgram({ seed: { clips, settings: { quick_list_count: '12' } } }, async (program) => {
    const page = await openWindow(browser, program, 'quick-list');
    const calls = recordInvocations(page);
    const hides = countHides(page);
    await program.control.foreground('notepad.exe', 'notes.txt - Notepad'); // the paste target
    // key -> the row it pastes, counted from 0
    const cases = [['1', 0], ['9', 8], ['0', 9]];
    for (const [key, row] of cases) {
      await program.focusGain('quick-list', page);
      await until(async () => (await page.$$eval('.item', (els) => els.length)) === 12, { message: 'twelve rows' });
      const listed = await invokeIn(page, 'get_clips', { limit: 12 });
      calls.length = 0;
      const before = hides();
      await page.keyboard.press(key);
      // The page's hide after the paste, and its own on the focus loss.
      await until(() => hides() >= before + 2, { message: `${key}: hidden after the paste` });
      assert.deepEqual(calls.filter((c) => c.name === 'paste_clip').map((c) => c.args), [{ id: listed[row].id, mode: 'original' }], key);
      assert.equal((await program.state()).clipboard.text, `clip ${12 - row}`, key);
    }
  });
});

test('of two overlapping quick-list reloads the newer stands when the older answers last', async () => {
  await withProgram({ seed: seeded(['older', 'newest']) }, async (program) => {
    const page = await openWindow(browser, program, 'quick-list');
    await until(async () => (await texts(page, '.item .text')).join() === 'newest,older', { message: 'the first drawing' });
    const [newest] = await invokeIn(page, 'get_clips', { limit: 1 });
    // The program answers the first reload's fetch at once; the answer is
    // held back on the way to the page until the second reload has drawn.
    let release;
    const held = new Promise((r) => { release = r; });
    let seen = 0;
    await page.route('**/ipc/get_clips', async (route) => {
      seen += 1;
      const response = await route.fetch();
      if (seen === 1) await held;
      await route.fulfill({ response });
    });
    await program.focusGain('quick-list', page); // reload 1: both clips
    await until(() => seen === 1, { message: 'the first reload fetching' });
    await invokeIn(page, 'delete_clip', { id: newest.id });
    await program.focusGain('quick-list', page); // reload 2: one clip
    await until(async () => (await texts(page, '.item .text')).join() === 'older', { message: 'the newer reload drawn' });
    const late = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/ipc/get_clips'));
    release();
    await late;
    // One more round through the page's event loop, after the answer's own.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await texts(page, '.item .text'), ['older'], 'the late, older answer is dropped');
  });
});

test('a quick list grown to twenty rows after it was placed stays inside the monitor', async () => {
  const clips = [];
  for (let i = 1; i <= 20; i++) clips.push({ text: `clip ${i}` });
  await withProgram({ seed: { clips } }, async (program) => {
    const main = await openWindow(browser, program, 'main');
    const page = await openWindow(browser, program, 'quick-list');
    await until(async () => (await program.state()).windows['quick-list'].height === 270, { message: 'ten rows first' });
    // Placed by the cursor at its old size, then sized by its page.
    await invokeIn(main, 'set_setting', { key: 'quick_list_count', value: '20' });
    await program.control.cursor(960, 540);
    await program.hotkey('Ctrl+KeyQ');
    await until(async () => (await program.state()).windows['quick-list'].height === 530, { message: 'twenty rows' });
    await until(async () => {
      const w = (await program.state()).windows['quick-list'];
      return w.visible && w.y + w.height <= 1080 - 8;
    }, { message: 'its bottom 8 px inside the monitor' });
    assert.equal(await page.$$eval('.item', (els) => els.length), 20);
  });
});

test('quick list theme under an absent setting follows the system', async () => {
  await withProgram({ seed: seeded(['x']) }, async (program) => {
    const page = await openWindow(browser, program, 'quick-list', { colorScheme: 'light' });
    await until(() => page.evaluate(() => document.documentElement.classList.contains('light')), { message: 'light' });
  });
});

test('screenshots of the settings dialog and the quick list in both themes', async () => {
  const now = Date.now();
  const clips = [
    { text: 'ssh deploy@build-01 -p 2222', source_app: 'WindowsTerminal.exe', created_at: now - 86400000 },
    { text: '会议改到下午三点,记得带上投影仪和周报。', source_app: 'WeChat.exe', created_at: now - 7200000 },
    { text: 'https://example.com/docs/getting-started', source_app: 'chrome.exe', created_at: now - 600000 },
    { text: 'SELECT id, text FROM clips ORDER BY id DESC LIMIT 50;', source_app: 'Code.exe', created_at: now - 60000 },
    { text: 'git commit -m "Pages: main list"', source_app: 'WindowsTerminal.exe', created_at: now - 5000 },
  ];
  await withProgram({ seed: { clips } }, async (program) => {
    const main = await openWindow(browser, program, 'main');
    await invokeIn(main, 'create_group', { name: 'Work' });
    const quick = await openWindow(browser, program, 'quick-list');
    for (const theme of ['dark', 'light']) {
      await invokeIn(main, 'set_setting', { key: 'theme', value: theme });
      await reloadPage(main);
      await main.waitForSelector('.list-window .item');
      await openSection(main, 'stats');
      await main.waitForSelector('.stat-grid');
      assert.equal(await isLight(main), theme === 'light', `the settings in the ${theme} palette`);
      assert.ok(await screenshot(main, `settings-${theme}`));
      await openSection(main, 'general');
      assert.equal(await isLight(main), theme === 'light', `the general settings in the ${theme} palette`);
      assert.ok(await screenshot(main, `settings-general-${theme}`));
      await reloadPage(quick);
      await quick.waitForSelector('.item');
      const { width, height } = (await program.state()).windows['quick-list'];
      await quick.setViewportSize({ width, height }); // the size the page gave its window
      assert.equal(await isLight(quick), theme === 'light', `the quick list in the ${theme} palette`);
      assert.ok(await screenshot(quick, `quick-list-${theme}`));
    }
  });
});
