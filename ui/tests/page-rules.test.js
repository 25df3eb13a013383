// The main page's rules that need no browser: search hits, the text lookup,
// number fields, notices, the excluded-programs box, recorded hotkeys and
// the list a reload shows before the whole list is in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { highlight } from '../src/highlight.js';
import { lang, setLang, t } from '../src/texts.js';
import { BUILTIN_EXCLUDED, excludedLines, hotkeyText, leadingInt, parseFilePaths, toastMs, withHead } from '../src/pagelib.js';

// Hits written as [..]: the pieces joined back give the preview unchanged.
const marked = (pieces) => pieces.map((p) => (p.hit ? `[${p.text}]` : p.text)).join('');

test('search hits', () => {
  const cases = [
    ['Hello World hello', 'hello', '[Hello] World [hello]'],
    ['Hello', '   ', 'Hello'],
    ['abc', ' B ', 'a[b]c'],
    ['aaaa', 'aa', '[aa][aa]'],
    // The preview's own characters are cut, never its escaped form.
    ['a &amp; <b>', 'amp', 'a &[amp]; <b>'],
    ['<img src=x onerror=alert(1)>', 'src', '<img [src]=x onerror=alert(1)>'],
    // Lower-casing "İ" gives two units: later hits stay on their letters.
    ['İİ Straße x', 'x', 'İİ Straße [x]'],
    ['İstanbul is', 'is', 'İstanbul [is]'],
    ['Aİb', 'i̇b', 'A[İb]'],
    // A query that ends inside what "İ" lower-cases to marks all of it.
    ['Aİb', 'i', 'A[İ]b'],
    ['xİİ', 'xi̇i', '[xİİ]'],
    ['İ', 'i', '[İ]'],
    ['😀A😀a', 'a', '😀[A]😀[a]'],
    ['', 'x', ''],
  ];
  for (const [preview, query, want] of cases) {
    const pieces = highlight(preview, query);
    assert.equal(marked(pieces), want, `${preview} / ${query}`);
    assert.equal(pieces.map((p) => p.text).join(''), preview);
  }
});

test('text lookup', () => {
  const cases = [
    ['zh', 'toast.merge', { n: 3 }, '已合并复制 3 条'],
    ['en', 'toast.merge', { n: 3 }, 'Merged 3 clips'],
    ['en', 'confirm.delgroup', { n: 'a$&b$$c$1' }, 'Delete group "a$&b$$c$1"? (clips are kept)'],
    ['zh', 'confirm.delgroup', { n: '<b>x</b>' }, '删除分组"<b>x</b>"?(条目本身不受影响)'],
    ['en', 'no.such.key', { n: 1 }, 'no.such.key'],
    ['en', 'stat.count', { n: 0 }, '0 clips'],
    ['zh', 'search.ph', undefined, '搜索历史(Ctrl+` 唤起,Esc 关闭)'],
    ['en', 'd.export_filter', undefined, 'Text files'],
  ];
  for (const [language, key, params, want] of cases) {
    lang.value = language;
    assert.equal(t(key, params), want, `${language} ${key}`);
  }
  // Only "zh" and "en" switch the language.
  lang.value = 'en';
  for (const value of ['EN', 'fr', '', 'zh-CN']) {
    setLang(value);
    assert.equal(lang.value, 'en', value);
  }
  setLang('zh');
  assert.equal(lang.value, 'zh');
});

test('leading integer of a number field', () => {
  const cases = [
    ['5', 5], ['99999', 99999], ['1e3', 1], ['', null], ['-4', -4], ['abc', null],
    ['  12 x', 12], ['+7', 7], ['-', null], ['3.9', 3],
  ];
  for (const [text, want] of cases) assert.equal(leadingInt(text), want, JSON.stringify(text));
});

test('notice duration', () => {
  const cases = [['', 2000], ['已复制', 2000], ['x'.repeat(30), 2700], ['x'.repeat(67), 6000], ['x'.repeat(500), 6000]];
  for (const [text, want] of cases) assert.equal(toastMs(text), want, `${text.length} units`);
});

test('excluded-programs box', () => {
  const cases = [
    [undefined, BUILTIN_EXCLUDED],
    ['[]', []],
    ['["a.exe", " b.exe "]', ['a.exe', ' b.exe ']],
    ['[1, "a.exe"]', BUILTIN_EXCLUDED],
    ['{"a": 1}', BUILTIN_EXCLUDED],
    ['KeePass.exe', BUILTIN_EXCLUDED],
    ['["a.exe"] x', BUILTIN_EXCLUDED],
  ];
  for (const [stored, want] of cases) assert.deepEqual(excludedLines(stored), want, String(stored));
});

