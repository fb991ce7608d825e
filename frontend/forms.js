// Forms built from field descriptions: fields read the shop's way
// (amounts, dates), errors marked on the field a refusal names, and the
// dialog that holds a form until it is saved.

import { ApiError } from './api.js';
import { parseAmount, amountText, oddAmount, parseDate, parseDateTime, dateText } from './amount.js';
import { h, button, errorBox, showError } from './dom.js';
import { busy, openDialog, confirmAction } from './dialogs.js';
import { getCurrency, moneyExact } from './format.js';
import { dateField } from './calendar.js';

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
  return h(
    'div',
    { class: 'file-pick' },
    button('📂 Elegir archivo…', () => input.click(), 'btn-small'),
    name,
  );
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
    // Dates are typed; the calendar beside them writes what would be typed.
    const dated = f.type === 'date' || f.type === 'datetime';
    const box = dated ? dateField(input, { time: f.type === 'datetime', label: f.label }) : input;
    const label = h(
      'label',
      { for: id },
      f.label,
      f.required ? h('span', { class: 'req', 'aria-hidden': 'true' }, ' *') : null,
    );
    const cls = `field${f.full || f.type === 'textarea' ? ' field-full' : ''}${f.type === 'checkbox' ? ' field-check' : ''}`;
    grid.append(
      f.type === 'checkbox'
        ? h('div', { class: cls }, h('label', { for: id, class: 'check' }, input, ' ', f.label), err)
        : h('div', { class: cls }, label, box, preview, f.hint ? h('div', { class: 'hint' }, f.hint) : null, err),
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
      const why = oddAmount(v[f.name], f.reference ? f.reference(v) : 0, getCurrency(), moneyExact);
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
                message: h(
                  'span',
                  null,
                  doubts.map((d) => h('span', { class: 'doubt' }, d)),
                ),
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

// Follows a Desde/Hasta form (buildForm with date fields `from` and `to`):
// on each change or submit, set({ from, to }) takes what it holds and
// reload() runs, unless a field is wrong (its error is shown) or «hasta»
// comes before «desde» (said in `note`).
export function watchDateRange(range, { note, set, reload }) {
  const changed = () => {
    try {
      const v = range.check();
      range.setErrors(null);
      set({ from: v.from || undefined, to: v.to || undefined });
      if (v.from && v.to && v.to < v.from) {
        note.textContent = 'La fecha «hasta» es anterior a «desde».';
        return;
      }
      reload();
    } catch (err) {
      range.setErrors(err);
    }
  };
  range.form.addEventListener('change', changed);
  range.form.addEventListener('submit', (e) => {
    e.preventDefault();
    changed();
  });
}
