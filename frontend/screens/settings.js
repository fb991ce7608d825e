// Settings: Mercado Pago (masked token and its test), currency and polling,
// bank-transfer details, reminder days, how long the activity log is kept,
// and which WhatsApp mode is in use.

import { get, put, post, ApiError } from '../api.js';
import { runDailyCheck } from './dashboard.js';
import { h, screenHeader, errorBox, showError } from '../dom.js';
import { setCurrency, loadCurrency } from '../format.js';
import { busy, toast, confirmAction } from '../dialogs.js';
import { buildForm } from '../forms.js';

function panel(title, intro, ...content) {
  return h(
    'section',
    { class: 'panel' },
    h('h2', null, title),
    intro ? h('p', { class: 'muted' }, intro) : null,
    content,
  );
}

// A form saved by its own button: `save(values)` runs while the button is
// busy; the form shows what the server refused.
function savingForm(f, label, save) {
  const button = h('button', { type: 'submit', class: 'btn btn-primary' }, label);
  f.form.append(h('div', { class: 'form-actions' }, button));
  f.form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(
      button,
      async () => {
        f.setErrors(null);
        try {
          await save(f.read());
        } catch (err) {
          f.setErrors(err);
        }
      },
      'Guardando…',
    );
  });
}

function daysText(list) {
  return (list || []).join(', ');
}

// "3, 1, 0" -> [3, 1, 0]; anything that is not a whole number is reported.
function parseDays(text, field) {
  const parts = text
    .split(/[,\s;]+/)
    .map((p) => p.trim())
    .filter(Boolean);
  const bad = parts.find((p) => !/^-?\d+$/.test(p));
  if (bad)
    throw new ApiError(422, 'Revisá los días', [{ loc: ['body', field], msg: `«${bad}» no es un número de días` }]);
  return parts.map(Number);
}

async function paymentPanel() {
  let s;
  try {
    s = await get('/api/settings/payment');
  } catch (err) {
    if (err instanceof ApiError && err.status === 404)
      return panel(
        'Pagos',
        null,
        h(
          'div',
          { class: 'alert alert-info' },
          'Los ajustes de pago todavía no están disponibles en esta versión del servidor.',
        ),
      );
    throw err;
  }
  const tokenState = h('p', { class: 'muted' });
  const drawToken = (r) => {
    tokenState.textContent = r.mp_access_token_set
      ? `Clave guardada: ${r.mp_access_token_masked}`
      : r.is_real_configured
        ? 'No hay una clave guardada aquí; se usa la que quedó configurada en esta computadora.'
        : 'Todavía no cargaste tu clave de Mercado Pago.';
  };
  drawToken(s);
  const f = buildForm(
    [
      { type: 'section', label: 'Mercado Pago' },
      {
        name: 'mp_access_token',
        label: 'Clave de Mercado Pago (Access Token)',
        type: 'password',
        placeholder: s.mp_access_token_set ? 'Dejalo vacío para mantener el guardado' : 'APP_USR-…',
        full: true,
        autocomplete: 'new-password',
      },
      { name: 'currency', label: 'Moneda', placeholder: 'CLP', hint: 'Código de 3 letras: CLP, ARS, PEN, USD…' },
      {
        name: 'poll_interval_minutes',
        label: 'Revisar pagos cada (minutos)',
        type: 'number',
        min: 1,
        max: 60,
        step: 1,
      },
      { type: 'section', label: 'Datos de transferencia' },
      { name: 'bank_holder', label: 'Titular' },
      { name: 'bank_document', label: 'RUT / documento' },
      { name: 'bank_name', label: 'Banco' },
      { name: 'bank_account_type', label: 'Tipo de cuenta' },
      { name: 'bank_account_number', label: 'Número de cuenta' },
      { name: 'bank_email', label: 'Email o alias' },
      { name: 'bank_extra', label: 'Texto adicional', type: 'textarea', rows: 2 },
    ],
    { ...s, mp_access_token: '' },
  );
  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, 'Guardar');
  const test = h('button', { type: 'button', class: 'btn' }, 'Probar la clave');
  const clearTok = h('button', { type: 'button', class: 'btn btn-ghost-danger' }, 'Quitar la clave');
  const testOut = h('div', { role: 'status', 'aria-live': 'polite' });
  f.form.append(h('div', { class: 'form-actions' }, clearTok, test, save));
  f.form.querySelector('[name=mp_access_token]').closest('.field').append(tokenState);
  const submitWith = async (token) => {
    f.setErrors(null);
    const v = f.read();
    try {
      const r = await put('/api/settings/payment', {
        ...v,
        mp_access_token: token ?? v.mp_access_token,
        poll_interval_minutes: v.poll_interval_minutes ?? 5,
      });
      drawToken(r);
      f.inputs.mp_access_token.value = '';
      f.inputs.mp_access_token.placeholder = r.mp_access_token_set
        ? 'Dejalo vacío para mantener el guardado'
        : 'APP_USR-…';
      setCurrency((v.currency || 'CLP').trim().toUpperCase() || 'CLP');
      await loadCurrency();
      toast(`Ajustes de pago guardados ✓${r.bank_configured ? '' : ' (sin datos de transferencia)'}`);
    } catch (err) {
      f.setErrors(err);
    }
  };
  f.form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, () => submitWith(null), 'Guardando…');
  });
  clearTok.addEventListener('click', async () => {
    const ok = await confirmAction({
      title: 'Quitar la clave',
      message: 'Se borrará la clave de Mercado Pago guardada: no se podrán crear links de pago hasta que cargues otra.',
      confirmText: 'Quitar la clave',
    });
    if (ok) await busy(clearTok, () => submitWith('__clear__'), 'Quitando…');
  });
  test.addEventListener('click', () =>
    busy(
      test,
      async () => {
        try {
          const r = await post('/api/settings/payment/test', { mp_access_token: f.inputs.mp_access_token.value });
          testOut.replaceChildren(h('div', { class: `alert ${r.ok ? 'alert-ok' : 'alert-error'}` }, r.message));
        } catch (err) {
          testOut.replaceChildren(h('div', { class: 'alert alert-error' }, err.detail || String(err)));
        }
      },
      'Probando…',
    ),
  );
  return panel(
    'Pagos',
    'La clave de Mercado Pago se guarda cifrada y nunca se vuelve a mostrar completa.',
    f.form,
    testOut,
  );
}

