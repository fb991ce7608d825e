// The actions on one subscription, shared by the subscriptions screen and a
// client's page: create, edit, renew, expel, reinstate, delete, record a
// payment, payment link, payment request and sending the access data.
// Each returns true when something changed, so the caller reloads.

import { get, post, put, del, qs } from '../api.js';
import { h, statusPill } from '../dom.js';
import { money, fmtDate, fmtStamp, todayIso, addMonths, addDays, plural, getCurrency, isoDate } from '../format.js';
import { confirmAction, openDialog, toast, toastError, copyText, busy, deleteWithUndo, loadInto } from '../dialogs.js';
import { formDialog } from '../forms.js';
import { picker } from '../picker.js';
import { listSource, textMatcher } from '../lists.js';
import { phoneText, methodLabel } from '../words.js';
import { amountText } from '../amount.js';
import { subscriptionHistory } from './activity.js';

const METHODS = [
  { value: 'efectivo', label: 'Efectivo' },
  { value: 'transferencia', label: 'Transferencia' },
  { value: 'tarjeta', label: 'Tarjeta' },
  { value: 'otro', label: 'Otro' },
];

export const paymentMethods = METHODS;

// ---------------------------------------------------------------- pickers

export const clientSource = listSource('/api/clients', {
  match: textMatcher(['name', 'email', 'whatsapp', 'phone'], ['whatsapp', 'phone']),
});

export const subscriptionSource = listSource('/api/subscriptions', {
  match: textMatcher(
    ['client_name', 'service_name', 'account_alias', 'profile_name', 'client_whatsapp'],
    ['client_whatsapp'],
  ),
  local: {
    end_from: (s, v) => String(s.end_date) >= v,
    end_to: (s, v) => String(s.end_date) <= v,
    account_id: (s, v) => String(s.account_id) === String(v),
  },
});

export function clientItem(c) {
  return { id: c.id, title: c.name, sub: [phoneText(c.whatsapp), c.email].filter(Boolean).join(' · ') };
}

export function subscriptionItem(s) {
  const sub = [`vence ${fmtDate(s.end_date)}`, money(s.price), phoneText(s.client_whatsapp)].filter(Boolean);
  return { id: s.id, title: `${s.client_name} — ${s.service_name}`, sub: sub.join(' · '), row: s };
}

async function findClients(text) {
  const r = await clientSource({ q: text || undefined }, { limit: 20, offset: 0, sort: 'name' });
  return r.rows.map(clientItem);
}

async function findSubscriptions(text) {
  const page = { limit: 20, offset: 0, sort: 'client_name' };
  const r = await subscriptionSource({ status: 'all', q: text || undefined }, page);
  return r.rows.map(subscriptionItem);
}

export function clientPicker(id, initial, onPick) {
  return picker({ id, label: 'Cliente', search: findClients, initial, onPick });
}

export function subscriptionPicker(id, initial, onPick) {
  return picker({ id, label: 'Suscripción', search: findSubscriptions, initial, onPick });
}

// ------------------------------------------------------- second payments

// Local day of a stored UTC timestamp.
function localDay(stamp) {
  if (!stamp) return '';
  const d = new Date(/[zZ]|[+-]\d\d:\d\d$/.test(stamp) ? stamp : `${stamp}Z`);
  return Number.isNaN(d.getTime()) ? '' : isoDate(d);
}

