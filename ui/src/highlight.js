// Splits a clip's preview into plain stretches and search hits. The pieces
// are inserted as text by the caller, so nothing of a clip becomes markup;
// a query never cuts into anything but the clip's own characters.

// The preview lower-cased, and for every UTF-16 unit of the lower-cased text
// the index in `text` of the character it came from. Lower-casing can make
// a text longer ("İ" becomes two units), so positions found in the
// lower-cased text are mapped back through `from`, never taken as they are.
export function foldCase(text) {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return { lower, from: null };
  let out = '';
  const from = [];
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i);
    const width = cp > 0xffff ? 2 : 1;
    const piece = text.slice(i, i + width).toLowerCase();
    out += piece;
    for (let k = 0; k < piece.length; k++) from.push(i);
    i += width;
  }
  return { lower: out, from };
}

// [{ text, hit }] covering `preview` in order; `query` is the search text,
// trimmed here. Without a query the whole preview is one plain piece.
export function highlight(preview, query) {
  const q = query.trim();
  if (q === '') return [{ text: preview, hit: false }];
  const needle = foldCase(q).lower;
  const { lower, from } = foldCase(preview);
  const start = (k) => (from ? (k < from.length ? from[k] : preview.length) : k);
  // The end in `preview` of the character that made lower-cased unit k - 1.
  const end = (k) => {
    if (!from) return k;
    if (k >= from.length) return preview.length;
    let j = k;
    while (j < from.length && from[j] === from[k - 1]) j++;
    return j < from.length ? from[j] : preview.length;
  };
  const pieces = [];
  let pos = 0; // in `lower`
  let done = 0; // in `preview`
  for (;;) {
    const at = lower.indexOf(needle, pos);
    if (at < 0) break;
    const hitStart = start(at);
    const hitEnd = end(at + needle.length);
    if (hitStart > done) pieces.push({ text: preview.slice(done, hitStart), hit: false });
    if (hitEnd > hitStart) pieces.push({ text: preview.slice(Math.max(hitStart, done), hitEnd), hit: true });
    done = Math.max(done, hitEnd);
    pos = at + needle.length;
  }
  if (done < preview.length) pieces.push({ text: preview.slice(done), hit: false });
  return pieces;
}
