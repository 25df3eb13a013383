// The model desktop page: the modelled screen as a person uses it. It holds
// the control token (put in when the page is served for the right key) and
// drives everything through the control routes; the windows' pages run in
// iframes on the windows' own origins, each attached with a fresh ticket.
namespace framework::model {
// Declared extern so that the definition below has external linkage: a const object at namespace
// scope otherwise has internal linkage, and another translation unit that declares DESKTOP_PAGE
// could not link to it. The literal itself cannot be changed, so filling in its placeholders means
// building a new string from it. On the page, every request sends the token as a Bearer header. A
// fetch that gets no answer, or a 503, turns the page into its ended notice, stops the 300 ms poll
// and blocks any further control call.
extern const char* const DESKTOP_PAGE;
// The text holds two placeholders: "__CONTROL_TOKEN__" sits inside JavaScript quotes, while
// __SAVE_SUGGESTION__ stands bare, so what replaces it must be a valid JavaScript expression such
// as a quoted string. The raw string ends at the first )PAGE" so the page must never contain that
// sequence. The screen is scaled by fit and its labels by --inv = 1/fit: a 1920 x 1080 monitor on
// a 936 x 640 stage gives fit = min(920/1920, 600/1080) ≈ 0.479 and --inv ≈ 2.09, so a 14px label
// still draws at 14px. A tray click waits 260 ms, so a double click sends no left click first.
const char* const DESKTOP_PAGE = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ostrel: model desktop</title>
<style>
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; font: 13px system-ui, sans-serif; background: #1d2230; color: #e8ebf2; }
  body { display: grid; grid-template-columns: 1fr 320px; height: 100vh; }
  #stage { position: relative; overflow: hidden; }
  #screen { position: absolute; transform-origin: 0 0; --inv: 1; }
  .monitor { position: absolute; background: linear-gradient(160deg, #2d4f7c, #19324f); outline: 1px solid #5b7aa8; }
  .monitor .name { position: absolute; left: 8px; top: 6px; font-size: calc(14px * var(--inv)); opacity: .35; }
  .taskbar { position: absolute; left: 0; right: 0; bottom: 0; height: calc(34px * var(--inv)); background: #10141ccc;
             display: flex; align-items: center; justify-content: flex-end; padding: 0 calc(10px * var(--inv));
             gap: calc(10px * var(--inv)); }
  /* Above the windows, as Windows draws its taskbar above ordinary ones:
     a window placed over the corner never hides the tray icon. */
  .tray-icon { width: calc(24px * var(--inv)); height: calc(24px * var(--inv)); cursor: pointer; border-radius: 4px;
               position: relative; z-index: 5; }
  .tray-icon:hover { background: #ffffff22; }
  .clock { font-size: calc(13px * var(--inv)); opacity: .8; }
  .window { position: absolute; box-shadow: 0 8px 30px #0009; outline: 2px solid transparent; }
  .window.focused { outline-color: #4f8cff; }
  .window .badge { position: absolute; left: 0; top: calc(-20px * var(--inv)); height: calc(20px * var(--inv));
                   padding: 0 calc(6px * var(--inv)); font-size: calc(12px * var(--inv)); background: #000a;
                   border-radius: 4px 4px 0 0; display: flex; gap: calc(8px * var(--inv)); align-items: center; }
  .window .badge button { all: unset; cursor: pointer; padding: 0 4px; }
  .window iframe { border: 0; display: block; transform-origin: 0 0; background: #fff; }
  #tooltip { position: absolute; display: none; background: #222c; border: 1px solid #555; padding: 3px 6px;
             font-size: 12px; pointer-events: none; white-space: nowrap; }
  #menu { position: absolute; display: none; background: #f4f4f4; color: #111; border: 1px solid #999;
          box-shadow: 2px 2px 8px #0007; min-width: 140px; padding: 3px 0; z-index: 10; }
  #menu div { padding: 5px 18px; cursor: default; }
  #menu div:hover { background: #cfe0ff; }
  aside { background: #262c3b; overflow-y: auto; padding: 10px 12px; border-left: 1px solid #39425a; }
  h2 { font-size: 13px; margin: 14px 0 6px; text-transform: uppercase; letter-spacing: .05em; color: #9fb3d9; }
  label { display: block; margin: 4px 0 2px; color: #b7c1d6; }
  input, textarea, select { width: 100%; background: #1b2030; color: #e8ebf2; border: 1px solid #46506a;
                            border-radius: 4px; padding: 4px 6px; font: inherit; }
  textarea { height: 54px; resize: vertical; }
  button.act { margin: 6px 6px 0 0; padding: 5px 10px; border-radius: 4px; border: 1px solid #5b7aa8;
               background: #33476b; color: #fff; cursor: pointer; font: inherit; }
  button.act:hover { background: #3f5a88; }
  .row { display: flex; gap: 6px; }
  .row > * { flex: 1; }
  .hotkeys { display: flex; flex-wrap: wrap; gap: 4px; }
  .hotkeys button { font-size: 11px; }
  pre { white-space: pre-wrap; word-break: break-all; background: #1b2030; padding: 6px; border-radius: 4px;
        max-height: 120px; overflow: auto; margin: 0; }
  #log { font-size: 11px; max-height: 140px; }
  .hint { color: #8c97ad; font-size: 11px; }
  #ended { position: absolute; inset: 0; display: none; align-items: center; justify-content: center; z-index: 20;
           background: #0b0e14d9; text-align: center; }
  #ended div { max-width: 420px; padding: 18px 22px; border: 1px solid #46506a; border-radius: 8px; background: #262c3b; }
  #ended b { display: block; font-size: 16px; margin-bottom: 6px; }
  body.ended #screen { filter: grayscale(1) brightness(.5); }
  body.ended aside { opacity: .4; pointer-events: none; }
</style>
</head>
<body>
<div id="stage"><div id="screen"></div><div id="tooltip"></div><div id="menu"></div>
  <div id="ended" role="status"><div><b>Ostrel has ended</b><span id="ended-why"></span>
  To go on, start it again (scripts/run) and open the address it prints: each run has a new one.</div></div></div>
<aside>
  <h2>In front</h2>
  <pre id="foreground">-</pre>
  <h2>Another program</h2>
  <div class="row">
    <div><label for="exe">Program</label><input id="exe" value="notepad.exe"></div>
    <div><label for="title">Window title</label><input id="title" value="Untitled - Notepad"></div>
  </div>
  <label for="text">Text</label><textarea id="text">Hello from another program</textarea>
  <label for="html">HTML (optional)</label><textarea id="html" placeholder="&lt;b&gt;bold&lt;/b&gt;"></textarea>
  <label for="image">Image (optional, PNG)</label><input id="image" type="file" accept="image/png">
  <label for="files">Files (optional, one path a line)</label><textarea id="files" placeholder="C:\Users\me\report.pdf"></textarea>
  <button class="act" id="copy">Copy</button><button class="act" id="front">Bring to front</button>
  <div class="hint">Copy puts the filled-in formats on the clipboard in one change, from that program's window.</div>
  <h2>Hotkeys</h2>
  <div class="hotkeys" id="hotkeys"></div>
  <div class="row" style="margin-top:6px"><input id="combo" placeholder="Ctrl+Backquote"><button class="act" id="press" style="flex:0">Press</button></div>
  <div class="hint">Keys pressed on this page (outside the windows) are also tried as hotkeys; inside a window
    they are that window's page's, so press its hotkeys here then.</div>
  <h2>Clipboard</h2>
  <pre id="clipboard">-</pre>
  <h2>Keys sent by the program</h2>
  <pre id="keys">-</pre>
  <h2>Launch at login</h2>
  <pre id="autostart">-</pre>
  <h2>Save dialog</h2>
  <label for="savepath">Answer of the next save dialog</label>
  <div class="row"><input id="savepath"><button class="act" id="script" style="flex:0">Set</button></div>
  <h2>Log</h2>
  <pre id="log"></pre>
</aside>
<script>
const TOKEN = "__CONTROL_TOKEN__";
// In the user's own home: a folder that every user can write (/tmp) lets another
// plant the file an export goes to.
const SAVE_SUGGESTION = __SAVE_SUGGESTION__;
const $ = (id) => document.getElementById(id);
let state = null;
const frames = {};   // label -> {box, iframe}
let fit = 1, origin = { x: 0, y: 0 };
let lastActive = null;
let focusedLabel = null;  // the program's window that had the focus at the last look
let ended = false;
let quitChosen = false;  // this page chose the tray menu's quit
let poll = null;

function log(line) {
  const el = $('log');
  el.textContent = `${new Date().toLocaleTimeString()} ${line}\n` + el.textContent.slice(0, 4000);
}

async function control(path, body) {
  if (ended) throw new Error('the program has ended');
  let res;
  try {
    res = await fetch(`/control/${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'Authorization': `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    // Its server is on the loopback: no answer at all means it is gone.
    showEnded(endedWhy());
    throw e;
  }
  // 503: the program is ending and its server is about to go.
  if (res.status === 503) showEnded(endedWhy());
  const answer = await res.json().catch(() => ({}));
  if (!res.ok) {
    log(`${path}: ${answer.error ?? res.status}`);
    throw new Error(answer.error ?? String(res.status));
  }
  return answer;
}

function endedWhy() {
  return quitChosen ? 'You quit it from its tray menu.'
    : 'It was quit in another tab, or ended by Ctrl+C where scripts/run runs, or by the system.';
}

// The program is gone: everything of it is taken off the screen, and the
// page says so instead of showing a desktop that no longer answers.
function showEnded(why) {
  if (ended) return;
  ended = true;
  clearInterval(poll);
  document.body.classList.add('ended');
  for (const { box } of Object.values(frames)) box.remove();
  const icon = $('tray');
  if (icon) icon.style.visibility = 'hidden';
  $('menu').style.display = 'none';
  $('ended-why').textContent = ` ${why} `;
  $('ended').style.display = 'flex';
  log('the program has ended');
}

function layoutScreen(monitors) {
  const screen = $('screen');
  const minX = Math.min(...monitors.map((m) => m.x)), minY = Math.min(...monitors.map((m) => m.y));
  const maxX = Math.max(...monitors.map((m) => m.x + m.width)), maxY = Math.max(...monitors.map((m) => m.y + m.height));
  const stage = $('stage').getBoundingClientRect();
  fit = Math.min((stage.width - 16) / (maxX - minX), (stage.height - 40) / (maxY - minY));
  origin = { x: minX, y: minY };
  screen.style.setProperty('--inv', String(1 / fit));
  screen.style.width = `${maxX - minX}px`;
  screen.style.height = `${maxY - minY}px`;
  screen.style.transform = `translate(8px, 28px) scale(${fit})`;
}

let monitorsKey = '';
function drawMonitors(monitors) {
  const key = JSON.stringify(monitors);
  if (key === monitorsKey) return;
  monitorsKey = key;
  layoutScreen(monitors);
  const screen = $('screen');
  screen.querySelectorAll('.monitor').forEach((m) => m.remove());
  monitors.forEach((m, i) => {
    const el = document.createElement('div');
    el.className = 'monitor';
    Object.assign(el.style, { left: `${m.x - origin.x}px`, top: `${m.y - origin.y}px`, width: `${m.width}px`, height: `${m.height}px` });
    el.innerHTML = `<div class="name">${i + 1}: ${m.width}×${m.height} @ ${m.scale * 100}%</div>`;
    if (m.x === 0 && m.y === 0) {
      el.insertAdjacentHTML('beforeend', '<div class="taskbar"><img class="tray-icon" id="tray" alt="tray"><span class="clock" id="clock"></span></div>');
    }
    el.addEventListener('mousedown', (e) => {
      if (e.target === el) control('focus', { label: null }).then(() => log('clicked the desktop (another program)'));
    });
    screen.prepend(el);
  });
  wireTray();
}

function wireTray() {
  const icon = $('tray');
  if (!icon) return;
  let pending = null;
  icon.addEventListener('click', () => {
    if (pending) return;
    pending = setTimeout(() => { pending = null; control('tray', { click: 'left' }).then(() => log('tray: left click')); }, 260);
  });
  icon.addEventListener('dblclick', () => {
    clearTimeout(pending); pending = null;
    control('tray', { click: 'double' }).then(() => log('tray: double click'));
  });
  icon.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    control('tray', { click: 'right' }).catch(() => {});
    showMenu(e.clientX, e.clientY);
  });
  icon.addEventListener('mousemove', (e) => {
    const tip = $('tooltip');
    tip.textContent = state?.tray?.tooltip ?? '';
    tip.style.display = 'block';
    const stage = $('stage').getBoundingClientRect();
    tip.style.left = `${e.clientX - stage.left - tip.offsetWidth}px`;
    tip.style.top = `${e.clientY - stage.top - 30}px`;
  });
  icon.addEventListener('mouseleave', () => { $('tooltip').style.display = 'none'; });
}

function showMenu(x, y) {
  const menu = $('menu');
  menu.innerHTML = '';
  for (const item of state?.tray?.menu ?? []) {
    const el = document.createElement('div');
    el.textContent = item.text;
    el.addEventListener('click', () => {
      menu.style.display = 'none';
      if (item.id === 'quit') quitChosen = true;
      control('tray', { menu: item.id }).then(() => log(`tray menu: ${item.id}`)).catch(() => {});
    });
    menu.append(el);
  }
  const stage = $('stage').getBoundingClientRect();
  menu.style.display = 'block';
  menu.style.left = `${x - stage.left - menu.offsetWidth}px`;
  menu.style.top = `${y - stage.top - menu.offsetHeight}px`;
}
document.addEventListener('mousedown', (e) => { if (!$('menu').contains(e.target)) $('menu').style.display = 'none'; });

async function ensureFrame(label) {
  if (frames[label]) return frames[label];
  const box = document.createElement('div');
  box.className = 'window';
  box.style.display = 'none';
  box.innerHTML = `<div class="badge"><span>${label}</span><button title="Reload the page">⟳</button><button title="Close">✕</button></div>`;
  const iframe = document.createElement('iframe');
  iframe.dataset.label = label;
  iframe.title = label;
  box.append(iframe);
  $('screen').append(box);
  frames[label] = { box, iframe };
  const [reload, close] = box.querySelectorAll('button');
  reload.addEventListener('click', () => attach(label));
  close.addEventListener('click', () => control('close', { label }).then(() => log(`${label}: close button`)));
  await attach(label);
  return frames[label];
}

async function attach(label) {
  const { url } = await control('attach', { label });
  frames[label].iframe.src = url;
}

// When the program gives one of its windows the focus, the keyboard goes to
// that window's page, as it would on Windows: typing after the hotkey lands
// in the window, not in this page.
function followFocus(force) {
  const label = Object.keys(state.windows).find((l) => state.windows[l].visible && state.windows[l].focused) ?? null;
  const changed = label !== focusedLabel;
  focusedLabel = label;
  if (!label || (!changed && !force)) return;
  const frame = frames[label];
  if (frame && document.activeElement !== frame.iframe) {
    lastActive = frame.iframe;  // not a click of the user's (watchFocus)
    frame.iframe.focus();
  }
}

function drawWindows() {
  for (const [label, w] of Object.entries(state.windows)) {
    ensureFrame(label).then(({ box, iframe }) => {
      box.style.display = w.visible ? 'block' : 'none';
      box.classList.toggle('focused', w.focused);
      Object.assign(box.style, { left: `${w.x - origin.x}px`, top: `${w.y - origin.y}px`, width: `${w.width}px`, height: `${w.height}px` });
      Object.assign(iframe.style, { width: `${w.width / w.scale}px`, height: `${w.height / w.scale}px`, transform: `scale(${w.scale})` });
      box.style.zIndex = w.focused ? 3 : 2;
    });
  }
}

function drawPanel() {
  const fg = state.foreground;
  $('foreground').textContent = fg.exe ? `${fg.exe}${fg.title ? ` — ${fg.title}` : ''}${fg.own ? ' (Ostrel)' : ''}` : 'nothing';
  const c = state.clipboard;
  const parts = [];
  if (c.text !== undefined) parts.push(`text: ${c.text}`);
  if (c.html !== undefined) parts.push(`html: ${c.html.slice(0, 200)}`);
  if (c.files !== undefined) parts.push(`files: ${c.files.join(', ')}`);
  if (c.png_base64 !== undefined) parts.push(`image: ${Math.round(c.png_base64.length * 0.75)} bytes of PNG`);
  $('clipboard').textContent = parts.join('\n') || 'empty';
  $('keys').textContent = state.keys.length ? state.keys.slice(-8).join('\n') : 'none';
  $('autostart').textContent = state.autostart.run === null ? 'off' : `Run: ${state.autostart.run}\napproved: ${state.autostart.approved ?? '-'}`;
  const hk = $('hotkeys');
  const key = state.hotkeys.join(',');
  if (hk.dataset.key !== key) {
    hk.dataset.key = key;
    hk.innerHTML = '';
    for (const combo of state.hotkeys) {
      const b = document.createElement('button');
      b.className = 'act';
      b.textContent = combo;
      b.addEventListener('click', () => press(combo));
      hk.append(b);
    }
  }
  const icon = $('tray');
  if (icon) {
    icon.style.visibility = state.tray ? 'visible' : 'hidden';
    if (state.tray?.icon && icon.src !== state.tray.icon) icon.src = state.tray.icon;
  }
  const clock = $('clock');
  if (clock) clock.textContent = new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

async function press(combo) {
  const { handled } = await control('hotkey', { combo });
  log(`hotkey ${combo}: ${handled ? 'handled' : 'not registered'}`);
  // A window shown again while it was in front keeps the focus: give the
  // keyboard to it all the same.
  await refresh(true);
}

async function refresh(force = false) {
  if (ended) return;
  try {
    state = await control('state');
    drawMonitors(state.monitors);
    drawWindows();
    drawPanel();
    await Promise.all(Object.keys(state.windows).map(ensureFrame));
    followFocus(force);
  } catch (e) {
    // the program may have ended (control says so)
  }
}

// Clicks into a window's page happen inside its iframe: the top page only
// sees its own focus go to that iframe.
function watchFocus() {
  const active = document.activeElement;
  if (active && active.tagName === 'IFRAME' && active !== lastActive) {
    const label = active.dataset.label;
    if (state?.windows?.[label]?.visible && !state.windows[label].focused) {
      control('focus', { label }).then(() => log(`clicked into ${label}`)).catch(() => {});
    }
  }
  lastActive = active;
}
window.addEventListener('blur', () => setTimeout(watchFocus, 0));
setInterval(watchFocus, 200);

document.addEventListener('keydown', (e) => {
  if (e.target.closest('aside')) return;
  const mods = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Super'].filter(Boolean);
  if (!mods.length || /^(Control|Alt|Shift|Meta)/.test(e.code)) return;
  // As Windows matches a hotkey: a letter key by the letter it types.
  const key = /^[a-z]$/i.test(e.key) ? 'Key' + e.key.toUpperCase() : e.code;
  const combo = [...mods, key].join('+');
  if (state?.hotkeys?.includes(combo)) {
    e.preventDefault();
    press(combo);
  }
});

async function readImage() {
  const file = $('image').files[0];
  if (!file) return undefined;
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

$('copy').addEventListener('click', async () => {
  const body = { exe: $('exe').value, title: $('title').value };
  if ($('text').value) body.text = $('text').value;
  if ($('html').value) body.html = $('html').value;
  const png = await readImage();
  if (png) body.png_base64 = png;
  const files = $('files').value.split('\n').map((s) => s.trim()).filter(Boolean);
  if (files.length) body.files = files;
  await control('copy', body);
  log(`${body.exe} copied ${Object.keys(body).filter((k) => k !== 'exe' && k !== 'title').join(', ')}`);
  refresh();
});
$('front').addEventListener('click', async () => {
  await control('foreground', { exe: $('exe').value, title: $('title').value });
  log(`${$('exe').value} came to the front`);
});
$('press').addEventListener('click', () => press($('combo').value));
$('savepath').placeholder = SAVE_SUGGESTION;
$('script').addEventListener('click', async () => {
  const path = $('savepath').value.trim();
  await control('dialog', { save: [path || null] });
  log(`the next save dialog answers ${path || 'cancel'}`);
});

async function start() {
  state = await control('state');
  drawMonitors(state.monitors);
  drawWindows();
  drawPanel();
  poll = setInterval(refresh, 300);
  window.addEventListener('resize', () => { monitorsKey = ''; drawMonitors(state.monitors); drawPanel(); });
}

start();
</script>
</body>
</html>
)PAGE";
}  // namespace framework::model