// The reason to ask before recording `amount` for a subscription that already
// has a payment of the same amount on the same local day, or [] when none.
export async function samePaymentToday(subscriptionId, amount, paidAt) {
  if (!subscriptionId || !amount) return [];
  const day = paidAt ? paidAt.slice(0, 10) : todayIso();
  let rows = [];
  try {
    rows = await get(`/api/payments${qs({ subscription_id: subscriptionId, limit: 20 })}`);
  } catch {
    return [];
  }
  const twin = rows.find((p) => Math.abs(Number(p.amount) - amount) < 0.005 && localDay(p.paid_at) === day);
  if (!twin) return [];
  const when = `${fmtDate(day)} (${fmtStamp(twin.paid_at)})`;
  return [`Ya hay un pago de ${money(amount)} de esta suscripción el ${when}: ¿registrar otro?`];
}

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
  const [services, accounts] = await Promise.all([get('/api/services'), get('/api/accounts')]);
  const serviceOpts = services.map((s) => ({ value: s.id, label: s.name }));
  const first = sub || {};
  const serviceId = first.service_id || preset.service_id || (services[0] && services[0].id);
  const start = first.start_date || todayIso();
  const priceOf = (id) => (services.find((s) => String(s.id) === String(id)) || {}).default_price || 0;
  const values = {
    service_id: serviceId,
    account_id: first.account_id || '',
    profile_name: first.profile_name || '',
    profile_pin: first.profile_pin || '',
    start_date: start,
    end_date: first.end_date || addMonths(start, 1),
    price: first.price ?? priceOf(serviceId),
    notes: first.notes || '',
  };
  // Only a screen opened from a client (or the subscription itself) comes with one chosen.
  const initial = sub
    ? { id: sub.client_id, title: sub.client_name, sub: phoneText(sub.client_whatsapp) }
    : preset.client || null;
  const fields = [
    {
      name: 'client_id',
      label: 'Cliente',
      type: 'picker',
      required: true,
      full: true,
      missing: 'Elegí el cliente.',
      make: (id) => clientPicker(id, initial),
    },
    {
      name: 'service_id',
      label: 'Servicio',
      type: 'select',
      options: serviceOpts,
      required: true,
      onChange: (input, inputs) => {
        fillSelect(inputs.account_id, accountOptions(accounts, input.value, first.account_id), '');
        const svc = services.find((s) => String(s.id) === input.value);
        if (!sub && svc && svc.default_price) {
          inputs.price.value = amountText(svc.default_price);
          inputs.price.dispatchEvent(new Event('input'));
        }
      },
    },
    {
      name: 'account_id',
      label: 'Cuenta',
      type: 'select',
      options: accountOptions(accounts, serviceId, first.account_id),
      hint: 'Solo se muestran las cuentas de este servicio con lugares libres.',
    },
    { name: 'price', label: `Precio (${getCurrency()})`, type: 'money', reference: (v) => priceOf(v.service_id) },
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
    confirm: subscriptionDoubts,
    onSubmit: (v) => (sub ? put(`/api/subscriptions/${sub.id}`, bodyFrom(v)) : post('/api/subscriptions', bodyFrom(v))),
  });
  if (!res) return false;
  if (!sub && res.access_pending) {
    const sendBtn = h('button', { type: 'button', class: 'btn btn-primary' }, '🔑 Enviar datos ahora');
    const dlg = openDialog(
      'Suscripción creada',
      h('p', null, res.hint),
      h(
        'div',
        { class: 'form-actions' },
        h('button', { type: 'button', class: 'btn', onclick: () => dlg.close() }, 'Más tarde'),
        sendBtn,
      ),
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

// What is plausible but odd in a subscription about to be saved.
function subscriptionDoubts(v) {
  const out = [];
  const longAgo = addDays(todayIso(), -60);
  if (v.end_date && v.end_date < longAgo) out.push(`Vence el ${fmtDate(v.end_date)}, hace más de dos meses.`);
  if (v.end_date && v.start_date && v.end_date < v.start_date) {
    out.push('La fecha de vencimiento es anterior al inicio.');
  }
  if (!v.price) out.push('El precio es cero: no se le cobrará nada.');
  return out;
}

export async function renew(sub) {
  const today = todayIso();
  const base = sub.end_date && sub.end_date > today ? sub.end_date : today;
  const res = await formDialog({
    title: `Renovar ${sub.service_name} de ${sub.client_name}`,
    intro: `Vence el ${fmtDate(sub.end_date)}. Al renovar se le envía un mensaje con la nueva fecha.`,
    fields: [
      { name: 'new_end_date', label: 'Nueva fecha de vencimiento', type: 'date', required: true },
      {
        name: 'price',
        label: `Monto cobrado (${getCurrency()})`,
        type: 'money',
        reference: () => sub.price,
        when: (v) => v.record_payment,
      },
      { name: 'record_payment', label: 'Registrar el pago', type: 'checkbox' },
      { name: 'payment_method', label: 'Medio de pago', type: 'select', options: METHODS },
    ],
    values: {
      new_end_date: addMonths(base, 1),
      price: sub.price || 0,
      record_payment: true,
      payment_method: 'efectivo',
    },
    submitText: 'Renovar',
    confirm: (v) => (v.record_payment ? samePaymentToday(sub.id, num(v.price), null) : []),
    onSubmit: async (v) => {
      const r = await post(`/api/subscriptions/${sub.id}/renew`, { ...v, price: num(v.price) });
      return { r, paid: v.record_payment && num(v.price) > 0 ? num(v.price) : 0, method: v.payment_method };
    },
  });
  if (res) {
    const until = fmtDate(res.r && res.r.new_end_date ? res.r.new_end_date : null);
    const paid = res.paid
      ? ` Se registró el pago de ${money(res.paid)} (${methodLabel(res.method)}): no hace falta registrarlo de nuevo.`
      : ' No se registró ningún pago.';
    const upTo = until !== '—' ? ` hasta el ${until}` : '';
    toast(`Renovada${upTo} ✓${paid} El mensaje de renovación quedó en la cola.`, 'ok', 9000);
  }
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
      { name: 'price', label: `Precio (${getCurrency()})`, type: 'money', reference: () => sub.price },
    ],
    values: { start_date: start, end_date: addMonths(start, 1), price: sub.price || 0 },
    submitText: 'Reintegrar',
    onSubmit: (v) => post(`/api/subscriptions/${sub.id}/reinstate`, { ...v, price: num(v.price) }),
  });
  if (res) toast('Reintegrada ✓');
  return Boolean(res);
}

