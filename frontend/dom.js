// Building the page: the element builder and the small parts every screen
// draws with (headers, buttons, state pills, error boxes, action menus).

import { ApiError } from './api.js';

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k === 'style') el.setAttribute('style', v);
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'value' || k === 'checked' || k === 'disabled' || k === 'selected') el[k] = v;
      else el.setAttribute(k, v === true ? '' : v);
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

export function serviceBadge(icon, color, size = 28) {
  return globalThis.KavorinLogos.badge(icon, color, size);
}

const STATUS_LABELS = {
  active: 'Activa',
  expelled: 'Expulsada',
  cancelled: 'Cancelada',
  pending: 'Pendiente',
  sending: 'Enviando',
  sent: 'Enviado',
  dismissed: 'Descartado',
  available: 'Disponible',
  used: 'Usado',
  paid: 'Pagado',
  expired: 'Vencido',
};

export function statusPill(status) {
  return h('span', { class: `pill pill-${status}` }, STATUS_LABELS[status] || status);
}

export function empty(text) {
  return h('p', { class: 'empty' }, text);
}

export function screenHeader(title, subtitle, ...actions) {
  return h(
    'header',
    { class: 'screen-head' },
    h('div', null, h('h1', null, title), subtitle ? h('p', { class: 'muted' }, subtitle) : null),
    h('div', { class: 'actions' }, actions),
  );
}

export function button(label, onclick, cls = '') {
  return h('button', { type: 'button', class: `btn ${cls}`.trim(), onclick }, label);
}

// Shows an error of a call in `el` (kept empty when there is none).
export function showError(el, err) {
  clear(el);
  if (!err) {
    el.hidden = true;
    return;
  }
  el.hidden = false;
  el.append(err instanceof ApiError ? err.detail : String(err.message || err));
}

export function errorBox() {
  return h('div', { class: 'alert alert-error', role: 'alert', hidden: true });
}

// A small menu of actions behind one button (keyboard: Enter opens, Escape closes).
export function actionMenu(label, items) {
  const list = h('div', { class: 'menu', role: 'menu', hidden: true });
  const toggle = h(
    'button',
    { type: 'button', class: 'btn btn-small', 'aria-haspopup': 'true', 'aria-expanded': 'false' },
    label,
  );
  const close = () => {
    list.hidden = true;
    toggle.setAttribute('aria-expanded', 'false');
    document.removeEventListener('click', outside, true);
  };
  const outside = (e) => {
    if (!wrap.contains(e.target)) close();
  };
  for (const it of items) {
    if (!it) continue;
    list.append(
      h(
        'button',
        {
          type: 'button',
          role: 'menuitem',
          class: it.danger ? 'danger' : '',
          onclick: () => {
            close();
            it.run();
          },
        },
        it.label,
      ),
    );
  }
  toggle.addEventListener('click', () => {
    if (!list.hidden) return close();
    list.hidden = false;
    // Fixed to the window, so a scrolling table cannot clip it; above the
    // button when there is no room below.
    const r = toggle.getBoundingClientRect();
    list.style.right = `${window.innerWidth - r.right}px`;
    const below = window.innerHeight - r.bottom;
    if (below < list.offsetHeight + 8 && r.top > below) {
      list.style.top = '';
      list.style.bottom = `${window.innerHeight - r.top + 4}px`;
    } else {
      list.style.bottom = '';
      list.style.top = `${r.bottom + 4}px`;
    }
    toggle.setAttribute('aria-expanded', 'true');
    document.addEventListener('click', outside, true);
    window.addEventListener('scroll', close, { once: true, capture: true });
    const first = list.querySelector('button');
    if (first) first.focus({ preventScroll: true });
  });
  list.addEventListener('keydown', (e) => {
    const btns = [...list.querySelectorAll('button')];
    const i = btns.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      close();
      toggle.focus();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      btns[(i + 1) % btns.length].focus();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      btns[(i - 1 + btns.length) % btns.length].focus();
    }
  });
  const wrap = h('div', { class: 'menu-wrap' }, toggle, list);
  return wrap;
}

// Debounces a function by `ms`.
export function debounce(fn, ms) {
  let t = null;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

// Escapes text for HTML and keeps only <mark> highlighting of search snippets.
export function markedSnippet(snippet) {
  const esc = String(snippet || '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/&lt;mark&gt;/g, '<mark>')
    .replace(/&lt;\/mark&gt;/g, '</mark>');
  const span = h('span', { class: 'snippet' });
  span.innerHTML = esc;
  return span;
}
