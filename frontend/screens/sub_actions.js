// The actions on one subscription, shared by the subscriptions screen and a
// client's page: create, edit, renew, expel, reinstate, delete, record a
// payment, payment link, payment request and sending the access data.
// Each returns true when something changed, so the caller reloads.

import { get, post, put, del, qs } from '../api.js';
import { h, money, fmtDate, fmtStamp, todayIso, addMonths, formDialog, confirmAction, openDialog, toast, toastError, copyText, statusPill, busy, plural, getCurrency } from '../ui.js';

const METHODS = [
  { value: 'efectivo', label: 'Efectivo' },
  { value: 'transferencia', label: 'Transferencia' },
  { value: 'tarjeta', label: 'Tarjeta' },
  { value: 'otro', label: 'Otro' },
];

export const paymentMethods = METHODS;

function num(v) {
  return v === null || v === undefined || Number.isNaN(v) ? 0 : v;
}

// Accounts of a service that can take one more subscription (or hold `keepId`).
function accountOptions(accounts, serviceId, keepId) {
  const opts = [{ value: '', label: 'Sin cuenta' }];
  for (const a of accounts) {
    if (Number(a.service_id) !== Number(serviceId)) continue;
    const free = a.max_slots - a.used_slots;
    const mine = keepId && Number(a.id) === Number(keepId);
    if (free <= 0 && !mine) continue;
    opts.push({ value: a.id, label: `${a.alias} (${a.used_slots}/${a.max_slots} ocupados)` });
  }
  return opts;
}

function fillSelect(select, options, keep) {
  const prev = keep ?? select.value;
  select.replaceChildren(...options.map((o) => h('option', { value: String(o.value) }, o.label)));
  if (options.some((o) => String(o.value) === String(prev))) select.value = String(prev);
}

function bodyFrom(v) {
  return {
    client_id: Number(v.client_id),
    service_id: Number(v.service_id),
    account_id: v.account_id ? Number(v.account_id) : null,
    profile_name: v.profile_name,
    profile_pin: v.profile_pin,
    start_date: v.start_date,
    end_date: v.end_date,
    price: num(v.price),
    notes: v.notes,
  };
}

// Create (sub null) or edit a subscription. `preset` may fix the client.
export async function editSubscription(sub, preset = {}) {
  // A client's page lists subscriptions without their notes: read the whole
  // row so that saving does not wipe them.
  if (sub && !('notes' in sub)) {
    const rows = await get(`/api/subscriptions${qs({ status: 'all', client_id: sub.client_id })}`);
    sub = rows.find((r) => r.id === sub.id) || sub;
  }
  const [clients, services, accounts] = await Promise.all([get('/api/clients'), get('/api/services'), get('/api/accounts')]);
  const clientOpts = clients.map((c) => ({ value: c.id, label: c.whatsapp ? `${c.name} · ${c.whatsapp}` : c.name }));
  if (sub && !clients.some((c) => c.id === sub.client_id)) clientOpts.unshift({ value: sub.client_id, label: `${sub.client_name} (eliminado)` });
  const serviceOpts = services.map((s) => ({ value: s.id, label: s.name }));
  const first = sub || {};
  const serviceId = first.service_id || preset.service_id || (services[0] && services[0].id);
  const start = first.start_date || todayIso();
  const values = {
    client_id: first.client_id || preset.client_id || (clients[0] && clients[0].id) || '',
    service_id: serviceId,
    account_id: first.account_id || '',
    profile_name: first.profile_name || '',
    profile_pin: first.profile_pin || '',
    start_date: start,
    end_date: first.end_date || addMonths(start, 1),
    price: first.price ?? (services.find((s) => s.id === serviceId) || {}).default_price ?? 0,
    notes: first.notes || '',
  };
  if (!clients.length && !sub) {
    toast('Primero creá un cliente en 👥 Clientes.', 'error');
    return false;
  }
  const fields = [
    { name: 'client_id', label: 'Cliente', type: 'select', options: clientOpts, required: true },
    {
      name: 'service_id',
      label: 'Servicio',
      type: 'select',
      options: serviceOpts,
      required: true,
      onChange: (input, inputs) => {
        fillSelect(inputs.account_id, accountOptions(accounts, input.value, first.account_id), '');
        const svc = services.find((s) => String(s.id) === input.value);
        if (!sub && svc && svc.default_price) inputs.price.value = svc.default_price;
      },
    },
    {
      name: 'account_id',
      label: 'Cuenta',
      type: 'select',
      options: accountOptions(accounts, serviceId, first.account_id),
      hint: 'Solo se muestran las cuentas de este servicio con lugares libres.',
    },
    { name: 'price', label: `Precio (${getCurrency()})`, type: 'number', min: 0, step: 'any' },
    { name: 'profile_name', label: 'Perfil', placeholder: 'Ej: Perfil 3' },
    { name: 'profile_pin', label: 'PIN del perfil' },
    { name: 'start_date', label: 'Inicio', type: 'date', required: true },
    { name: 'end_date', label: 'Vence', type: 'date', required: true },
    { name: 'notes', label: 'Notas', type: 'textarea', rows: 2 },
  ];
  const res = await formDialog({
    title: sub ? 'Editar suscripción' : 'Nueva suscripción',
    fields,
    values,
    submitText: sub ? 'Guardar cambios' : 'Crear suscripción',
    onSubmit: (v) => (sub ? put(`/api/subscriptions/${sub.id}`, bodyFrom(v)) : post('/api/subscriptions', bodyFrom(v))),
  });
  if (!res) return false;
  if (!sub && res.access_pending) {
    const sendBtn = h('button', { type: 'button', class: 'btn btn-primary' }, '🔑 Enviar datos ahora');
    const dlg = openDialog(
      'Suscripción creada',
      h('p', null, res.hint),
      h('div', { class: 'form-actions' }, h('button', { type: 'button', class: 'btn', onclick: () => dlg.close() }, 'Más tarde'), sendBtn),
    );
    sendBtn.addEventListener('click', async () => {
      await sendAccess({ id: res.id }, sendBtn);
      dlg.close();
    });
  } else {
    toast(sub ? 'Suscripción actualizada' : 'Suscripción creada');
  }
  return true;
}

