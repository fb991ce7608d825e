// A searchable picker in place of a long dropdown: the owner types part of a
// name, a phone in any form or a service, moves with the arrow keys and
// takes one with Enter or a click. Nothing is chosen until she chooses,
// unless the screen was opened from that record.

import { h, clear, debounce } from './dom.js';

let seq = 0;

//   search(text) -> Promise<[{ id, title, sub }]>
//   initial: { id, title, sub } already chosen, or null
//   onPick(item | null) when the choice changes
export function picker({ id, label, search, initial = null, onPick, placeholder }) {
  const listId = `picker-list-${++seq}`;
  const input = h('input', {
    id,
    type: 'text',
    role: 'combobox',
    autocomplete: 'off',
    'aria-autocomplete': 'list',
    'aria-expanded': 'false',
    'aria-controls': listId,
    placeholder: placeholder || 'Escribí un nombre, un teléfono o un servicio…',
    'aria-label': label,
  });
  const list = h('ul', { id: listId, class: 'picker-list', role: 'listbox', hidden: true });
  const chosenLine = h('div', { class: 'picker-chosen muted', 'aria-live': 'polite' });
  const wrap = h('div', { class: 'picker' }, input, list, chosenLine);
  let items = [];
  let active = -1;
  let chosen = null;
  let ask = 0;
  let waiting = false; // a search is on its way
  let enterWaiting = false; // Enter was pressed before it arrived

  function choose(item) {
    chosen = item;
    input.value = item ? item.title : '';
    chosenLine.textContent = item && item.sub ? item.sub : '';
    close();
    if (onPick) onPick(item);
  }
  function close() {
    list.hidden = true;
    input.setAttribute('aria-expanded', 'false');
    active = -1;
  }
  function highlight(i) {
    active = i;
    [...list.children].forEach((li, j) => li.setAttribute('aria-selected', j === i ? 'true' : 'false'));
    const li = list.children[i];
    if (li) {
      input.setAttribute('aria-activedescendant', li.id);
      li.scrollIntoView({ block: 'nearest' });
    }
  }
  function draw(text) {
    clear(list);
    if (!items.length) {
      const why = text ? `Nada coincide con «${text}».` : 'Escribí para buscar.';
      list.append(h('li', { class: 'picker-empty' }, why));
    }
    items.forEach((it, i) => {
      list.append(
        h(
          'li',
          {
            id: `${listId}-${i}`,
            role: 'option',
            'aria-selected': 'false',
            onmousedown: (e) => {
              e.preventDefault();
              choose(it);
            },
          },
          h('strong', null, it.title),
          it.sub ? h('span', { class: 'sub' }, it.sub) : null,
        ),
      );
    });
    list.hidden = false;
    input.setAttribute('aria-expanded', 'true');
    // With something typed, the first match is the one Enter takes.
    if (items.length && text) highlight(0);
    else active = -1;
  }
  const later = debounce(() => search1(), 150);
  const run = () => {
    waiting = true;
    later();
  };
  async function search1() {
    const text = input.value.trim();
    const mine = ++ask;
    let found = [];
    try {
      found = await search(text);
    } catch {
      found = [];
    }
    if (mine !== ask) return;
    waiting = false;
    items = found;
    draw(text);
    if (enterWaiting && text && items.length) choose(items[0]);
    enterWaiting = false;
  }

  input.addEventListener('input', () => {
    enterWaiting = false;
    if (chosen) {
      chosen = null;
      chosenLine.textContent = '';
      if (onPick) onPick(null);
    }
    run();
  });
  input.addEventListener('focus', () => {
    if (!chosen) run();
  });
  input.addEventListener('blur', () => setTimeout(close, 120));
  input.addEventListener('keydown', (e) => {
    const open = !list.hidden;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (!open) return run();
      if (items.length) highlight((active + 1) % items.length);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (items.length) highlight((active - 1 + items.length) % items.length);
    } else if (e.key === 'Enter') {
      // Enter takes the highlighted match; it never sends the form while
      // the list is open or nothing is chosen.
      if (open || !chosen) e.preventDefault();
      if (waiting) enterWaiting = true;
      else if (open && active >= 0 && items[active]) choose(items[active]);
    } else if (e.key === 'Escape' && open) {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  });

  if (initial) choose(initial);
  wrap.input = input;
  wrap.value = () => (chosen ? chosen.id : '');
  wrap.chosen = () => chosen;
  wrap.set = (item) => choose(item);
  return wrap;
}
