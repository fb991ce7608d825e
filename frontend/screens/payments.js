// Payments: every payment one page at a time, filtered by date range,
// method and text, sorted by date or amount; recording a manual payment for
// a subscription chosen by search; deleting a wrong one (with undo); the
// list as a CSV file.

import { post, del } from '../api.js';
import { h, screenHeader, button, serviceBadge, debounce } from '../dom.js';
import { money, fmtStamp, plural, isoDate } from '../format.js';
import { confirmAction, toast, toastError, deleteWithUndo } from '../dialogs.js';
import { formDialog, buildForm, watchDateRange } from '../forms.js';
import { dataTable, listSource, textMatcher } from '../lists.js';
import { methodLabel } from '../words.js';
import { paymentFields, paymentBody, subscriptionPicker, samePaymentToday } from './sub_actions.js';
import { exportButtons } from '../export.js';

const METHOD_FILTERS = [
  { value: '', label: 'Todos los medios' },
  { value: 'efectivo', label: 'Efectivo' },
  { value: 'transferencia', label: 'Transferencia' },
  { value: 'tarjeta', label: 'Tarjeta' },
  { value: 'online:mercadopago', label: 'Mercado Pago (en línea)' },
  { value: 'otro', label: 'Otro' },
];

function localDay(stamp) {
  const d = new Date(/[zZ]|[+-]\d\d:\d\d$/.test(stamp || '') ? stamp : `${stamp}Z`);
  return Number.isNaN(d.getTime()) ? '' : isoDate(d);
}

export const paymentSource = listSource('/api/payments', {
  match: textMatcher(['client_name', 'service_name', 'method', 'notes']),
  oldParams: { limit: 1000 },
  local: {
    from: (p, v) => localDay(p.paid_at) >= v,
    to: (p, v) => localDay(p.paid_at) <= v,
    method: (p, v) => String(p.method).toLowerCase() === v,
  },
});

// Opened from a subscription, that one is chosen; from the list, none is.
export async function newPayment(preset = null) {
  let chosen = preset;
  const fields = [
    {
      name: 'subscription_id',
      label: 'Suscripción',
      type: 'picker',
      required: true,
      full: true,
      missing: 'Elegí a quién corresponde el pago.',
      make: (id) =>
        subscriptionPicker(id, preset, (it) => {
          chosen = it;
          const amount = document.querySelector('dialog[open] [name=amount]');
          if (it && amount && !amount.value.trim() && it.row.price) {
            amount.value = String(it.row.price).replace('.', ',');
            amount.dispatchEvent(new Event('input'));
          }
        }),
    },
    ...paymentFields(() => (chosen && chosen.row ? chosen.row.price : 0)),
  ];
  const res = await formDialog({
    title: 'Registrar pago',
    intro: 'Registra dinero recibido. No cambia las fechas de la suscripción: para extenderla usá «Renovar».',
    fields,
    values: { amount: '', method: 'efectivo' },
    submitText: 'Registrar pago',
    confirm: (v) => samePaymentToday(v.subscription_id, v.amount, v.paid_at),
    onSubmit: (v) => post('/api/payments', paymentBody(v.subscription_id, v)),
  });
  if (res) toast('Pago registrado ✓');
  return Boolean(res);
}