export async function renew(sub) {
  const today = todayIso();
  const base = sub.end_date && sub.end_date > today ? sub.end_date : today;
  const res = await formDialog({
    title: `Renovar ${sub.service_name} de ${sub.client_name}`,
    intro: `Vence el ${fmtDate(sub.end_date)}. Al renovar se le envía un mensaje con la nueva fecha.`,
    fields: [
      { name: 'new_end_date', label: 'Nueva fecha de vencimiento', type: 'date', required: true },
      { name: 'price', label: `Monto cobrado (${getCurrency()})`, type: 'number', min: 0, step: 'any' },
      { name: 'record_payment', label: 'Registrar el pago', type: 'checkbox' },
      { name: 'payment_method', label: 'Medio de pago', type: 'select', options: METHODS },
    ],
    values: { new_end_date: addMonths(base, 1), price: sub.price || 0, record_payment: true, payment_method: 'efectivo' },
    submitText: 'Renovar',
    onSubmit: (v) => post(`/api/subscriptions/${sub.id}/renew`, { ...v, price: num(v.price) }),
  });
  if (res) toast('Renovada ✓ El mensaje de renovación quedó en la cola.');
  return Boolean(res);
}

export async function expel(sub) {
  const ok = await confirmAction({
    title: 'Expulsar',
    message: `Se expulsará a ${sub.client_name} de ${sub.service_name}: libera su lugar en la cuenta y se le envía un aviso por WhatsApp.`,
    confirmText: 'Expulsar',
  });
  if (!ok) return false;
  try {
    const r = await post(`/api/subscriptions/${sub.id}/expel`);
    toast(r.already ? 'Ya estaba expulsada.' : 'Expulsada. El aviso quedó en la cola.');
    return true;
  } catch (err) {
    toastError(err);
    return false;
  }
}

export async function reinstate(sub) {
  const start = todayIso();
  const res = await formDialog({
    title: `Reintegrar a ${sub.client_name}`,
    intro: 'Vuelve a quedar activa con estas fechas y se le avisa por WhatsApp.',
    fields: [
      { name: 'start_date', label: 'Inicio', type: 'date', required: true },
      { name: 'end_date', label: 'Vence', type: 'date', required: true },
      { name: 'price', label: `Precio (${getCurrency()})`, type: 'number', min: 0, step: 'any' },
    ],
    values: { start_date: start, end_date: addMonths(start, 1), price: sub.price || 0 },
    submitText: 'Reintegrar',
    onSubmit: (v) => post(`/api/subscriptions/${sub.id}/reinstate`, { ...v, price: num(v.price) }),
  });
  if (res) toast('Reintegrada ✓');
  return Boolean(res);
}

export async function remove(sub) {
  const n = sub.payment_count || 0;
  const ok = await confirmAction({
    title: 'Eliminar suscripción',
    message: `Se eliminará la suscripción de ${sub.client_name} a ${sub.service_name}${n ? ` junto con ${plural(n, 'pago registrado', 'pagos registrados')}` : ''} y sus mensajes. No se puede deshacer.`,
    confirmText: 'Eliminar',
  });
  if (!ok) return false;
  try {
    await del(`/api/subscriptions/${sub.id}`);
    toast('Suscripción eliminada');
    return true;
  } catch (err) {
    toastError(err);
    return false;
  }
}

export async function recordPayment(sub) {
  const res = await formDialog({
    title: `Registrar pago de ${sub.client_name}`,
    intro: `${sub.service_name}. Registrar un pago no cambia las fechas: para extender usá «Renovar».`,
    fields: paymentFields(),
    values: { amount: sub.price || '', method: 'efectivo' },
    submitText: 'Registrar pago',
    onSubmit: (v) => post('/api/payments', paymentBody(sub.id, v)),
  });
  if (res) toast('Pago registrado ✓');
  return Boolean(res);
}

