// The quick-list window: the first clips of the history, numbered, pasted by
// digit or click. Every failure is silent; the page draws with what it has.
// Only a paste that sent no keys is told, since the user must paste by hand.
import { currentWindow, invoke, physicalSize } from './window.js';

const EMPTY_TEXT = '暂无记录,复制任意内容试试';
const MANUAL_PASTE_TEXT = '目标应用可能拒绝模拟粘贴,内容已在剪贴板,请手动 Ctrl+V';
const NOTICE_MS = 4000;
const WIDTH = 420; // logical px
const ROW_HEIGHT = 26; // logical px per row
const PADDING = 10; // logical px around the rows

const list = document.getElementById('list');
const win = currentWindow();

let rows = [];
// Reloads may overlap (a focus gain during the first one); the newest wins.
let generation = 0;

// The row count from the stored text, read leniently: white space, an
// optional sign, digits up to the first other character ("12 x" is 12).
function rowCount(stored) {
  const match = /^\s*([+-]?\d+)/.exec(String(stored ?? '10'));
  if (!match) return 10;
  return Math.min(20, Math.max(3, Number.parseInt(match[1], 10)));
}

// The palette for a stored theme: light only for "light", or for "system"
// (and no stored theme) while the system prefers light; dark otherwise.
function applyTheme(stored) {
  const light = stored === 'light' || (stored === 'system' && matchMedia('(prefers-color-scheme: light)').matches);
  document.documentElement.classList.toggle('light', light);
}

// round() with halves going up, as the window's size in physical pixels is.
const roundHalfUp = (x) => Math.floor(x + 0.5);

function draw() {
  list.replaceChildren();
  if (rows.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = EMPTY_TEXT;
    list.append(empty);
    return;
  }
  rows.forEach((clip, i) => {
    const item = document.createElement('div');
    item.className = 'item';
    const num = document.createElement('span');
    num.className = 'num';
    num.textContent = String((i + 1) % 10);
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = String(clip.preview ?? '');
    item.append(num, text);
    item.addEventListener('click', () => pasteRow(i));
    list.append(item);
  });
}

async function reload() {
  const mine = ++generation;
  let count = 10;
  try {
    const settings = (await invoke('get_settings')) ?? {};
    count = rowCount(settings.quick_list_count ?? '10');
    applyTheme(settings.theme ?? 'system');
  } catch {
    // Ten rows, and the theme as it was.
  }
  try {
    const scale = await win.scaleFactor();
    const height = count * ROW_HEIGHT + PADDING;
    await win.setSize(physicalSize(roundHalfUp(WIDTH * scale), roundHalfUp(height * scale)));
  } catch {
    // The window keeps its size.
  }
  let fetched = [];
  try {
    const answer = await invoke('get_clips', { limit: count });
    if (Array.isArray(answer)) fetched = answer;
  } catch {
    // Drawn empty.
  }
  if (mine !== generation) return;
  rows = fetched;
  draw();
}

// The notice over the bottom of the list; the window keeps its size.
let notice = null;
let noticeTimer = null;

// A paste hides the program's windows before it switches to the target and,
// when the switch is refused, shows the window again with the focus. The
// focus loss of that hiding reaches the page around the paste's answer,
// before or after it; hiding the window on it would hide it once more after
// it came back. So a loss during a paste waits for the answer, and after a
// refused paste the losses until the window has the focus again are the
// program's own. Windows may refuse it the focus too: the window is back
// in front without it and gets no focus loss to hide it, so it goes with
// the notice unless it gained the focus meanwhile.
let pasting = null; // the paste under way: { lost, regained }
let comingBack = false;

function showNotice(text) {
  clearNotice();
  notice = document.createElement('div');
  notice.className = 'notice';
  notice.textContent = text;
  document.body.append(notice);
  noticeTimer = setTimeout(() => (comingBack ? hide() : clearNotice()), NOTICE_MS);
}

function clearNotice() {
  clearTimeout(noticeTimer);
  noticeTimer = null;
  notice?.remove();
  notice = null;
  comingBack = false;
}

function hide() {
  clearNotice();
  win.hide().catch(() => {});
}

function onFocusLost() {
  if (pasting) pasting.lost = true;
  else if (!comingBack) hide();
}

function onFocusGained() {
  if (pasting) pasting.regained = true;
  else if (!comingBack) clearNotice();
  comingBack = false;
  reload();
}

async function pasteRow(i) {
  const clip = rows[i];
  if (!clip) return;
  const paste = { lost: false, regained: false };
  pasting = paste;
  let pasted;
  try {
    pasted = await invoke('paste_clip', { id: clip.id, mode: 'original' });
  } catch {
    // The window stays; the clip may be on the clipboard already.
    pasted = null;
  }
  if (pasting === paste) pasting = null;
  if (pasted === false) {
    showNotice(MANUAL_PASTE_TEXT);
    comingBack = !paste.regained;
    return;
  }
  if (pasted === true) hide();
  if (paste.lost) onFocusLost();
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    hide();
    return;
  }
  if (e.key.length === 1 && e.key >= '0' && e.key <= '9') {
    pasteRow(e.key === '0' ? 9 : Number(e.key) - 1);
  }
});

reload();
win
  .onFocusChanged((focused) => (focused ? onFocusGained() : onFocusLost()))
  .catch(() => {});
