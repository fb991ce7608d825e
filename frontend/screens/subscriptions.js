// Subscriptions: one page at a time, filtered by status, service, client,
// text and end dates, sorted by a column; create; every action on one
// subscription from its row's menu; renew or expel the rows ticked; the
// list as a CSV or Excel file.

import { get, post, ApiError } from '../api.js';
import { h, screenHeader, button, serviceBadge, statusPill, actionMenu, debounce } from '../dom.js';
import { fmtDate, money, daysLabel, plural, addMonths, todayIso, fmtInt } from '../format.js';
import { toast, toastError, confirmAction, busy, sendEach, sendEachNotice } from '../dialogs.js';
import { formDialog } from '../forms.js';
import { dataTable } from '../lists.js';
import { editSubscription, subscriptionActions, subscriptionSource, clientPicker, clientItem } from './sub_actions.js';
import { phoneText } from '../words.js';
import { exportButtons } from '../export.js';

function select(label, options, value) {
  const s = h(
    'select',
    { 'aria-label': label },
    options.map((o) => h('option', { value: String(o.value) }, o.label)),
  );
  s.value = String(value ?? '');
  return s;
}

// Renews each ticked subscription by one month from its own end (or today),
// one request each, the submit button counting them.
async function renewMany(subs) {
  const res = await formDialog({
    title: `Renovar ${plural(subs.length, 'suscripción', 'suscripciones')}`,
    intro:
      'Cada una se extiende un mes desde su vencimiento (o desde hoy si ya venció) ' +
      'y recibe su mensaje de renovación.',
    fields: [{ name: 'record_payment', label: 'Registrar el pago de cada una a su precio', type: 'checkbox' }],
    values: { record_payment: true },
    submitText: 'Renovar',
    onSubmit: async (v, f) => {
      const submit = f.form.querySelector('button[type=submit]');
      const today = todayIso();
      const r = await sendEach(
        subs,
        (s) => {
          const base = s.end_date && s.end_date > today ? s.end_date : today;
          const body = {
            new_end_date: addMonths(base, 1),
            price: s.price || 0,
            record_payment: v.record_payment,
            payment_method: 'efectivo',
          };
          return post(`/api/subscriptions/${s.id}/renew`, body);
        },
        (i, n) => {
          submit.textContent = `Renovando ${fmtInt(i)} de ${fmtInt(n)}…`;
        },
      );
      return { ...r, paid: v.record_payment };
    },
  });
  if (res) {
    sendEachNotice(
      res,
      `${plural(res.done, 'renovada', 'renovadas')} ✓${res.paid && res.done ? ' con su pago registrado' : ''}.`,
    );
  }
  return Boolean(res);
}

async function expelMany(subs, btn) {
  const ok = await confirmAction({
    title: 'Expulsar',
    message:
      `Se expulsará a ${plural(subs.length, 'suscripción', 'suscripciones')}: ` +
      'cada una libera su lugar y recibe el aviso por WhatsApp.',
    confirmText: 'Expulsar',
  });
  if (!ok) return false;
  const r = await sendEach(
    subs,
    (s) => post(`/api/subscriptions/${s.id}/expel`),
    (i, n) => {
      btn.textContent = `Expulsando ${fmtInt(i)} de ${fmtInt(n)}…`;
    },
  );
  sendEachNotice(r, `${plural(r.done, 'expulsada', 'expulsadas')}. Los avisos quedaron en la cola.`);
  return true;
}

