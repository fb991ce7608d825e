// Long lists, one page at a time: the server filters, sorts and pages them
// and says the total in X-Total-Count. A server that does not page yet (no
// such header) sends the whole list once; it is then kept and filtered,
// sorted and cut here, so each screen works with either.

import { getWithTotal, qs, writeCount } from './api.js';
import { h, clear, button } from './dom.js';
import { fmtInt } from './format.js';
import { toastError } from './dialogs.js';
import { fold, phoneDigits } from './words.js';

const paging = new Map(); // route -> true (pages on the server) | false (does not)

const collator = new Intl.Collator('es', { sensitivity: 'base', numeric: true });

function compare(a, b) {
  if (a === b) return 0;
  if (a === null || a === undefined || a === '') return 1;
  if (b === null || b === undefined || b === '') return -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

// Whether a row matches typed text: every word in one of `fields`, without
// regard to accents or case; a number typed as a phone matches the phone's digits.
export function textMatcher(fields, phoneFields = []) {
  return (row, q) => {
    const words = fold(q).split(/\s+/).filter(Boolean);
    if (!words.length) return true;
    const hay = fold(fields.map((f) => row[f] ?? '').join(' '));
    const digits = phoneDigits(q);
    const national = digits.replace(/^56/, '');
    if (digits.length >= 6 && phoneFields.some((f) => phoneDigits(row[f]).endsWith(national))) return true;
    return words.every((w) => hay.includes(w));
  };
}

// A source of pages for one route.
//   match(row, q): the text filter when the server does not page
//   local: { param: (row, value) -> bool } for filters an older server ignores
//   oldParams: parameters an older server needs to send its whole list
export function listSource(path, { match, local = {}, oldParams = {} } = {}) {
  let cache = null;
  let cacheKey = null;

  async function whole(base) {
    const key = `${writeCount()}${qs(base)}`;
    if (cache && cacheKey === key) return cache;
    const r = await getWithTotal(`${path}${qs({ ...base, ...oldParams })}`);
    cache = r.rows;
    cacheKey = key;
    return cache;
  }

  // params: route filters and q; page: { limit, offset, sort }. -> { rows, total }
  return async function fetchPage(params, { limit, offset, sort } = {}) {
    const { q, ...filters } = params;
    const base = Object.fromEntries(Object.entries(filters).filter(([k]) => !(k in local)));
    if (paging.get(path) !== false) {
      const r = await getWithTotal(`${path}${qs({ ...params, limit, offset, sort })}`);
      if (r.total !== null) {
        paging.set(path, true);
        return { rows: r.rows, total: r.total };
      }
      paging.set(path, false);
      if (!Object.keys(oldParams).length) {
        cache = r.rows;
        cacheKey = `${writeCount()}${qs(base)}`;
      }
    }
    let rows = await whole(base);
    if (q && match) rows = rows.filter((row) => match(row, q));
    for (const [k, test] of Object.entries(local)) {
      if (filters[k] !== undefined && filters[k] !== '') rows = rows.filter((row) => test(row, filters[k]));
    }
    if (sort) {
      const desc = sort.startsWith('-');
      const key = desc ? sort.slice(1) : sort;
      rows = rows.slice().sort((a, b) => (desc ? -1 : 1) * compare(a[key], b[key]));
    }
    return { rows: rows.slice(offset || 0, (offset || 0) + (limit || rows.length)), total: rows.length };
  };
}

// Forgets what a source has kept, after a change.
export function forgetPaging() {
  paging.clear();
}

// A table drawn one page at a time from `fetchPage(page)`.
//   columns: [{ label, render(row), class, sort: 'column' }]
//   select: rows carry a check box; the table's `selected()` lists them
export function dataTable({
  columns,
  fetchPage,
  pageSize = 50,
  sort = '',
  emptyText,
  rowClass,
  select = false,
  onSelect,
}) {
  let page = 0;
  let total = 0;
  let rows = [];
  let order = sort;
  let seq = 0;
  const picked = new Map();
  const tbody = h('tbody');
  const info = h('span', { class: 'muted' });
  const prev = button('← Anterior', () => go(page - 1), 'btn-small');
  const next = button('Siguiente →', () => go(page + 1), 'btn-small');
  const pageNo = h('span', { class: 'muted' });
  const pager = h('div', { class: 'pager' }, info, h('div', { class: 'pager-nav' }, prev, pageNo, next));
  const all = select ? h('input', { type: 'checkbox', 'aria-label': 'Elegir todas las filas de esta página' }) : null;
  const heads = columns.map((c) => {
    if (!c.sort) return h('th', { class: c.class, scope: 'col' }, c.label);
    const b = h('button', { type: 'button', class: 'sort-btn', onclick: () => sortBy(c.sort) }, c.label);
    return h('th', { class: c.class, scope: 'col', dataset: { sort: c.sort } }, b);
  });
  const table = h(
    'table',
    { class: 'table' },
    h('thead', null, h('tr', null, select ? h('th', { class: 'check-cell' }, all) : null, heads)),
    tbody,
  );
  const wrap = h('div', { class: 'table-wrap' }, table, pager);

  function drawSort() {
    for (const th of heads) {
      const key = th.dataset.sort;
      if (!key) continue;
      const state = order === key ? 'ascending' : order === `-${key}` ? 'descending' : 'none';
      th.setAttribute('aria-sort', state);
      th.firstChild.dataset.dir = state;
    }
  }
  function sortBy(key) {
    order = order === key ? `-${key}` : key;
    drawSort();
    go(0);
  }
  function changed() {
    if (all) all.checked = rows.length > 0 && rows.every((r) => picked.has(r.id));
    if (onSelect) onSelect([...picked.values()]);
  }
  function draw() {
    clear(tbody);
    if (!rows.length) {
      tbody.append(h('tr', null, h('td', { colspan: columns.length + (select ? 1 : 0), class: 'empty' }, emptyText)));
    }
    const frag = document.createDocumentFragment();
    for (const row of rows) {
      const tr = h('tr', { class: rowClass ? rowClass(row) : null, dataset: { id: row.id } });
      if (select) {
        const box = h('input', { type: 'checkbox', checked: picked.has(row.id), 'aria-label': 'Elegir esta fila' });
        box.addEventListener('change', () => {
          if (box.checked) picked.set(row.id, row);
          else picked.delete(row.id);
          changed();
        });
        tr.append(h('td', { class: 'check-cell' }, box));
      }
      for (const c of columns) tr.append(h('td', { class: c.class }, c.render(row)));
      frag.append(tr);
    }
    tbody.append(frag);
    const pages = Math.max(1, Math.ceil(total / pageSize));
    const from = total ? page * pageSize + 1 : 0;
    const to = Math.min(total, page * pageSize + rows.length);
    info.textContent = total ? `Mostrando ${fmtInt(from)}–${fmtInt(to)} de ${fmtInt(total)}` : '';
    pageNo.textContent = `página ${fmtInt(page + 1)} de ${fmtInt(pages)}`;
    pager.hidden = total <= pageSize;
    prev.disabled = page === 0;
    next.disabled = page >= pages - 1;
    changed();
  }
  async function go(p) {
    const mine = ++seq;
    page = Math.max(0, p);
    let r;
    try {
      r = await fetchPage({ limit: pageSize, offset: page * pageSize, sort: order || undefined });
    } catch (err) {
      if (mine === seq) toastError(err);
      return;
    }
    if (mine !== seq) return;
    if (!r.rows.length && r.total && page > 0) return go(Math.floor((r.total - 1) / pageSize));
    rows = r.rows;
    total = r.total;
    draw();
  }
  if (all) {
    all.addEventListener('change', () => {
      for (const r of rows) {
        if (all.checked) picked.set(r.id, r);
        else picked.delete(r.id);
      }
      draw();
    });
  }
  drawSort();
  // Loads the first page again (after a filter changed), or the same page.
  wrap.reload = (keepPage = false) => go(keepPage ? page : 0);
  wrap.total = () => total;
  wrap.rows = () => rows;
  wrap.sort = () => order;
  wrap.selected = () => [...picked.values()];
  wrap.clearSelection = () => {
    picked.clear();
    draw();
  };
  return wrap;
}
