// The main page's theme: "system", "dark" or "light", and whether the light
// palette is in force. The palette itself is the class "light" on the
// document's root element (style.css).
import { ref } from 'vue';

export const theme = ref('system');
export const light = ref(false);

const query = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: light)') : null;

export function applyTheme() {
  light.value = theme.value === 'light' || (theme.value === 'system' && !!query?.matches);
  document.documentElement.classList.toggle('light', light.value);
}

// Applies the theme again whenever the system's preference changes, which
// matters only under "system". Returns the function that stops it.
export function followSystemScheme() {
  if (!query) return () => {};
  const listener = () => applyTheme();
  query.addEventListener('change', listener);
  return () => query.removeEventListener('change', listener);
}
