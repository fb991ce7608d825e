// Building blocks shared by every screen: element builder, the shop's
// formats (dates DD/MM/YYYY, money in the shop's currency), notices,
// dialogs that confirm or take a form, busy buttons and paged tables.

import { ApiError, get } from './api.js';
import { parseAmount, amountText, oddAmount, parseDate, parseDateTime, dateText, groupThousands } from './amount.js';

// ---------------------------------------------------------------- elements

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

// ----------------------------------------------------------------- formats

let currency = 'CLP';
let symbol = '$';
let decimals = 0;

export function setCurrency(code) {
  currency = (code || 'CLP').toUpperCase();
  try {
    const f = new Intl.NumberFormat('es-CL', { style: 'currency', currency });
    symbol = (f.formatToParts(1).find((p) => p.type === 'currency') || {}).value || currency;
    decimals = f.resolvedOptions().maximumFractionDigits;
  } catch {
    symbol = `${currency} `;
    decimals = 2;
  }
  if (currency === 'CLP') [symbol, decimals] = ['$', 0];
}
setCurrency('CLP');

// Reads the shop's currency from the payment settings (CLP when unknown).
export async function loadCurrency() {
  try {
    const s = await get('/api/settings/payment');
    setCurrency(s.currency || 'CLP');
  } catch {
    setCurrency('CLP');
  }
}

export function getCurrency() {
  return currency;
}

// A count with its thousands marked: 12002 -> "12.002".
export function fmtInt(n) {
  const v = Math.round(Number(n || 0));
  return `${v < 0 ? '-' : ''}${groupThousands(Math.abs(v))}`;
}

// An amount in the shop's currency: "$4.990", "-$1.851.853".
export function money(v) {
  const n = Number(v || 0);
  const [int, frac] = Math.abs(n).toFixed(decimals).split('.');
  const sign = n < 0 && Number(Math.abs(n).toFixed(decimals)) !== 0 ? '-' : '';
  return `${sign}${symbol}${groupThousands(int)}${frac ? `,${frac}` : ''}`;
}

const pad = (n) => String(n).padStart(2, '0');

export function fmtDate(iso) {
  if (!iso) return '—';
  return dateText(iso);
}

// A stored timestamp (UTC without zone) shown in the computer's time.
export function fmtStamp(iso) {
  if (!iso) return '—';
  const d = new Date(/[zZ]|[+-]\d\d:\d\d$/.test(iso) ? iso : `${iso}Z`);
  if (Number.isNaN(d.getTime())) return iso;
  return `${pad(d.getDate())}/${pad(d.getMonth() + 1)}/${d.getFullYear()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The local day of a stored timestamp (UTC without zone), DD/MM/YYYY.
export function fmtStampDay(iso) {
  return iso ? fmtStamp(iso).slice(0, 10) : '—';
}

// A timestamp already in local time (file dates).
export function fmtLocalStamp(iso) {
  if (!iso) return '—';
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(iso);
  return m ? `${m[3]}/${m[2]}/${m[1]} ${m[4]}:${m[5]}` : fmtDate(iso);
}

export function isoDate(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function todayIso() {
  return isoDate(new Date());
}

function parseIso(iso) {
  const [y, m, d] = iso.split('-').map(Number);
  return new Date(y, m - 1, d, 12);
}

export function addDays(iso, n) {
  const d = parseIso(iso);
  d.setDate(d.getDate() + n);
  return isoDate(d);
}

// The same day one or more months later, kept inside shorter months.
export function addMonths(iso, n) {
  const d = parseIso(iso);
  const day = d.getDate();
  d.setDate(1);
  d.setMonth(d.getMonth() + n);
  const last = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
  d.setDate(Math.min(day, last));
  return isoDate(d);
}

export function daysLabel(n) {
  if (n === null || n === undefined) return '';
  if (n === 0) return 'hoy';
  if (n === 1) return 'mañana';
  if (n === -1) return 'ayer';
  return n > 0 ? `en ${n} días` : `hace ${-n} días`;
}

export function pct(v) {
  if (v === null || v === undefined) return '—';
  const s = Number(v).toLocaleString('es-CL', { maximumFractionDigits: 1 });
  return `${v > 0 ? '+' : ''}${s} %`;
}

export function percent(v) {
  if (v === null || v === undefined) return '—';
  return `${Number(v).toLocaleString('es-CL', { maximumFractionDigits: 1 })} %`;
}

export function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toLocaleString('es-CL', { maximumFractionDigits: 1 })} KB`;
  return `${(n / 1024 / 1024).toLocaleString('es-CL', { maximumFractionDigits: 1 })} MB`;
}