function subRows(sub) {
  return [...document.querySelectorAll(`.screen-suscripciones tr[data-id="${sub.id}"], li[data-sub="${sub.id}"]`)];
}

// Deletes after a few seconds in which it can be undone; `done()` reloads the caller once it is gone.
export async function remove(sub, done) {
  const n = sub.payment_count || 0;
  const withPayments = n ? ` junto con ${plural(n, 'pago registrado', 'pagos registrados')}` : '';
  const ok = await confirmAction({
    title: 'Eliminar suscripción',
    message: `Se eliminará la suscripción de ${sub.client_name} a ${sub.service_name}${withPayments} y sus mensajes.`,
    confirmText: 'Eliminar',
  });
  if (!ok) return false;
  deleteWithUndo({
    message: `Suscripción de ${sub.client_name} eliminada.`,
    hide: () =>
      subRows(sub).forEach((el) => {
        el.hidden = true;
      }),
    restore: () =>
      subRows(sub).forEach((el) => {
        el.hidden = false;
      }),
    run: async () => {
      await del(`/api/subscriptions/${sub.id}`);
      if (done) done();
    },
  });
  return false;
}

export async function recordPayment(sub) {
  const res = await formDialog({
    title: `Registrar pago de ${sub.client_name}`,
    intro: `${sub.service_name}. Registrar un pago no cambia las fechas: para extender usá «Renovar».`,
    fields: paymentFields(() => sub.price),
    values: { amount: sub.price || '', method: 'efectivo' },
    submitText: 'Registrar pago',
    confirm: (v) => samePaymentToday(sub.id, v.amount, v.paid_at),
    onSubmit: (v) => post('/api/payments', paymentBody(sub.id, v)),
  });
  if (res) toast('Pago registrado ✓');
  return Boolean(res);
}

// The fields of a payment; `reference(values)` gives the price the amount is compared with.
export function paymentFields(reference) {
  return [
    { name: 'amount', label: `Monto (${getCurrency()})`, type: 'money', required: true, reference },
    { name: 'method', label: 'Medio de pago', type: 'select', options: METHODS },
    { name: 'paid_at', label: 'Fecha y hora del pago', type: 'datetime', hint: 'Dejalo vacío para usar ahora.' },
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
  const drawLinks = (links) =>
    links.length
      ? h(
          'ul',
          { class: 'list' },
          links.map((l) =>
            h(
              'li',
              null,
              h(
                'div',
                { class: 'grow' },
                h('span', null, `${money(l.amount)} · creado ${fmtStamp(l.created_at)}`),
                h('span', { class: 'sub' }, l.link_url || 'sin URL'),
              ),
              statusPill(l.status),
              l.link_url
                ? h(
                    'button',
                    { type: 'button', class: 'btn btn-small', onclick: () => copyText(l.link_url, 'Link copiado') },
                    'Copiar',
                  )
                : null,
            ),
          ),
        )
      : h('p', { class: 'muted' }, 'Todavía no hay links de pago para esta suscripción.');
  const load = () =>
    loadInto(list, 'los links de pago', () => get(`/api/subscriptions/${sub.id}/payment-links`), drawLinks);
  const create = h('button', { type: 'button', class: 'btn btn-primary' }, '💳 Crear link nuevo');
  create.addEventListener('click', () =>
    busy(
      create,
      async () => {
        errorEl.hidden = true;
        try {
          const r = await post(`/api/subscriptions/${sub.id}/payment-link`);
          if (r.url) await copyText(r.url, 'Link creado y copiado');
          await load();
        } catch (err) {
          errorEl.hidden = false;
          errorEl.textContent = err.detail || String(err);
        }
      },
      'Creando…',
    ),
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
    sub.status === 'expelled'
      ? { label: '↩️ Reintegrar', run: wrap(reinstate) }
      : { label: '🚫 Expulsar', run: wrap(expel) },
    {
      label: '🔑 Enviar datos de acceso',
      run: wrap(async (s) => {
        await sendAccess(s);
        return true;
      }),
    },
    { label: '📩 Pedir pago', run: wrap(paymentRequest) },
    {
      label: '💳 Links de pago',
      run: wrap(async (s) => {
        await paymentLinks(s);
        return false;
      }),
    },
    { label: '🕓 Historial', run: wrap(subscriptionHistory) },
    { label: '🗑️ Eliminar', danger: true, run: wrap((s) => remove(s, done)) },
  ];
}