test('file paths of a files clip', () => {
  const cases = [
    [null, []], ['', []], ['not json', []], ['{"a":1}', []], ['"C:\\\\x"', []],
    ['["C:\\\\a.txt","D:\\\\b"]', ['C:\\a.txt', 'D:\\b']],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseFilePaths(text), want, String(text));
});

test('recorded hotkey text', () => {
  const key = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  // What a layout's key types, as KeyboardEvent.key has it.
  const typing = (code, typed, mods = {}) => ({ ...key(code, mods), key: typed });
  const ctrl = { ctrlKey: true };
  const cases = [
    // A letter by the letter it types: French AZERTY, German QWERTZ, US.
    [typing('KeyA', 'q', ctrl), 'Ctrl+KeyQ'],
    [typing('KeyQ', 'a', ctrl), 'Ctrl+KeyA'],
    [typing('KeyW', 'z', ctrl), 'Ctrl+KeyZ'],
    [typing('Semicolon', 'm', ctrl), 'Ctrl+KeyM'],
    [typing('KeyY', 'z', ctrl), 'Ctrl+KeyZ'],
    [typing('KeyZ', 'y', ctrl), 'Ctrl+KeyY'],
    [typing('KeyQ', 'q', ctrl), 'Ctrl+KeyQ'],
    [typing('KeyV', 'V', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+KeyV'],
    // Other keys by their place, whatever they type.
    [typing('Backquote', '²', ctrl), 'Ctrl+Backquote'],
    [typing('Backquote', 'Dead', ctrl), 'Ctrl+Backquote'],
    [typing('Digit1', '&', ctrl), 'Ctrl+Digit1'],
    [typing('F5', 'F5', ctrl), 'Ctrl+F5'],
    // Another alphabet's letter: the place; a sign at a letter's place: no name.
    [typing('KeyQ', 'й', ctrl), 'Ctrl+KeyQ'],
    [typing('KeyM', ',', ctrl), null],
    [key('Backquote', { ctrlKey: true }), 'Ctrl+Backquote'],
    [key('KeyV', { ctrlKey: true, altKey: true }), 'Ctrl+Alt+KeyV'],
    [key('KeyV', { shiftKey: true, ctrlKey: true }), 'Ctrl+Shift+KeyV'],
    [key('F5', { metaKey: true, altKey: true }), 'Alt+Meta+F5'],
    [key('KeyV'), 'KeyV'],
    [key('ControlLeft', { ctrlKey: true }), null],
    [key('ShiftRight', { ctrlKey: true, shiftKey: true }), null],
    [key('AltLeft', { altKey: true }), null],
    [key('MetaLeft', { metaKey: true }), null],
  ];
  for (const [event, want] of cases) assert.equal(hotkeyText(event), want, event.code);
});

test('the list shown while a reload waits for the whole list: the fresh first rows, then the rest as it was', () => {
  // Clips written as ids, a "p" for a pinned one; lists in the store's order.
  const clip = (text) => ({ id: Number.parseInt(text, 10), pinned: text.endsWith('p') });
  const list = (texts) => texts.split(' ').filter(Boolean).map(clip);
  const ids = (clips) => clips.map((c) => `${c.id}${c.pinned ? 'p' : ''}`).join(' ');
  // head (first rows now), the list before, limit -> the list shown
  const cases = [
    ['9p 8 7', '9p 8 7 6 5', 10, '9p 8 7 6 5'],
    ['9p 10 8', '9p 8 7 6 5', 10, '9p 10 8 7 6 5'],
    ['9p 11 10', '9p 8 7 6 5', 10, '9p 11 10 8 7 6 5'],
    // Deleted meanwhile among the first rows, and further down (shown until
    // the whole list comes).
    ['9p 8 6', '9p 8 7 6 5 4', 10, '9p 8 6 5 4'],
    // Pinned meanwhile far down: listed once, among the pinned.
    ['5p 9p 10', '9p 8 7 6 5 4', 10, '5p 9p 10 8 7 6 4'],
    // Unpinned meanwhile: not among the pinned any more.
    ['10 8 7', '9p 8 7 6', 10, '10 8 7 6'],
    // The first rows all pinned: the rest follows in its old order.
    ['9p 7p 4p', '9p 7p 6p 4p 8 5', 10, '9p 7p 4p 6p 8 5'],
    ['9p 10 8', '9p 8 7 6 5', 4, '9p 10 8 7'],
    ['3 2 1', '', 10, '3 2 1'],
  ];
  for (const [head, before, limit, want] of cases) {
    assert.equal(ids(withHead(list(head), list(before), limit)), want, `${head} over ${before}`);
  }
});
