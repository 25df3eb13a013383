// Placeholder until the quick-list page is written.
import { invoke } from './window.js';

const list = document.getElementById('list');
invoke('get_clip_count')
  .then((n) => { list.textContent = `${n}`; })
  .catch(() => { list.textContent = ''; });
