// Small rules of the main page that need no view: number fields, notices,
// the excluded-programs box, file lists and recorded hotkeys.

// The programs the capture excludes while no usable list is stored.
export const BUILTIN_EXCLUDED = ['KeePass.exe', 'KeePassXC.exe', '1Password.exe', 'Bitwarden.exe'];

// The leading base-10 integer of `text` (white space first, then an optional
// sign; reading stops at the first other character, so "1e3" gives 1), or
// null when there is none.
export function leadingInt(text) {
  const match = /^\s*([+-]?\d+)/.exec(String(text ?? ''));
  return match ? Number.parseInt(match[1], 10) : null;
}

// How long a notice stays, in ms: 90 per UTF-16 unit, within 2 to 6 seconds.
export function toastMs(text) {
  return Math.min(6000, Math.max(2000, 90 * String(text).length));
}

// The lines the excluded-programs box shows for the stored value. The capture
// excludes the built-in password managers whenever the stored value is absent
// or not a JSON array of strings, so the box shows them then: a user who adds
// one line and saves keeps them excluded.
export function excludedLines(stored) {
  if (typeof stored === 'string') {
    try {
      const value = JSON.parse(stored);
      if (Array.isArray(value) && value.every((x) => typeof x === 'string')) return value;
    } catch {
      // Not JSON: what the capture applies is the built-in list.
    }
  }
  return BUILTIN_EXCLUDED;
}

// The paths of a files clip: its stored JSON array, or none when the text is
// missing or not an array.
export function parseFilePaths(text) {
  if (typeof text !== 'string' || text === '') return [];
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value.map((x) => (typeof x === 'string' ? x : JSON.stringify(x))) : [];
  } catch {
    return [];
  }
}

// The key name of a key press as the program registers it: a key that types
// a Latin letter by that letter (on a French keyboard the key that types q
// is KeyQ, though it sits where US keyboards have A), every other key by its
// place (Backquote is left of 1 on every layout). A key at a letter's place
// that types another alphabet's letter (Cyrillic, Greek) keeps its place,
// as Windows' letter keys there do; one that types a sign (the comma of a
// French keyboard) has no name: null.
function keyName(e) {
  const code = String(e.code ?? '');
  const typed = String(e.key ?? '');
  if (/^[a-z]$/i.test(typed)) return 'Key' + typed.toUpperCase();
  if (/^Key[A-Z]$/.test(code) && [...typed].length === 1 && !/\p{L}/u.test(typed)) return null;
  return code;
}

// The hotkey text of a key press ("Ctrl+Alt+KeyV"): the modifiers held, then
// the key (keyName). A modifier pressed by itself, or a key without a name,
// gives null.
export function hotkeyText(e) {
  const code = String(e.code ?? '');
  if (/^(Control|Shift|Alt|Meta)/.test(code)) return null;
  const name = keyName(e);
  if (name === null || name === '') return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Meta');
  parts.push(name);
  return parts.join('+');
}