export default async function subscriptions(root, ctx) {
  const services = await get('/api/services');
  const focusId = ctx.query.id ? Number(ctx.query.id) : null;
  const status = select(
    'Estado',
    [
      { value: 'all', label: 'Todos los estados' },
      { value: 'active', label: 'Activas' },
      { value: 'expelled', label: 'Expulsadas' },
      { value: 'cancelled', label: 'Canceladas' },
    ],
    ctx.query.status || (focusId ? 'all' : 'active'),
  );
  const serviceOpts = services.map((s) => ({ value: s.id, label: s.name }));
  const service = select(
    'Servicio',
    [{ value: '', label: 'Todos los servicios' }, ...serviceOpts],
    ctx.query.service_id || '',
  );
  let clientId = ctx.query.client_id || '';
  let initialClient = null;
  if (clientId) {
    // The list stays filtered by the client the address names: the picker
    // says so even when the client's name cannot be read now, and a client
    // that no longer exists filters nothing.
    try {
      initialClient = clientItem(await get(`/api/clients/${clientId}`));
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) {
        clientId = '';
        toast('Ese cliente ya no existe: se muestran todas las suscripciones.');
      } else {
        initialClient = { id: clientId, title: `Cliente #${clientId}`, sub: 'no pudimos leer sus datos' };
      }
    }
  }
  // The picker reports its initial client at once, before the table exists:
  // the table's first load below already filters by it.
  let table = null;
  const client = clientPicker('subs-client', initialClient, (it) => {
    clientId = it ? it.id : '';
    if (table) table.reload();
  });
  client.input.placeholder = 'Todos los clientes';
  const text = h('input', {
    type: 'search',
    placeholder: 'Filtrar por nombre, teléfono, perfil…',
    'aria-label': 'Filtrar',
  });
  text.value = ctx.query.q || '';
  const range =
    ctx.query.end_from || ctx.query.end_to
      ? { end_from: ctx.query.end_from || undefined, end_to: ctx.query.end_to || undefined }
      : {};
  const rangeNote =
    range.end_from || range.end_to
      ? h(
          'span',
          { class: 'chip' },
          [
            'Vencen',
            range.end_from ? `desde ${fmtDate(range.end_from)}` : '',
            range.end_to ? `hasta ${fmtDate(range.end_to)}` : '',
          ]
            .filter(Boolean)
            .join(' '),
        )
      : null;
  const count = h('span', { class: 'muted' });
  const bulk = h('div', { class: 'bulk', hidden: true });

  const params = () => ({
    status: status.value,
    service_id: service.value || undefined,
    client_id: clientId || undefined,
    q: text.value.trim() || undefined,
    ...range,
  });
  const reload = () => table.reload(true);

  table = dataTable({
    emptyText: 'No hay suscripciones con estos filtros.',
    sort: range.end_from || range.end_to ? 'end_date' : '',
    select: true,
    onSelect: (rows) => drawBulk(rows),
    rowClass: (s) => (s.id === focusId ? 'highlight' : ''),
    fetchPage: async (page) => {
      const r = await subscriptionSource(params(), page);
      count.textContent = plural(r.total, 'suscripción', 'suscripciones');
      return r;
    },
    columns: [
      {
        label: 'Cliente',
        sort: 'client_name',
        render: (s) => [
          h('a', { href: `#/clientes/${s.client_id}` }, s.client_name),
          s.client_whatsapp ? h('div', { class: 'muted nowrap' }, phoneText(s.client_whatsapp)) : null,
        ],
      },
      {
        label: 'Servicio',
        sort: 'service_name',
        render: (s) => h('span', { class: 'svc' }, serviceBadge(s.service_icon, s.service_color, 24), s.service_name),
      },
      {
        label: 'Cuenta / perfil',
        render: (s) => [
          s.account_alias || h('span', { class: 'muted' }, 'sin cuenta'),
          s.profile_name ? h('div', { class: 'muted' }, `perfil ${s.profile_name}`) : null,
        ],
      },
      {
        label: 'Vence',
        sort: 'end_date',
        render: (s) => [
          fmtDate(s.end_date),
          s.days_left !== null && s.days_left !== undefined
            ? h(
                'div',
                { class: s.days_left < 0 ? 'late' : s.days_left <= 3 ? 'soon' : 'muted' },
                daysLabel(s.days_left),
              )
            : null,
        ],
      },
      { label: 'Precio', sort: 'price', class: 'num', render: (s) => money(s.price) },
      { label: 'Estado', sort: 'status', render: (s) => statusPill(s.status) },
      { label: '', class: 'actions-cell', render: (s) => actionMenu('Acciones ▾', subscriptionActions(s, reload)) },
    ],
  });

  function drawBulk(rows) {
    bulk.hidden = !rows.length;
    if (!rows.length) return;
    const run = (fn) => async (e) => {
      const btn = e.currentTarget;
      await busy(btn, async () => {
        try {
          if (await fn(rows, btn)) {
            table.clearSelection();
            reload();
          }
        } catch (err) {
          toastError(err);
          reload();
        }
      });
    };
    bulk.replaceChildren(
      h('strong', null, `${plural(rows.length, 'elegida', 'elegidas')}:`),
      button('🔁 Renovar', run(renewMany), 'btn-small'),
      button('🚫 Expulsar', run(expelMany), 'btn-small btn-ghost-danger'),
      button('Quitar selección', () => table.clearSelection(), 'btn-small'),
    );
  }

  const exports = exportButtons(() => ({
    name: 'suscripciones',
    sheet: 'Suscripciones',
    source: subscriptionSource,
    params: params(),
    sort: table.sort(),
    columns: [
      ['Cliente', (s) => s.client_name],
      ['WhatsApp', (s) => phoneText(s.client_whatsapp)],
      ['Servicio', (s) => s.service_name],
      ['Cuenta', (s) => s.account_alias],
      ['Perfil', (s) => s.profile_name],
      ['Inicio', (s) => s.start_date, 'date'],
      ['Vence', (s) => s.end_date, 'date'],
      ['Precio', (s) => s.price, 'money'],
      ['Estado', (s) => statusPill(s.status).textContent],
    ],
  }));

  for (const s of [status, service]) s.addEventListener('change', () => table.reload());
  text.addEventListener(
    'input',
    debounce(() => table.reload(), 250),
  );
  root.append(
    screenHeader(
      'Suscripciones',
      'Quién tiene qué, hasta cuándo',
      exports,
      button(
        '+ Nueva suscripción',
        async () => {
          try {
            const preset = { client: client.chosen(), service_id: service.value ? Number(service.value) : undefined };
            if (await editSubscription(null, preset)) reload();
          } catch (err) {
            toastError(err);
          }
        },
        'btn-primary',
      ),
    ),
    h(
      'div',
      { class: 'toolbar' },
      status,
      service,
      h('div', { class: 'toolbar-picker' }, client),
      text,
      rangeNote,
      count,
    ),
    bulk,
    h('section', { class: 'panel' }, table),
  );
  await table.reload();
  if (focusId) {
    const row = table.querySelector(`tr[data-id="${focusId}"]`);
    if (row) setTimeout(() => row.scrollIntoView({ block: 'center' }), 50);
  }
}
