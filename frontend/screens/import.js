// Import: bring clients and their subscriptions in from a spreadsheet. The
// file is analysed first (columns found, what each row will do, counts);
// the user may change which column fills which field; nothing is written
// until "Importar" is confirmed, and then a report can be downloaded. A CSV
// goes to the server as it is; an XLSX is read here, by the vendored
// read-excel-file, and its rows are sent instead.

import { upload, saveFile } from '../api.js';
import { loadXlsxReader } from '../xlsx.js';
import { h, clear, screenHeader, errorBox, showError } from '../dom.js';
import { plural, todayIso } from '../format.js';
import { busy, confirmAction, toast } from '../dialogs.js';
import { pagedTable } from '../tables.js';

const MAX_BYTES = 10 * 1024 * 1024;

const OUTCOMES = {
  new: { label: 'Cliente nuevo', cls: 'pill-active' },
  match: { label: 'Ya existe', cls: 'pill-pending' },
  refused: { label: 'Rechazada', cls: 'pill-expelled' },
};

// ------------------------------------------------------------ data access

const isXlsx = (file) => /\.xlsx$/i.test(file.name);

// A cell as the server reads it: dates as YYYY-MM-DD (the library gives
// them at midnight UTC), numbers as numbers, empty cells as null.
function cellValue(v) {
  if (v === null || v === undefined) return null;
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? null : v.toISOString().slice(0, 10);
  if (typeof v === 'number' || typeof v === 'boolean') return v;
  return String(v);
}

// The first sheet of an XLSX file as rows of cells.
async function xlsxRows(file) {
  const read = await loadXlsxReader();
  const result = await read(file);
  const rows =
    Array.isArray(result) && result.length && result[0] && Array.isArray(result[0].data) ? result[0].data : result;
  return (rows || []).map((row) => row.map(cellValue));
}

// The form of a preview or an import: the file (or its rows), the mapping
// the user chose and whether to queue access messages.
async function importForm(file, mapping, queueMessages) {
  const fd = new FormData();
  if (isXlsx(file))
    fd.append('rows', new Blob([JSON.stringify(await xlsxRows(file))], { type: 'application/json' }), 'rows.json');
  else fd.append('file', file, file.name);
  if (mapping) fd.append('mapping', JSON.stringify(mapping));
  if (queueMessages) fd.append('queue_messages', '1');
  return fd;
}

function downloadText(text, name) {
  saveFile(new Blob([text], { type: 'text/csv;charset=utf-8' }), name);
}

// ---------------------------------------------------------------- drawing

function progress() {
  const fill = h('div');
  const el = h(
    'div',
    {
      class: 'progress',
      hidden: true,
      role: 'progressbar',
      'aria-label': 'Progreso',
      'aria-valuemin': '0',
      'aria-valuemax': '100',
    },
    fill,
  );
  el.show = (fraction) => {
    el.hidden = false;
    el.classList.toggle('indeterminate', fraction === null);
    if (fraction !== null) fill.style.width = `${Math.round(fraction * 100)}%`;
    if (fraction !== null) el.setAttribute('aria-valuenow', String(Math.round(fraction * 100)));
    else el.removeAttribute('aria-valuenow');
  };
  el.hide = () => {
    el.hidden = true;
  };
  return el;
}

function countsLine(c) {
  return h(
    'div',
    { class: 'chips import-counts' },
    h('span', { class: 'pill' }, plural(c.rows - c.empty, 'fila', 'filas')),
    h('span', { class: 'pill pill-active' }, plural(c.new_clients, 'cliente nuevo', 'clientes nuevos')),
    h('span', { class: 'pill pill-pending' }, plural(c.matched_clients, 'ya existente', 'ya existentes')),
    h('span', { class: 'pill pill-sent' }, plural(c.subscriptions, 'suscripción', 'suscripciones')),
    h('span', { class: `pill ${c.refused ? 'pill-expelled' : ''}` }, plural(c.refused, 'rechazada', 'rechazadas')),
    c.empty ? h('span', { class: 'pill' }, plural(c.empty, 'vacía', 'vacías')) : null,
  );
}