export default async function payments(root, ctx) {
  const focusId = ctx.query.id ? Number(ctx.query.id) : null;
  const filter = h('input', {
    type: 'search',
    placeholder: 'Filtrar por cliente, servicio o notas…',
    'aria-label': 'Filtrar pagos',
  });
  filter.value = ctx.query.q || '';
  const range = buildForm([
    { name: 'from', label: 'Desde', type: 'date' },
    { name: 'to', label: 'Hasta', type: 'date' },
  ]);
  range.form.classList.add('range');
  const method = h(
    'select',
    { 'aria-label': 'Medio de pago' },
    METHOD_FILTERS.map((m) => h('option', { value: m.value }, m.label)),
  );
  const total = h('span', { class: 'muted' });
  const hidden = new Set();
  let rangeValues = {};

  const params = () => ({ q: filter.value.trim() || undefined, method: method.value || undefined, ...rangeValues });
  const table = dataTable({
    emptyText: 'No hay pagos con estos filtros.',
    sort: '-paid_at',
    rowClass: (p) => (p.id === focusId ? 'highlight' : hidden.has(p.id) ? 'gone' : ''),
    fetchPage: async (page) => {
      const r = await paymentSource(params(), page);
      const dated = rangeValues.from || rangeValues.to;
      const covers = [dated ? 'en estas fechas' : 'en total', method.value ? methodLabel(method.value) : '']
        .filter(Boolean)
        .join(' · ');
      total.textContent = `${plural(r.total, 'pago', 'pagos')} ${covers}`;
      return r;
    },
    columns: [
      { label: 'Fecha', sort: 'paid_at', render: (p) => fmtStamp(p.paid_at) },
      {
        label: 'Cliente',
        render: (p) => {
          const href = `#/suscripciones?id=${p.subscription_id}&q=${encodeURIComponent(p.client_name || '')}`;
          return h('a', { href }, p.client_name || '—');
        },
      },
      {
        label: 'Servicio',
        render: (p) => h('span', { class: 'svc' }, serviceBadge(p.service_icon, p.service_color, 22), p.service_name),
      },
      { label: 'Medio', render: (p) => methodLabel(p.method) },
      { label: 'Notas', class: 'wrap-text', render: (p) => p.notes || '' },
      { label: 'Monto', sort: 'amount', class: 'num', render: (p) => h('strong', null, money(p.amount)) },
      {
        label: '',
        class: 'actions-cell',
        render: (p) =>
          button(
            'Eliminar',
            async (e) => {
              const row = e.currentTarget.closest('tr');
              const ok = await confirmAction({
                title: 'Eliminar pago',
                message:
                  `Se eliminará el pago de ${money(p.amount)} de ${p.client_name} del ${fmtStamp(p.paid_at)}. ` +
                  'La suscripción no cambia.',
                confirmText: 'Eliminar pago',
              });
              if (!ok) return;
              deleteWithUndo({
                message: `Pago de ${money(p.amount)} eliminado.`,
                hide: () => {
                  row.hidden = true;
                },
                restore: () => {
                  row.hidden = false;
                },
                run: async () => {
                  await del(`/api/payments/${p.id}`);
                  table.reload(true);
                },
              });
            },
            'btn-small btn-ghost-danger',
          ),
      },
    ],
  });

  watchDateRange(range, {
    note: total,
    set: (values) => {
      rangeValues = values;
    },
    reload: () => table.reload(),
  });
  method.addEventListener('change', () => table.reload());
  filter.addEventListener(
    'input',
    debounce(() => table.reload(), 250),
  );

  const exports = exportButtons(() => ({
    name: 'pagos',
    sheet: 'Pagos',
    source: paymentSource,
    params: params(),
    sort: table.sort(),
    columns: [
      ['Fecha', (p) => p.paid_at, 'stamp'],
      ['Cliente', (p) => p.client_name],
      ['Servicio', (p) => p.service_name],
      ['Medio', (p) => methodLabel(p.method)],
      ['Notas', (p) => p.notes],
      ['Monto', (p) => p.amount, 'money'],
    ],
  }));

  root.append(
    screenHeader(
      'Pagos',
      'El dinero recibido',
      exports,
      button(
        '+ Registrar pago',
        async () => {
          try {
            if (await newPayment()) table.reload(true);
          } catch (err) {
            toastError(err);
          }
        },
        'btn-primary',
      ),
    ),
    h('div', { class: 'toolbar' }, filter, method, range.form, total),
    h('section', { class: 'panel' }, table),
  );
  await table.reload();
  if (focusId) {
    const row = table.querySelector(`tr[data-id="${focusId}"]`);
    if (row) setTimeout(() => row.scrollIntoView({ block: 'center' }), 50);
  }
}