async function remindersPanel() {
  const cfg = await get('/api/reminders/config');
  const f = buildForm(
    [
      {
        name: 'days_before',
        label: 'Avisar antes del vencimiento (días)',
        hint: 'Ej: 3, 1, 0 — el 0 es el mismo día.',
      },
      { name: 'days_after', label: 'Avisar después del vencimiento (días)', hint: 'Ej: 1 — un día de atraso.' },
    ],
    { days_before: daysText(cfg.days_before), days_after: daysText(cfg.days_after) },
  );
  savingForm(f, 'Guardar días', async (v) => {
    await put('/api/reminders/config', {
      days_before: parseDays(v.days_before, 'days_before'),
      days_after: parseDays(v.days_after, 'days_after'),
    });
    const fresh = await get('/api/reminders/config');
    f.inputs.days_before.value = daysText(fresh.days_before);
    f.inputs.days_after.value = daysText(fresh.days_after);
    toast('Días de aviso guardados ✓');
  });
  return panel(
    'Recordatorios',
    'Cuántos días antes y después del vencimiento se le escribe al cliente. Se aceptan de −30 a 60.',
    f.form,
  );
}

// How long the activity log keeps its entries.
async function retentionPanel() {
  const s = await get('/api/settings/activity');
  const f = buildForm(
    [
      {
        name: 'retention_days',
        label: 'Guardar la actividad durante (días)',
        type: 'number',
        hint: `Entre ${s.min_retention_days} y ${s.max_retention_days}. Lo más viejo se borra solo cada día.`,
      },
    ],
    { retention_days: String(s.retention_days) },
  );
  savingForm(f, 'Guardar', async (v) => {
    const r = await put('/api/settings/activity', { retention_days: Number(v.retention_days) });
    f.inputs.retention_days.value = String(r.retention_days);
    toast('Tiempo de la actividad guardado ✓');
  });
  return panel(
    'Actividad',
    `Cada cambio de dinero, estado o acceso queda anotado en 🕓 Actividad. Por defecto se guarda durante ${s.default_retention_days} días (dos años).`,
    f.form,
  );
}

async function whatsappPanel() {
  let provider = null;
  try {
    provider = (await get('/api/whatsapp/status')).provider;
  } catch {
    provider = null;
  }
  const err = errorBox();
  const run = h('button', { type: 'button', class: 'btn' }, '🔄 Revisar vencimientos ahora');
  run.addEventListener('click', () =>
    busy(
      run,
      async () => {
        showError(err, null);
        try {
          toast(await runDailyCheck(), 'ok', 8000);
        } catch (e) {
          showError(err, e);
        }
      },
      'Revisando…',
    ),
  );
  return panel(
    'WhatsApp y tareas',
    null,
    h(
      'p',
      null,
      provider === 'cloud'
        ? 'Los mensajes salen por la API oficial de WhatsApp (Cloud API de Meta), como plantilla aprobada «kavorin_recordatorio».'
        : provider === 'web'
          ? 'Los mensajes salen por WhatsApp Web, con el teléfono que vinculaste en 💬 WhatsApp.'
          : 'No se pudo saber qué modo de WhatsApp está en uso.',
    ),
    h(
      'p',
      { class: 'muted' },
      'El modo de envío queda fijo mientras el programa está abierto. Si necesitás cambiarlo, pedíselo a quien te instaló Kavorin Pro.',
    ),
    err,
    h('p', { class: 'muted' }, 'La revisión de vencimientos corre sola cada 10 minutos; con este botón la hacés ya.'),
    run,
  );
}

export default async function settings(root) {
  const [pay, rem, wa, act] = await Promise.all([paymentPanel(), remindersPanel(), whatsappPanel(), retentionPanel()]);
  root.append(
    screenHeader('Ajustes', 'Pagos, transferencias, recordatorios y WhatsApp'),
    h('div', { class: 'grid-2', style: 'align-items:start' }, pay, h('div', { class: 'stack' }, rem, wa, act)),
  );
}