function mappingTable(answer, onChange) {
  const selects = {};
  const rows = answer.columns.map((col) => {
    const sel = h(
      'select',
      { 'aria-label': `Campo de la columna ${col.header || col.index + 1}`, 'data-column': String(col.index) },
      h('option', { value: '' }, '— no importar —'),
      answer.fields.map((f) => h('option', { value: f.key, selected: col.field === f.key }, f.label)),
    );
    sel.addEventListener('change', onChange);
    selects[col.index] = sel;
    return h(
      'tr',
      null,
      h('td', null, col.header || h('span', { class: 'muted' }, `(columna ${col.index + 1})`)),
      h('td', null, sel),
    );
  });
  const table = h(
    'table',
    { class: 'table' },
    h('thead', null, h('tr', null, h('th', null, 'Columna del archivo'), h('th', null, 'Se importa como'))),
    h('tbody', null, rows),
  );
  // The mapping the selects show: every field, null where no column fills it.
  table.mapping = () => {
    const m = Object.fromEntries(answer.fields.map((f) => [f.key, null]));
    for (const [index, sel] of Object.entries(selects))
      if (sel.value && m[sel.value] === null) m[sel.value] = Number(index);
    return m;
  };
  return table;
}

function rowsTable() {
  return pagedTable({
    pageSize: 50,
    emptyText: 'No hay filas para mostrar.',
    columns: [
      { label: 'Fila', class: 'num', render: (r) => String(r.line) },
      {
        label: 'Resultado',
        render: (r) =>
          h('span', { class: `pill ${OUTCOMES[r.outcome]?.cls || ''}` }, OUTCOMES[r.outcome]?.label || r.outcome),
      },
      { label: 'Cliente', render: (r) => r.client_name || '—' },
      {
        label: 'Suscripción',
        render: (r) => (r.subscription ? `${r.service_name} hasta ${r.end_date.split('-').reverse().join('/')}` : '—'),
      },
      {
        label: 'Detalle',
        render: (r) =>
          r.reason ||
          (r.matched_by === 'phone'
            ? 'Encontrado por WhatsApp'
            : r.matched_by === 'name'
              ? 'Encontrado por nombre'
              : ''),
      },
    ],
  });
}

// ----------------------------------------------------------------- screen

