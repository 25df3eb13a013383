// The page side of the program's bridge: both pages reach the program only
// through this module. Every call goes to the page's own origin, which the
// program serves for this one window; the program tells the windows apart
// by that origin, so nothing here names a window. All routes lie beside the
// page, below the window's secret path, which alone carries the session
// cookie: they are written relative to the page.
//
//   POST ipc/<name>    one call: a JSON object of named arguments, or raw
//                      bytes; 200 carries the answer as JSON, any other
//                      status the error (a JSON string)
//   GET  events        server-sent events of this window ("focus": true or
//                      false)
//   GET  localfile/<path, percent-encoded as one component>

// Calls a program command, or a framework operation ("window:hide"), with
// one object of named arguments (or a Uint8Array / ArrayBuffer of raw
// bytes). Resolves to the answer; rejects with the error text.
export async function invoke(name, args = {}) {
  const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
  let response;
  try {
    response = await fetch(`ipc/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' },
      body: raw ? args : JSON.stringify(args ?? {}),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (e) {
    throw String(e?.message ?? e);
  }
  const text = await response.text();
  let value;
  try {
    value = text === '' ? null : JSON.parse(text);
  } catch {
    value = text;
  }
  if (response.ok) return value;
  throw typeof value === 'string' ? value : JSON.stringify(value);
}

// One EventSource for the page, shared by every listener.
let events = null;
const focusListeners = new Set();

function ensureEvents() {
  if (events) return;
  events = new EventSource('events');
  events.addEventListener('focus', (e) => {
    let focused;
    try {
      focused = JSON.parse(e.data) === true;
    } catch {
      return;
    }
    for (const listener of [...focusListeners]) {
      try {
        listener(focused);
      } catch (err) {
        console.error(err);
      }
    }
  });
}

// A size in physical pixels, the argument of setSize.
export function physicalSize(width, height) {
  return { type: 'Physical', width: Math.round(width), height: Math.round(height) };
}

// The page's own window.
export function currentWindow() {
  return {
    hide: () => invoke('window:hide'),
    show: () => invoke('window:show'),
    setFocus: () => invoke('window:set_focus'),
    startDragging: () => invoke('window:start_dragging'),
    scaleFactor: () => invoke('window:scale_factor'),
    innerSize: () => invoke('window:inner_size'),
    setSize: (size) => invoke('window:set_inner_size', { width: size.width, height: size.height }),
    // Calls `listener(true)` when the window gains the focus and
    // `listener(false)` when it loses it; resolves to a function that stops
    // the calls.
    async onFocusChanged(listener) {
      await invoke('event:listen', { event: 'focus' });
      focusListeners.add(listener);
      ensureEvents();
      return async () => {
        focusListeners.delete(listener);
        await invoke('event:unlisten', { event: 'focus' }).catch(() => {});
      };
    },
  };
}

// The URL under which the page may load the file at the absolute `path`
// (only files inside the program's data directory are served).
export function localFileUrl(path) {
  return new URL(`localfile/${encodeURIComponent(path)}`, location.href).href;
}
