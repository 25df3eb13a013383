// Small rules of the main page that need no view: number fields, notices,
// the excluded-programs box, file lists, recorded hotkeys and the rich
// preview's document.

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

// A copied mail's remote images would tell its sender that the clip was
// looked at, and one served from another loopback port could set cookies
// that every loopback origin receives: the preview loads nothing at all.
// Inline styles and data: images still show; the policy comes first, so the
// clip cannot undo it. The doctype keeps the parse below in the mode the
// frame's own parse of a srcdoc document has. The style gives the links
// that lost their targets (below) the look of a link, and yields to any
// rule of the clip's own.
const RICH_HEAD = '<!DOCTYPE html><meta http-equiv="Content-Security-Policy" '
  + 'content="default-src \'none\'; img-src data:; style-src \'unsafe-inline\'; font-src data:">'
  + '<style>:where(a[data-ostrel-link]) { color: LinkText; text-decoration: underline; }</style>';

// Chromium opens a connection to the host that a frame or a plug-in names
// (a name look-up, then TCP) before the frame's policy refuses the load,
// lazy or hidden, inside SVG too: such elements never reach the frame.
const FRAME_LIKE = 'iframe, frame, frameset, object, embed, portal, fencedframe';
// The sandbox keeps the frame from scripts, forms and pop-ups, but not from
// loading another document into itself: a click on a link (an invisible one
// may cover the whole clip), its keyboard activation, or a fragment link
// that a base element sends elsewhere is a name look-up and a request to any
// host, which tells that the clip was looked at. Links lose their targets
// (SVG's under the XLink name too) and base elements go.
const LINKS = 'a, area';
const XLINK = 'http://www.w3.org/1999/xlink';
const HTML = 'http://www.w3.org/1999/xhtml';
// Serializing a tree and parsing it again need not give the same tree, so
// the text the frame gets is one whose own parse was checked; a text that
// keeps growing such elements after this many rounds is not shown.
const MAX_ROUNDS = 4;

// Makes the tree under `root` inert for the frame: removes its frame-like
// and base elements and the targets of its links, also inside templates (a
// declarative shadow root is one, which the frame's parser attaches while
// DOMParser leaves it inert). How many things it changed.
function makeInert(root) {
  let changed = 0;
  for (const el of root.querySelectorAll(`${FRAME_LIKE}, base`)) {
    el.remove();
    changed += 1;
  }
  for (const link of root.querySelectorAll(LINKS)) {
    if (!link.hasAttribute('href') && !link.hasAttributeNS(XLINK, 'href')) continue;
    link.removeAttribute('href');
    link.removeAttributeNS(XLINK, 'href');
    if (link.localName === 'a' && link.namespaceURI === HTML) link.setAttribute('data-ostrel-link', '');
    changed += 1;
  }
  // Only an HTML template keeps its children apart, in its content; one of
  // SVG or MathML is an ordinary element whose children the queries above
  // have reached already.
  for (const template of root.querySelectorAll('template')) {
    if (template.content instanceof DocumentFragment) changed += makeInert(template.content);
  }
  return changed;
}

// The document of the rich preview's frame for a clip's HTML: the policy,
// then the HTML made inert, parsed with DOMParser, which loads nothing
// (scripting off, as in the sandboxed frame). HTML with nothing to change
// comes back as it was, after the policy. Null when the HTML cannot be made
// safe to show (the preview then shows the clip as if it had none): no
// clip's HTML may stop the page. Needs a browser's DOMParser.
export function richDocument(html) {
  try {
    let text = RICH_HEAD + String(html ?? '');
    for (let round = 0; round < MAX_ROUNDS; round += 1) {
      const doc = new DOMParser().parseFromString(text, 'text/html');
      if (makeInert(doc) === 0) return text;
      text = '<!DOCTYPE html>' + doc.documentElement.outerHTML;
    }
  } catch (e) {
    console.error(e);
  }
  return null;
}

// The list a reload shows while the whole list is still on its way: `head`,
// the first rows of the store's order as it is now, then the rows of `old`
// (the list before) that the store places after the head's last, at most
// `limit` in all. The store lists the pinned clips first, then the others
// newest first (by id): once the head reaches past the pinned ones, what
// follows it are the unpinned ones older than its last. No row is listed
// twice, whatever was pinned, unpinned or deleted meanwhile.
export function withHead(head, old, limit) {
  const last = head.at(-1);
  const inHead = new Set(head.map((c) => c.id));
  const rest = last && !last.pinned
    ? old.filter((c) => !c.pinned && c.id < last.id && !inHead.has(c.id))
    : old.filter((c) => !inHead.has(c.id));
  return head.concat(rest).slice(0, limit);
}
