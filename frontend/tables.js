// A table of rows already at hand, drawn one page at a time (lists paged by
// the server are in lists.js).

import { h, clear, button } from './dom.js';

// A table that draws one page of rows at a time, so thousands stay fast.
//   columns: [{ label, render(row) -> node|text, class }]
export function pagedTable({ columns, rows = [], pageSize = 50, emptyText = 'No hay nada para mostrar.', rowClass }) {
  let data = rows;
  let page = 0;
  const tbody = h('tbody');
  const info = h('span', { class: 'muted' });
  const prev = button('← Anterior', () => go(page - 1), 'btn-small');
  const next = button('Siguiente →', () => go(page + 1), 'btn-small');
  const pager = h('div', { class: 'pager' }, info, h('div', null, prev, ' ', next));
  const table = h(
    'table',
    { class: 'table' },
    h(
      'thead',
      null,
      h(
        'tr',
        null,
        columns.map((c) => h('th', { class: c.class, scope: 'col' }, c.label)),
      ),
    ),
    tbody,
  );
  const wrap = h('div', { class: 'table-wrap' }, table, pager);

  function go(p) {
    const pages = Math.max(1, Math.ceil(data.length / pageSize));
    page = Math.min(Math.max(0, p), pages - 1);
    clear(tbody);
    if (!data.length) {
      tbody.append(h('tr', null, h('td', { colspan: columns.length, class: 'empty' }, emptyText)));
    }
    const frag = document.createDocumentFragment();
    for (const row of data.slice(page * pageSize, (page + 1) * pageSize)) {
      const tr = h('tr', { class: rowClass ? rowClass(row) : null });
      for (const c of columns) tr.append(h('td', { class: c.class }, c.render(row)));
      frag.append(tr);
    }
    tbody.append(frag);
    const from = data.length ? page * pageSize + 1 : 0;
    const to = Math.min(data.length, (page + 1) * pageSize);
    info.textContent = data.length
      ? `Mostrando ${from.toLocaleString('es-CL')}–${to.toLocaleString('es-CL')} de ${data.length.toLocaleString('es-CL')}`
      : '';
    pager.hidden = data.length <= pageSize;
    prev.disabled = page === 0;
    next.disabled = page >= pages - 1;
  }

  wrap.update = (newRows, keepPage = false) => {
    data = newRows;
    go(keepPage ? page : 0);
  };
  // Shows the page that holds the first row matching `pred`.
  wrap.reveal = (pred) => {
    const i = data.findIndex(pred);
    if (i >= 0) go(Math.floor(i / pageSize));
    return i >= 0;
  };
  go(0);
  return wrap;
}