export function paymentFields() {
  return [
    { name: 'amount', label: `Monto (${getCurrency()})`, type: 'number', min: 0, step: 'any', required: true },
    { name: 'method', label: 'Medio de pago', type: 'select', options: METHODS },
    { name: 'paid_at', label: 'Fecha y hora del pago', type: 'datetime-local', hint: 'Dejalo vacío para usar ahora.' },
    { name: 'notes', label: 'Notas', type: 'textarea', rows: 2 },
  ];
}

export function paymentBody(subscriptionId, v) {
  return {
    subscription_id: Number(subscriptionId),
    amount: v.amount === null ? 0 : v.amount,
    method: v.method,
    notes: v.notes,
    // The server keeps timestamps in UTC: the local time typed here is
    // converted, so the payment lands on the day the user meant.
    paid_at: v.paid_at ? new Date(v.paid_at).toISOString().slice(0, 19) : null,
  };
}

function deliveryNotice(r) {
  toast(r.detail || (r.sent ? 'Enviado ✓' : 'Quedó en la cola'), r.sent ? 'ok' : 'error', 8000);
}

export async function sendAccess(sub, btn) {
  const run = async () => {
    try {
      deliveryNotice(await post(`/api/subscriptions/${sub.id}/send-access`));
    } catch (err) {
      toastError(err);
    }
  };
  if (btn) await busy(btn, run, 'Enviando…');
  else await run();
}

export async function paymentRequest(sub) {
  const res = await formDialog({
    title: `Pedir pago a ${sub.client_name}`,
    intro: `Se le manda por WhatsApp el pedido de ${money(sub.price)} por ${sub.service_name}.`,
    fields: [
      {
        name: 'method',
        label: 'Cómo te paga',
        type: 'select',
        options: [
          { value: 'mercadopago', label: 'Link de Mercado Pago' },
          { value: 'transfer', label: 'Transferencia (tus datos bancarios)' },
        ],
      },
    ],
    values: { method: 'mercadopago' },
    submitText: 'Enviar pedido',
    onSubmit: (v) => post(`/api/subscriptions/${sub.id}/send-payment-request`, v),
  });
  if (res && res !== true) deliveryNotice(res);
  return Boolean(res);
}

// The subscription's payment links, with a button to create a new one.
export async function paymentLinks(sub) {
  const list = h('div');
  const errorEl = h('div', { class: 'alert alert-error', role: 'alert', hidden: true });
  const load = async () => {
    const links = await get(`/api/subscriptions/${sub.id}/payment-links`).catch(() => []);
    list.replaceChildren(
      links.length
        ? h(
            'ul',
            { class: 'list' },
            links.map((l) =>
              h(
                'li',
                null,
                h('div', { class: 'grow' }, h('span', null, `${money(l.amount)} · creado ${fmtStamp(l.created_at)}`), h('span', { class: 'sub' }, l.link_url || 'sin URL')),
                statusPill(l.status),
                l.link_url ? h('button', { type: 'button', class: 'btn btn-small', onclick: () => copyText(l.link_url, 'Link copiado') }, 'Copiar') : null,
              ),
            ),
          )
        : h('p', { class: 'muted' }, 'Todavía no hay links de pago para esta suscripción.'),
    );
  };
  const create = h('button', { type: 'button', class: 'btn btn-primary' }, '💳 Crear link nuevo');
  create.addEventListener('click', () =>
    busy(create, async () => {
      errorEl.hidden = true;
      try {
        const r = await post(`/api/subscriptions/${sub.id}/payment-link`);
        if (r.url) await copyText(r.url, 'Link creado y copiado');
        await load();
      } catch (err) {
        errorEl.hidden = false;
        errorEl.textContent = err.detail || String(err);
      }
    }, 'Creando…'),
  );
  await load();
  openDialog(`Links de pago · ${sub.client_name}`, errorEl, list, h('div', { class: 'form-actions' }, create));
}

// The menu entries for one subscription; `done()` reloads the caller.
export function subscriptionActions(sub, done) {
  const wrap = (fn) => async () => {
    try {
      if (await fn(sub)) done();
    } catch (err) {
      toastError(err);
    }
  };
  return [
    { label: '✏️ Editar', run: wrap((s) => editSubscription(s)) },
    { label: '🔁 Renovar', run: wrap(renew) },
    { label: '💵 Registrar pago', run: wrap(recordPayment) },
    sub.status === 'expelled' ? { label: '↩️ Reintegrar', run: wrap(reinstate) } : { label: '🚫 Expulsar', run: wrap(expel) },
    { label: '🔑 Enviar datos de acceso', run: wrap(async (s) => { await sendAccess(s); return true; }) },
    { label: '📩 Pedir pago', run: wrap(paymentRequest) },
    { label: '💳 Links de pago', run: wrap(async (s) => { await paymentLinks(s); return false; }) },
    { label: '🗑️ Eliminar', danger: true, run: wrap(remove) },
  ];
}
