// Payments: the latest payments, recording a manual payment for any
// subscription, and deleting a wrong one.

import { get, post, del, qs } from '../api.js';
import { h, screenHeader, button, pagedTable, formDialog, confirmAction, toast, toastError, money, fmtStamp, fmtDate, serviceBadge, plural } from '../ui.js';
import { paymentFields, paymentBody } from './sub_actions.js';

const LIMIT = 1000;

async function newPayment() {
  const subs = await get('/api/subscriptions?status=all');
  if (!subs.length) {
    toast('Todavía no hay suscripciones a las que asignar un pago.', 'error');
    return false;
  }
  subs.sort((a, b) => a.client_name.localeCompare(b.client_name, 'es'));
  const fields = [
    {
      name: 'subscription_id',
      label: 'Suscripción',
      type: 'select',
      required: true,
      full: true,
      options: subs.map((s) => ({ value: s.id, label: `${s.client_name} — ${s.service_name} (vence ${fmtDate(s.end_date)})` })),
      onChange: (input, inputs) => {
        const s = subs.find((x) => String(x.id) === input.value);
        if (s && s.price) inputs.amount.value = s.price;
      },
    },
    ...paymentFields(),
  ];
  const res = await formDialog({
    title: 'Registrar pago',
    intro: 'Registra dinero recibido. No cambia las fechas de la suscripción: para extenderla usá «Renovar».',
    fields,
    values: { subscription_id: subs[0].id, amount: subs[0].price || '', method: 'efectivo' },
    submitText: 'Registrar pago',
    onSubmit: (v) => post('/api/payments', paymentBody(v.subscription_id, v)),
  });
  if (res) toast('Pago registrado ✓');
  return Boolean(res);
}

export default async function payments(root, ctx) {
  const focusId = ctx.query.id ? Number(ctx.query.id) : null;
  const filter = h('input', { type: 'search', placeholder: 'Filtrar por cliente, servicio o medio…', 'aria-label': 'Filtrar pagos' });
  const total = h('span', { class: 'muted' });
  let rows = [];
  const table = pagedTable({
    emptyText: 'No hay pagos registrados.',
    rowClass: (p) => (p.id === focusId ? 'highlight' : ''),
    columns: [
      { label: 'Fecha', render: (p) => fmtStamp(p.paid_at) },
      { label: 'Cliente', render: (p) => h('a', { href: `#/suscripciones?id=${p.subscription_id}` }, p.client_name || '—') },
      { label: 'Servicio', render: (p) => h('span', { class: 'svc' }, serviceBadge(p.service_icon, p.service_color, 22), p.service_name) },
      { label: 'Medio', render: (p) => p.method },
      { label: 'Notas', class: 'wrap-text', render: (p) => p.notes || '' },
      { label: 'Monto', class: 'num', render: (p) => h('strong', null, money(p.amount)) },
      {
        label: '',
        class: 'actions-cell',
        render: (p) =>
          button('Eliminar', async () => {
            const ok = await confirmAction({
              title: 'Eliminar pago',
              message: `Se eliminará el pago de ${money(p.amount)} de ${p.client_name} del ${fmtStamp(p.paid_at)}. La suscripción no cambia.`,
              confirmText: 'Eliminar pago',
            });
            if (!ok) return;
            try {
              await del(`/api/payments/${p.id}`);
              toast('Pago eliminado');
              load();
            } catch (err) {
              toastError(err);
            }
          }, 'btn-small btn-ghost-danger'),
      },
    ],
  });

  function draw() {
    const q = filter.value.trim().toLowerCase();
    const shown = q ? rows.filter((p) => [p.client_name, p.service_name, p.method, p.notes].some((v) => v && v.toLowerCase().includes(q))) : rows;
    const sum = shown.reduce((acc, p) => acc + Number(p.amount || 0), 0);
    total.textContent = `${plural(shown.length, 'pago', 'pagos')} · ${money(sum)}${rows.length >= LIMIT ? ` (se muestran los ${LIMIT} más recientes)` : ''}`;
    table.update(shown, true);
    if (focusId) table.reveal((p) => p.id === focusId);
  }

  async function load() {
    rows = await get(`/api/payments${qs({ limit: LIMIT })}`);
    draw();
  }
  filter.addEventListener('input', draw);
  root.append(
    screenHeader('Pagos', 'El dinero recibido', button('+ Registrar pago', async () => {
      try {
        if (await newPayment()) load();
      } catch (err) {
        toastError(err);
      }
    }, 'btn-primary')),
    h('div', { class: 'toolbar' }, filter, total),
    h('section', { class: 'panel' }, table),
  );
  await load();
}
