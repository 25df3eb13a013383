// The program's commands called from the real pages through their bridge
// module, in both windows, against the model build of the program: the
// answers (parsed, and once byte for byte off the wire), the numbers as a
// page's JSON.stringify writes them, and the rejections.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, constants, lstatSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  copyCaptured, deadline, invokeIn, launchBrowser, openWindow, pngBase64, until, withProgram,
} from './pages-support.js';
// One call through the page's own bridge module: { ok, value } or { ok: false, error }.
import { invokeIn as call } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Oldest first: ids 1, 2, 3. (The sqlite3 shell that seeds the store drops
// carriage returns and U+007F; the C++ suite covers those escapes.)
const ESCAPES = 'q"b\\t\tu\u0001/ é图\n';
const seed = {
  clips: [
    { text: 'plain', source_app: 'notepad.exe', source_title: 'Untitled', created_at: 1000 },
    { text: ESCAPES, source_app: 'b.exe', source_title: '', created_at: 2000, pinned: true },
    { type: 'rich', text: 'hi', html: '<b>hi</b>', source_app: 'c.exe', source_title: 'Doc', created_at: 3000 },
  ],
  settings: { theme: 'dark', lang: 'zh' },
};
const row = (id, clip_type, preview, source_app, created_at, pinned) => ({ id, clip_type, preview, source_app, created_at, pinned });
const LIST = [
  row(2, 'text', ESCAPES, 'b.exe', 2000, true),
  row(3, 'rich', 'hi', 'c.exe', 3000, false),
  row(1, 'text', 'plain', 'notepad.exe', 1000, false),
];

// The same call as the bridge sends it, with the answer's bytes as they arrive.
function wire(page, name, body, type = 'application/json') {
  return page.evaluate(async ([n, b, t]) => {
    const response = await fetch(`ipc/${encodeURIComponent(n)}`, {
      method: 'POST', headers: { 'Content-Type': t }, body: b, credentials: 'same-origin',
    });
    return { status: response.status, text: await response.text() };
  }, [name, body, type]);
}

async function expectValue(page, name, args, value) {
  const got = await call(page, name, args);
  assert.deepEqual(got, { ok: true, value }, `${name} ${JSON.stringify(args)}`);
}

async function expectError(page, name, args, ...parts) {
  const got = await call(page, name, args);
  assert.equal(got.ok, false, `${name} ${JSON.stringify(args)} answered ${JSON.stringify(got.value)}`);
  assert.equal(typeof got.error, 'string');
  for (const part of parts) assert.ok(got.error.includes(part), `${name}: "${got.error}" lacks "${part}"`);
  return got.error;
}

test('both windows read the same answers, numbers as JSON.stringify writes them', async () => {
  await withProgram({ seed }, async (program) => {
    for (const label of ['main', 'quick-list']) {
      const page = await openWindow(browser, program, label);
      await expectValue(page, 'get_clip_count', {}, 3);
      await expectValue(page, 'get_clip_count', undefined, 3);
      await expectValue(page, 'get_clips', {}, LIST);
      await expectValue(page, 'get_clips', { limit: null }, LIST);
      await expectValue(page, 'get_clips', { limit: 1.0 }, LIST.slice(0, 1));
      await expectValue(page, 'get_clips', { limit: 1e3 }, LIST);
      await expectValue(page, 'get_clips', { limit: -0 }, []);
      await expectValue(page, 'get_clips', { limit: 2, app: 'x', Limit: 0 }, LIST.slice(0, 2));
      await expectValue(page, 'get_clip_detail', { id: 3 }, {
        id: 3, clip_type: 'rich', text: 'hi', html: '<b>hi</b>', image_path: null, thumb_path: null,
        file_paths: null, source_app: 'c.exe', source_title: 'Doc', created_at: 3000, pinned: false,
      });
      await expectValue(page, 'get_clip_detail', { id: 999 }, null);
      await expectValue(page, 'get_settings', {}, { theme: 'dark', lang: 'zh' });
      await expectValue(page, 'get_setting', { key: 'theme' }, 'dark');
      await expectValue(page, 'get_setting', { key: 'Theme' }, null);
      await expectValue(page, 'list_groups', {}, []);
      await expectValue(page, 'get_group_map', {}, {});
      await expectValue(page, 'get_data_dir', {}, program.dataDir);
      await expectValue(page, 'get_autostart', {}, false);
      await expectValue(page, 'note_drag_start', { any: 1 }, null);
      const stats = await call(page, 'get_stats', {});
      assert.equal(stats.ok, true);
      assert.deepEqual([stats.value.total, stats.value.top_apps.length], [3, 3]);

      // The answer's bytes: compact, with the store's escapes.
      assert.deepEqual(await wire(page, 'get_clip_detail', '{"id":2}'), {
        status: 200,
        text: '{"id":2,"clip_type":"text","text":"q\\"b\\\\t\\tu\\u0001/ é图\\n","html":null,' +
          '"image_path":null,"thumb_path":null,"file_paths":null,"source_app":"b.exe","source_title":"",' +
          '"created_at":2000,"pinned":true}',
      });
      assert.deepEqual(await wire(page, 'get_clip_count', '\u0001\u0002', 'application/octet-stream'),
        { status: 200, text: '3' });
      await page.context().close();
    }
  });
});

test('both windows get the rejections: unknown names, argument errors, the handlers\' texts', async () => {
  await withProgram({ seed }, async (program) => {
    for (const label of ['main', 'quick-list']) {
      const page = await openWindow(browser, program, label);
      await expectError(page, 'get_clipz', {}, 'get_clipz');
      await expectError(page, 'Get_clips', {}, 'Get_clips');
      await expectError(page, 'toggle_pin', {}, 'toggle_pin', 'id');
      await expectError(page, 'toggle_pin', { id: 1 }, 'toggle_pin', 'pinned');
      await expectError(page, 'toggle_pin', { id: 1, pinned: 1 }, 'pinned');
      await expectError(page, 'toggle_pin', { id: 2 ** 63, pinned: true }, 'id');
      await expectError(page, 'toggle_pin', { id: '1', pinned: true }, 'id');
      await expectError(page, 'get_clips', { limit: 2.5 }, 'get_clips', 'limit');
      await expectError(page, 'get_clips', { limit: -1 }, 'limit');
      await expectError(page, 'get_clips', { limit: 2 ** 32 }, 'limit');
      await expectError(page, 'copy_selected', { ids: [1, '2'] }, 'copy_selected', 'ids');
      await expectError(page, 'set_clip_groups', { clip_id: 1, group_ids: [] }, 'clipId');
      await expectError(page, 'delete_clip', new Uint8Array([1, 2]), 'delete_clip', 'id');
      assert.equal(await expectError(page, 'paste_clip', { id: 999, mode: 'original' }), '条目不存在');
      assert.equal(await expectError(page, 'set_hotkey', { key: 'evoke', hotkey: 'Ctrl+KeyA' }), '未知热键项');
      assert.equal(await expectError(page, 'set_hotkey', { key: 'evoke_hotkey', hotkey: 'KeyA' }),
        '热键格式无效(至少一个修饰键 + 一个按键)');
      assert.equal((await wire(page, 'paste_clip', '{"id":999,"mode":"original"}')).status, 400);
      // Nothing ran: clip 1 is there and unpinned.
      await expectValue(page, 'get_clips', {}, LIST);
      await page.context().close();
    }
  });
});

test('the changing commands answer in either window and the other window sees the change', async () => {
  await withProgram({ seed }, async (program) => {
    const main = await openWindow(browser, program, 'main');
    const quick = await openWindow(browser, program, 'quick-list');
    await expectValue(main, 'create_group', { name: ' Work\u3000' }, 1);
    await expectValue(quick, 'create_group', { name: 'Work' }, null);
    await expectValue(quick, 'rename_group', { id: 1, name: ' Job ' }, true);
    await expectValue(main, 'set_clip_groups', { clipId: 3, groupIds: [1, 1, 7] }, null);
    await expectValue(quick, 'list_groups', {}, [{ id: 1, name: 'Job' }]);
    await expectValue(quick, 'get_group_map', {}, { 3: [1, 7] });
    await expectValue(quick, 'toggle_pin', { id: 1, pinned: true }, 1);
    await expectValue(main, 'get_clips', { limit: 2 }, [row(2, 'text', ESCAPES, 'b.exe', 2000, true),
      row(1, 'text', 'plain', 'notepad.exe', 1000, true)]);
    await expectValue(main, 'delete_group', { id: 1 }, 1);
    await expectValue(main, 'get_group_map', {}, { 3: [7] });

    await expectValue(main, 'set_setting', { key: 'lang', value: 'en' }, null);
    assert.deepEqual((await program.state()).tray.menu.map((item) => item.text), ['Open List', 'Reset Position', 'Quit']);
    await expectValue(quick, 'set_lang', { lang: 'zh' }, null);
    assert.deepEqual((await program.state()).tray.menu.map((item) => item.text), ['打开列表', '复位窗口位置', '退出']);

    await expectValue(main, 'set_quick_paste', { enabled: false }, null);
    assert.deepEqual((await program.state()).hotkeys, ['Ctrl+Backquote', 'Ctrl+KeyQ']);
    await expectValue(main, 'set_hotkey', { key: 'evoke_hotkey', hotkey: 'Ctrl+Shift+KeyV' }, null);
    assert.deepEqual((await program.state()).hotkeys, ['Ctrl+Shift+KeyV', 'Ctrl+KeyQ']);
    await program.control.reserve('Ctrl+Alt+KeyZ');
    const taken = await expectError(main, 'set_hotkey', { key: 'quick_list_hotkey', hotkey: 'Ctrl+Alt+Z' }, 'Ctrl+Alt+KeyZ');
    assert.ok(taken.startsWith('热键注册失败(可能被其他程序占用):'), taken);
    await expectValue(quick, 'get_setting', { key: 'quick_list_hotkey' }, 'Ctrl+Q');

    await expectValue(main, 'set_autostart', { enabled: true }, null);
    await expectValue(quick, 'get_autostart', {}, true);
    assert.ok((await program.state()).autostart.run);
    await expectValue(main, 'set_autostart', { enabled: false }, null);
    await expectError(main, 'set_autostart', { enabled: false });

    await expectValue(main, 'copy_selected', { ids: [2, 999, 1] }, `${ESCAPES}\nplain`);
    assert.equal((await program.state()).clipboard.text, `${ESCAPES}\nplain`);
    const out = join(program.home, 'export.txt');
    const written = await call(main, 'export_texts', { path: out });
    assert.equal(written.ok, true, written.error);
    assert.ok(readFileSync(out, 'utf8').startsWith('[1] text | notepad.exe | 1000\nplain\n---\n'));
    await expectError(main, 'export_texts', { path: 'relative.txt' });
    const cleared = await call(quick, 'clear_history', {});
    assert.equal(cleared.ok, true);
    assert.ok(cleared.value >= 3);
    await expectValue(main, 'get_clip_detail', { id: 1 }, null);
  });
});

test('an export into a FIFO that is not read answers with an error while the other window still answers', async () => {
  // More text than a pipe holds.
  const clips = Array.from({ length: 40 }, (_, i) => ({ text: `${i} ${'x'.repeat(4000)}` }));
  await withProgram({ seed: { clips } }, async (program) => {
    const main = await openWindow(browser, program, 'main');
    const quick = await openWindow(browser, program, 'quick-list');
    const dir = mkdtempSync(join(tmpdir(), 'ostrel-fifo-'));
    const unopened = join(dir, 'no-reader');
    const unread = join(dir, 'reader-that-never-reads');
    execFileSync('mkfifo', [unopened, unread]);
    const reader = openSync(unread, constants.O_RDONLY | constants.O_NONBLOCK);
    const drain = (fd) => { try { while (readSync(fd, Buffer.alloc(65536)) > 0); } catch { /* nothing more now */ } };
    try {
      for (const [path, error] of [[unopened, /^No such device or address \(os error 6\)$/], [unread, /^Resource temporarily unavailable \(os error 11\)$/]]) {
        const exported = call(main, 'export_texts', { path });
        const other = await Promise.race([call(quick, 'get_clip_count'), new Promise((r) => setTimeout(() => r('no answer'), deadline()))]);
        assert.deepEqual(other, { ok: true, value: 40 }, path);
        const got = await exported;
        assert.equal(got.ok, false, path);
        assert.match(got.error, error);
      }
    } finally {
      // A program that waits for the FIFOs forever is let go, so that it can quit.
      const late = openSync(unopened, constants.O_RDONLY | constants.O_NONBLOCK);
      for (let i = 0; i < 20; i += 1) {
        drain(late);
        drain(reader);
        await new Promise((r) => setTimeout(r, 100));
      }
      closeSync(late);
      closeSync(reader);
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

test('what the program makes in its data folder, and what it exports, is its user\'s alone under the usual umask', async () => {
  const usual = process.umask(0o022);
  const home = mkdtempSync(join(tmpdir(), 'ostrel-modes-'));
  // Its folder as an earlier version made it, open to every user.
  mkdirSync(join(home, 'com.ostrel.app'), { mode: 0o755 });
  try {
    await withProgram({ home }, async (program) => {
      const page = await openWindow(browser, program, 'main');
      const png = pngBase64(4, 3);
      await copyCaptured(page, program, { png_base64: png });
      await copyCaptured(page, program, { text: 'chart', html: `<p>chart</p><img src="data:image/png;base64,${png}">` });
      const [rich] = (await invokeIn(page, 'get_clips', {})).filter((c) => c.clip_type === 'rich');
      // Pasting a rich clip's picture goes through a file in the folder "temp".
      await call(page, 'paste_clip', { id: rich.id, mode: 'image' });
      const exported = join(home, 'export.txt');
      assert.equal((await call(page, 'export_texts', { path: exported })).ok, true);

      const modes = () => {
        const out = {};
        const walk = (dir, rel) => {
          const st = lstatSync(dir);
          out[rel] = `${st.isDirectory() ? 'dir' : st.isFile() ? 'file' : 'other'} ${(st.mode & 0o7777).toString(8)}`;
          if (st.isDirectory()) for (const name of readdirSync(dir)) walk(join(dir, name), rel === '.' ? name : `${rel}/${name}`);
        };
        walk(program.dataDir, '.');
        out.export = `file ${(lstatSync(exported).mode & 0o7777).toString(8)}`;
        return out;
      };
      const kinds = (m) => Object.keys(m).map((p) => p.replace(/^(images|logs|temp)\/.*/, '$1/*')).sort();
      const made = ['.', 'export', 'images', 'images/*', 'images/*', 'logs', 'logs/*', 'ostrel.db', 'ostrel.db-shm',
        'ostrel.db-wal', 'temp', 'temp/*'];
      // The log's writer thread writes its file in its own time.
      await until(() => JSON.stringify(kinds(modes())) === JSON.stringify(made), { message: 'every file made' })
        .catch((e) => { assert.deepEqual(kinds(modes()), made); throw e; });
      const got = modes();
      assert.deepEqual(got, Object.fromEntries(Object.entries(got).map(([p, m]) => [p, m.startsWith('dir') ? 'dir 700' : 'file 600'])));
    });
  } finally {
    process.umask(usual);
    rmSync(home, { recursive: true, force: true });
  }
});