export default async function importScreen(root) {
  const fileInput = h('input', {
    type: 'file',
    id: 'import-file',
    accept: '.csv,.xlsx,.txt,text/csv',
    'aria-describedby': 'import-hint',
  });
  const queueBox = h('input', { type: 'checkbox', id: 'import-queue' });
  const analyse = h('button', { type: 'submit', class: 'btn btn-primary' }, '🔍 Analizar archivo');
  const status = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const bar = progress();
  const err = errorBox();
  const result = h('div', { class: 'import-result' });
  let preview = null;
  let mapping = null;

  const form = h(
    'form',
    { class: 'form' },
    h('label', { for: 'import-file' }, 'Planilla (CSV o Excel .xlsx)'),
    fileInput,
    h(
      'p',
      { class: 'muted', id: 'import-hint' },
      'Una fila por cliente o por suscripción, con encabezados como Nombre, WhatsApp, Servicio, Cuenta, Inicio, Vence, Precio. Hasta 10 MB y 50.000 filas.',
    ),
    h('label', { class: 'check' }, queueBox, ' Enviar a cada cliente importado sus datos de acceso por WhatsApp'),
    err,
    bar,
    status,
    h('div', { class: 'form-actions' }, analyse),
  );

  // Sends the file to `path` with the progress shown; gives the answer.
  async function send(path, what) {
    const file = fileInput.files[0];
    bar.show(null);
    status.textContent = isXlsx(file) ? 'Leyendo el Excel…' : 'Leyendo el archivo…';
    const fd = await importForm(file, mapping, path.endsWith('apply') && queueBox.checked);
    status.textContent = 'Enviando…';
    const answer = await upload(path, fd, (x) => {
      bar.show(x < 1 ? x : null);
      status.textContent = x < 1 ? `Enviando… ${Math.round(x * 100)} %` : what;
    });
    return answer;
  }

  async function runPreview() {
    showError(err, null);
    const file = fileInput.files[0];
    if (!file) return showError(err, new Error('Elegí el archivo a importar.'));
    if (file.size > MAX_BYTES) return showError(err, new Error('El archivo supera el máximo de 10 MB'));
    try {
      preview = await send('/api/import/preview', 'Analizando las filas…');
      status.textContent = '';
      drawPreview();
    } catch (e) {
      status.textContent = '';
      clear(result);
      showError(err, e);
    } finally {
      bar.hide();
    }
  }

  function drawPreview() {
    const table = mappingTable(preview, () => {
      mapping = table.mapping();
      busy(analyse, runPreview, 'Analizando…');
    });
    let filter = 'all';
    const list = rowsTable();
    const show = () => list.update(filter === 'all' ? preview.rows : preview.rows.filter((r) => r.outcome === filter));
    const chip = (key, label) =>
      h(
        'button',
        {
          type: 'button',
          class: `btn btn-small ${filter === key ? 'btn-primary' : ''}`,
          'data-filter': key,
          onclick: (e) => {
            filter = key;
            for (const b of e.target.parentNode.children) b.classList.toggle('btn-primary', b === e.target);
            show();
          },
        },
        label,
      );
    const accepted = preview.counts.new_clients + preview.counts.matched_clients;
    const apply = h(
      'button',
      { type: 'button', class: 'btn btn-primary', disabled: accepted === 0 },
      `📥 Importar ${plural(accepted, 'fila', 'filas')}`,
    );
    apply.addEventListener('click', () => runApply(apply));
    show();
    clear(result).append(
      h(
        'section',
        { class: 'panel' },
        h('h2', null, 'Columnas'),
        h(
          'p',
          { class: 'muted' },
          `Encabezados en la fila ${preview.header_line}. Cambiá el campo de una columna si no es el correcto.`,
        ),
        table,
      ),
      h(
        'section',
        { class: 'panel' },
        h('div', { class: 'panel-head' }, h('h2', null, 'Vista previa'), apply),
        h(
          'p',
          { class: 'muted' },
          'Todavía no se guardó nada. Las filas rechazadas no se importan; corregilas en la planilla y volvé a analizar.',
        ),
        countsLine(preview.counts),
        h(
          'div',
          { class: 'chips' },
          chip('all', 'Todas'),
          chip('new', 'Nuevos'),
          chip('match', 'Ya existentes'),
          chip('refused', 'Rechazadas'),
        ),
        list,
      ),
    );
  }

  async function runApply(btn) {
    const c = preview.counts;
    const ok = await confirmAction({
      title: 'Importar',
      message: `Se crearán ${plural(c.new_clients, 'cliente', 'clientes')} y ${plural(c.subscriptions, 'suscripción', 'suscripciones')}${c.refused ? `; ${plural(c.refused, 'fila rechazada', 'filas rechazadas')} no se importa${c.refused === 1 ? '' : 'n'}` : ''}.${queueBox.checked ? ' Se encolarán los mensajes con los datos de acceso.' : ' No se envía ningún mensaje.'}`,
      confirmText: 'Sí, importar',
      danger: false,
    });
    if (!ok) return;
    await busy(
      btn,
      async () => {
        showError(err, null);
        try {
          const done = await send('/api/import/apply', 'Guardando…');
          const report = h('button', { type: 'button', class: 'btn' }, '⬇️ Descargar informe (CSV)');
          report.addEventListener('click', () => downloadText(done.report_csv, `importacion-${todayIso()}.csv`));
          const list = rowsTable();
          list.update(done.rows);
          status.textContent = '';
          clear(result).append(
            h(
              'section',
              { class: 'panel' },
              h('div', { class: 'panel-head' }, h('h2', null, 'Importación terminada'), report),
              h(
                'div',
                { class: 'alert alert-ok' },
                `✓ Se importaron ${plural(done.counts.new_clients, 'cliente nuevo', 'clientes nuevos')} y ${plural(done.counts.subscriptions, 'suscripción', 'suscripciones')}.`,
              ),
              countsLine(done.counts),
              list,
            ),
          );
          toast('Importación terminada ✓');
          preview = null;
        } catch (e) {
          status.textContent = '';
          showError(err, e);
        } finally {
          bar.hide();
        }
      },
      'Importando…',
    );
  }

  fileInput.addEventListener('change', () => {
    mapping = null;
    preview = null;
    clear(result);
    showError(err, null);
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(analyse, runPreview, 'Analizando…');
  });

  root.append(
    screenHeader('Importar', 'Clientes y suscripciones desde una planilla'),
    h('section', { class: 'panel' }, h('h2', null, 'Archivo'), form),
    result,
  );
}
