// Subscriptions: filters by status, service and client; create; and every
// action on one subscription from its row's menu.

import { get, qs } from '../api.js';
import { h, screenHeader, button, pagedTable, fmtDate, money, daysLabel, serviceBadge, statusPill, actionMenu, plural, toastError } from '../ui.js';
import { editSubscription, subscriptionActions } from './sub_actions.js';

function select(label, options, value) {
  const s = h('select', { 'aria-label': label }, options.map((o) => h('option', { value: String(o.value) }, o.label)));
  s.value = String(value ?? '');
  return s;
}

export default async function subscriptions(root, ctx) {
  const [services, clients] = await Promise.all([get('/api/services'), get('/api/clients')]);
  const focusId = ctx.query.id ? Number(ctx.query.id) : null;
  const status = select('Estado', [
    { value: 'all', label: 'Todos los estados' },
    { value: 'active', label: 'Activas' },
    { value: 'expelled', label: 'Expulsadas' },
    { value: 'cancelled', label: 'Canceladas' },
  ], ctx.query.status || (focusId ? 'all' : 'active'));
  const service = select('Servicio', [{ value: '', label: 'Todos los servicios' }, ...services.map((s) => ({ value: s.id, label: s.name }))], ctx.query.service_id || '');
  const client = select('Cliente', [{ value: '', label: 'Todos los clientes' }, ...clients.map((c) => ({ value: c.id, label: c.name }))], ctx.query.client_id || '');
  const text = h('input', { type: 'search', placeholder: 'Filtrar por nombre, perfil o cuenta…', 'aria-label': 'Filtrar' });
  const count = h('span', { class: 'muted' });
  let rows = [];

  const table = pagedTable({
    emptyText: 'No hay suscripciones con estos filtros.',
    rowClass: (s) => (s.id === focusId ? 'highlight' : ''),
    columns: [
      { label: 'Cliente', render: (s) => h('a', { href: `#/clientes/${s.client_id}` }, s.client_name) },
      { label: 'Servicio', render: (s) => h('span', { class: 'svc' }, serviceBadge(s.service_icon, s.service_color, 24), s.service_name) },
      { label: 'Cuenta / perfil', render: (s) => [s.account_alias || h('span', { class: 'muted' }, 'sin cuenta'), s.profile_name ? h('div', { class: 'muted' }, `perfil ${s.profile_name}`) : null] },
      { label: 'Inicio', render: (s) => fmtDate(s.start_date) },
      {
        label: 'Vence',
        render: (s) => [fmtDate(s.end_date), s.days_left !== null ? h('div', { class: s.days_left < 0 ? 'late' : s.days_left <= 3 ? 'soon' : 'muted' }, daysLabel(s.days_left)) : null],
      },
      { label: 'Precio', class: 'num', render: (s) => money(s.price) },
      { label: 'Estado', render: (s) => statusPill(s.status) },
      { label: 'Pagos', class: 'num', render: (s) => String(s.payment_count) },
      { label: '', class: 'actions-cell', render: (s) => actionMenu('Acciones ▾', subscriptionActions(s, load)) },
    ],
  });

  function applyText() {
    const q = text.value.trim().toLowerCase();
    const shown = q
      ? rows.filter((s) => [s.client_name, s.service_name, s.account_alias, s.profile_name, s.client_whatsapp].some((v) => v && String(v).toLowerCase().includes(q)))
      : rows;
    count.textContent = plural(shown.length, 'suscripción', 'suscripciones');
    table.update(shown, true);
    if (focusId) table.reveal((s) => s.id === focusId);
  }

  async function load() {
    try {
      rows = await get(`/api/subscriptions${qs({ status: status.value, service_id: service.value, client_id: client.value })}`);
      applyText();
    } catch (err) {
      toastError(err);
    }
  }

  for (const s of [status, service, client]) s.addEventListener('change', load);
  text.addEventListener('input', applyText);
  root.append(
    screenHeader(
      'Suscripciones',
      'Quién tiene qué, hasta cuándo',
      button('+ Nueva suscripción', async () => {
        try {
          if (await editSubscription(null, { client_id: client.value ? Number(client.value) : undefined, service_id: service.value ? Number(service.value) : undefined })) load();
        } catch (err) {
          toastError(err);
        }
      }, 'btn-primary'),
    ),
    h('div', { class: 'toolbar' }, status, service, client, text, count),
    h('section', { class: 'panel' }, table),
  );
  await load();
}