export function plural(n, one, many) {
  return `${fmtInt(n)} ${n === 1 ? one : many}`;
}

// ------------------------------------------------------------ little parts

const WA_LABELS = {
  connected: 'conectado',
  qr: 'esperando QR',
  authenticating: 'vinculando',
  initializing: 'iniciando',
  reconnecting: 'reconectando',
  restarting: 'reiniciando',
  disconnected: 'desconectado',
  offline: 'sin servicio',
  stopped: 'detenido',
  error: 'con error',
  unknown: 'desconocido',
};

// The WhatsApp link's state as the user reads it.
export function waLabel(status) {
  return WA_LABELS[status] || status || 'desconocido';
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

// --------------------------------------------------------------- notices

let toastHost = null;

// A notice at the bottom of the page, away from the rows' buttons; at most
// three at a time. `action` ({ label, run }) adds a button (for undo).
export function toast(message, kind = 'ok', ms = 4500, action = null) {
  if (!toastHost) {
    toastHost = h('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.append(toastHost);
  }
  const t = h('div', { class: `toast toast-${kind}` }, h('span', { class: 'grow' }, message));
  if (action) {
    t.append(h('button', { type: 'button', class: 'toast-action', onclick: () => {
      t.remove();
      action.run();
    } }, action.label));
  }
  const close = h('button', { type: 'button', class: 'toast-close', 'aria-label': 'Cerrar aviso' }, '✕');
  close.addEventListener('click', () => t.remove());
  t.append(close);
  toastHost.append(t);
  while (toastHost.children.length > 3) toastHost.firstChild.remove();
  setTimeout(() => t.remove(), ms);
  return t;
}

const pendingDeletes = new Set();

// A delete that waits a few seconds for "Deshacer" before it reaches the
// server. `hide()` takes the record off the screen at once, `restore()`
// puts it back when undone, `run()` deletes it; leaving the page deletes
// at once what is still waiting, and its notice goes (an undo once the
// delete is sent would undo nothing).
export function deleteWithUndo({ message, hide, restore, run, seconds = 6 }) {
  let timer = null;
  let notice = null;
  const job = {
    flush: async () => {
      clearTimeout(timer);
      if (!pendingDeletes.delete(job)) return;
      if (notice) notice.remove();
      try {
        await run();
      } catch (err) {
        if (restore) restore();
        toastError(err);
      }
    },
  };
  pendingDeletes.add(job);
  if (hide) hide();
  timer = setTimeout(job.flush, seconds * 1000);
  notice = toast(message, 'ok', seconds * 1000, {
    label: 'Deshacer',
    run: () => {
      clearTimeout(timer);
      if (!pendingDeletes.delete(job)) {
        toast('Ya se eliminó; no se puede deshacer.', 'error');
        return;
      }
      if (restore) restore();
      toast('Listo, no se eliminó.');
    },
  });
  return job;
}

// Sends every delete still waiting for its undo (before a screen reloads or the page closes).
export async function flushDeletes() {
  await Promise.all([...pendingDeletes].map((j) => j.flush()));
}
window.addEventListener('pagehide', () => flushDeletes());

export function toastError(err) {
  toast(err instanceof ApiError ? err.detail : String(err.message || err), 'error', 8000);
}

// Runs `fn` with `btn` disabled and showing `busyText`; a second click
// while it runs does nothing. Returns fn's result.
export async function busy(btn, fn, busyText) {
  if (btn.dataset.busy) return undefined;
  btn.dataset.busy = '1';
  const label = btn.textContent;
  btn.disabled = true;
  btn.setAttribute('aria-busy', 'true');
  if (busyText) btn.textContent = busyText;
  try {
    return await fn();
  } finally {
    delete btn.dataset.busy;
    btn.disabled = false;
    btn.removeAttribute('aria-busy');
    btn.textContent = label;
  }
}

// --------------------------------------------------------------- dialogs

export function openDialog(title, ...content) {
  const dlg = h(
    'dialog',
    { class: 'dialog', 'aria-label': title },
    h(
      'div',
      { class: 'dialog-head' },
      h('h2', null, title),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Cerrar', onclick: () => dlg.close() }, '✕'),
    ),
    h('div', { class: 'dialog-body' }, content),
  );
  dlg.addEventListener('close', () => dlg.remove());
  document.body.append(dlg);
  dlg.showModal();
  return dlg;
}

// Asks before a destructive action; resolves true when confirmed.
export function confirmAction({ title = '¿Seguro?', message, confirmText = 'Sí, continuar', danger = true }) {
  return new Promise((resolve) => {
    let ok = false;
    const yes = h('button', { type: 'submit', class: `btn ${danger ? 'btn-danger' : 'btn-primary'}` }, confirmText);
    const form = h(
      'form',
      { method: 'dialog', class: 'confirm' },
      h('p', null, message),
      h(
        'div',
        { class: 'form-actions' },
        h('button', { type: 'button', class: 'btn', onclick: () => dlg.close() }, 'Cancelar'),
        yes,
      ),
    );
    form.addEventListener('submit', () => {
      ok = true;
    });
    const dlg = openDialog(title, form);
    dlg.addEventListener('close', () => resolve(ok));
    yes.focus();
  });
}

// An amount with all its decimals, as the preview under a money field shows it.
export function moneyExact(v) {
  return `${Number(v) < 0 ? '-' : ''}${symbol}${amountText(Math.abs(Number(v)))}`;
}

// The input of one field; `money`, `date` and `datetime` are text fields read
// the shop's way (see amount.js), `picker` is built by the field's `make(id)`.
function fieldInput(f, id, v) {
  if (f.type === 'select') {
    const input = h(
      'select',
      { id, name: f.name },
      (f.options || []).map((o) => h('option', { value: String(o.value), disabled: o.disabled }, o.label)),
    );
    input.value = String(v);
    return input;
  }
  if (f.type === 'textarea') {
    const input = h('textarea', { id, name: f.name, rows: f.rows || 3, placeholder: f.placeholder }, '');
    input.value = v;
    return input;
  }
  if (f.type === 'checkbox') return h('input', { id, name: f.name, type: 'checkbox', checked: Boolean(v) });
  if (f.type === 'picker') return f.make(id);
  const typed = ['money', 'date', 'datetime'].includes(f.type);
  const shown = {
    money: () => amountText(v),
    date: () => dateText(String(v || '')),
    datetime: () => (v ? `${dateText(String(v).slice(0, 10))} ${String(v).slice(11, 16)}` : ''),
  };
  return h('input', {
    id,
    name: f.name,
    type: typed ? 'text' : f.type || 'text',
    inputmode: f.type === 'money' ? 'decimal' : typed ? 'numeric' : undefined,
    value: typed ? shown[f.type]() : v === null ? '' : String(v),
    min: typed ? undefined : f.min,
    max: typed ? undefined : f.max,
    step: typed ? undefined : f.step,
    placeholder: f.placeholder || { date: 'DD/MM/AAAA', datetime: 'DD/MM/AAAA HH:MM', money: 'Ej: 4.990' }[f.type],
    autocomplete: f.autocomplete || 'off',
    list: f.list,
  });
}

// A typed field's value -> { value } or { error }.
function readTyped(f, raw) {
  const t = raw.trim();
  if (f.type === 'money') {
    const r = parseAmount(t);
    if (r.empty) return f.required ? { error: 'Escribí el monto.' } : { value: null };
    if (r.error) return r;
    if (r.value < 0 && (f.min ?? 0) >= 0) return { error: 'El monto no puede ser negativo.' };
    return r;
  }
  if (f.type === 'date' || f.type === 'datetime') {
    if (!t) return f.required ? { error: 'Escribí la fecha (DD/MM/AAAA).' } : { value: '' };
    const v = f.type === 'date' ? parseDate(t) : parseDateTime(t);
    if (v) return { value: v };
    if (f.type === 'date') return { error: 'Fecha inválida: escribila como DD/MM/AAAA.' };
    return { error: 'Escribila como DD/MM/AAAA HH:MM.' };
  }
  return { value: raw };
}

// The browser's file field in the shop's words: a button and the chosen
// file's name ("Choose File / No file chosen" would be the engine's own).
function fileChooser(input) {
  input.classList.add('file-input');
  const name = h('span', { class: 'muted' }, 'Ningún archivo elegido');
  input.addEventListener('change', () => {
    name.textContent = input.files && input.files.length ? input.files[0].name : 'Ningún archivo elegido';
  });
  return h('div', { class: 'file-pick' }, button('📂 Elegir archivo…', () => input.click(), 'btn-small'), name);
}

// A form built from field descriptions. Returns { form, read, check, setErrors, banner }.
//   field: { name, label, type, options:[{value,label}], required, hint, min, max,
//            step, placeholder, rows, full, autocomplete, reference }
//   type 'money' shows under the field the amount that will be stored;
//   `reference()` is the price it is compared with before saving.
export function buildForm(fields, values = {}) {
  const inputs = {};
  const errs = {};
  const banner = errorBox();
  const grid = h('div', { class: 'form-grid' });
  for (const f of fields) {
    if (f.type === 'section') {
      grid.append(h('h3', { class: 'form-section' }, f.label));
      continue;
    }
    const id = `f-${f.name}-${Math.random().toString(36).slice(2, 7)}`;
    const v = values[f.name] ?? f.default ?? '';
    const input = fieldInput(f, id, v);
    const control = f.type === 'picker' ? input.input : input;
    if (f.required && f.type !== 'picker') input.required = true;
    if (f.onInput) input.addEventListener('input', () => f.onInput(input, inputs));
    if (f.onChange) input.addEventListener('change', () => f.onChange(input, inputs));
    const err = h('div', { class: 'field-error', id: `${id}-err`, 'aria-live': 'polite' });
    control.setAttribute('aria-describedby', `${id}-err`);
    inputs[f.name] = input;
    errs[f.name] = err;
    let preview = null;
    if (f.type === 'money') {
      preview = h('div', { class: 'hint amount-preview', 'aria-live': 'polite' });
      const show = () => {
        const r = readTyped(f, input.value);
        preview.textContent = r.error ? '' : r.value === null ? '' : `Se guardará ${moneyExact(r.value)}`;
        err.textContent = input.value.trim() && r.error ? r.error : '';
        if (r.error && input.value.trim()) input.setAttribute('aria-invalid', 'true');
        else input.removeAttribute('aria-invalid');
      };
      input.addEventListener('input', show);
      show();
    }
    if (f.type === 'file') preview = fileChooser(input);
    const label = h('label', { for: id }, f.label, f.required ? h('span', { class: 'req', 'aria-hidden': 'true' }, ' *') : null);
    const cls = `field${f.full || f.type === 'textarea' ? ' field-full' : ''}${f.type === 'checkbox' ? ' field-check' : ''}`;
    grid.append(
      f.type === 'checkbox'
        ? h('div', { class: cls }, h('label', { for: id, class: 'check' }, input, ' ', f.label), err)
        : h('div', { class: cls }, label, input, preview, f.hint ? h('div', { class: 'hint' }, f.hint) : null, err),
    );
  }
  const form = h('form', { class: 'form', novalidate: true }, banner, grid);

  // The values, or an ApiError (422) naming each field typed wrong.
  function collect() {
    const out = {};
    const bad = [];
    for (const f of fields) {
      if (f.type === 'section') continue;
      const input = inputs[f.name];
      if (f.type === 'checkbox') out[f.name] = input.checked;
      else if (f.type === 'picker') {
        out[f.name] = input.value();
        const msg = f.missing || 'Elegí uno de la lista.';
        if (f.required && !out[f.name]) bad.push({ loc: ['body', f.name], msg });
      } else if (f.type === 'number') out[f.name] = input.value.trim() === '' ? null : Number(input.value);
      else {
        const r = readTyped(f, input.value);
        if (r.error) bad.push({ loc: ['body', f.name], msg: r.error });
        out[f.name] = r.value;
      }
    }
    return { out, bad };
  }
  function read() {
    return collect().out;
  }
  // Throws the refusal of a field typed wrong; returns the values otherwise.
  function check() {
    const { out, bad } = collect();
    if (bad.length) throw new ApiError(422, 'Revisá los campos marcados.', bad);
    return out;
  }
  // Amounts worth a second look before they are stored.
  function oddities(v) {
    const out = [];
    for (const f of fields) {
      if (f.type !== 'money' || v[f.name] === null || v[f.name] === undefined) continue;
      if (f.when && !f.when(v)) continue;
      const why = oddAmount(v[f.name], f.reference ? f.reference(v) : 0, currency, moneyExact);
      if (why) out.push(`${f.label}: ${why}`);
    }
    return out;
  }

  // Marks the fields a refused answer names; anything else goes to the banner.
  function setErrors(err) {
    for (const [name, el] of Object.entries(errs)) {
      el.textContent = '';
      const c = inputs[name].input || inputs[name];
      c.removeAttribute('aria-invalid');
    }
    showError(banner, null);
    if (!err) return;
    const fe = err instanceof ApiError ? err.fieldErrors() : {};
    let marked = false;
    let first = null;
    for (const [name, msg] of Object.entries(fe)) {
      if (!errs[name]) continue;
      errs[name].textContent = msg;
      const c = inputs[name].input || inputs[name];
      c.setAttribute('aria-invalid', 'true');
      first = first || c;
      marked = true;
    }
    if (!marked) showError(banner, err);
    else if (first) first.focus();
  }

  return { form, inputs, read, check, oddities, setErrors, banner };
}

// A dialog holding a form; `onSubmit(values)` runs on Enter or the button,
// and the dialog closes only when it succeeds. A field typed wrong is marked
// without asking the server; an odd amount is confirmed first, and so is
// whatever `confirm(values)` names (a list of reasons, empty when none).
// Resolves with onSubmit's result, or null when the user closed the dialog.
export function formDialog({ title, fields, values, submitText = 'Guardar', onSubmit, intro, extra, confirm }) {
  return new Promise((resolve) => {
    const f = buildForm(fields, values);
    const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, submitText);
    f.form.append(
      h(
        'div',
        { class: 'form-actions' },
        h('button', { type: 'button', class: 'btn', onclick: () => dlg.close() }, 'Cancelar'),
        submit,
      ),
    );
    let result = null;
    f.form.addEventListener('submit', async (e) => {
      e.preventDefault();
      await busy(
        submit,
        async () => {
          f.setErrors(null);
          try {
            const v = f.check();
            const doubts = [...f.oddities(v), ...(confirm ? await confirm(v) : [])];
            if (doubts.length) {
              const go = await confirmAction({
                title: '¿Está bien así?',
                message: h('span', null, doubts.map((d) => h('span', { class: 'doubt' }, d))),
                confirmText: 'Sí, guardar así',
                danger: false,
              });
              if (!go) return;
            }
            result = (await onSubmit(v, f)) ?? true;
            dlg.close();
          } catch (err) {
            f.setErrors(err);
          }
        },
        'Guardando…',
      );
    });
    const dlg = openDialog(title, intro ? h('p', { class: 'intro' }, intro) : null, f.form, extra || null);
    dlg.addEventListener('close', () => resolve(result));
    const firstInput = f.form.querySelector('input:not([type=hidden]), select, textarea');
    if (firstInput) firstInput.focus();
  });
}

// ----------------------------------------------------------------- tables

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
    h('thead', null, h('tr', null, columns.map((c) => h('th', { class: c.class, scope: 'col' }, c.label)))),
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

// A small menu of actions behind one button (keyboard: Enter opens, Escape closes).
export function actionMenu(label, items) {
  const list = h('div', { class: 'menu', role: 'menu', hidden: true });
  const toggle = h('button', { type: 'button', class: 'btn btn-small', 'aria-haspopup': 'true', 'aria-expanded': 'false' }, label);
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

// Copies text to the clipboard, with a fallback for web views without the API.
export async function copyText(text, what = 'Copiado') {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = h('textarea', { style: 'position:fixed;opacity:0' });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    document.execCommand('copy');
    ta.remove();
  }
  toast(`${what} ✓`);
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
