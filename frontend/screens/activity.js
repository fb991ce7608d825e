// Activity: every change of money, status or access, newest first, one page
// at a time, filtered by kind and date range (and by client when opened from
// one); the "Historial" of a client's page and of a subscription, and the
// retention setting shown in Ajustes. Entries are written by the server with
// the change; here they are only worded.

import { h, screenHeader, statusPill } from '../dom.js';
import { money, fmtDate, fmtStamp, fmtLocalStamp, plural } from '../format.js';
import { openDialog } from '../dialogs.js';
import { buildForm, watchDateRange } from '../forms.js';
import { dataTable, listSource } from '../lists.js';
import { methodLabel } from '../words.js';

const KINDS = {
  payment_recorded: '💵 Pago registrado',
  payment_deleted: '🗑️ Pago eliminado',
  payment_confirmed: '💳 Pago en línea confirmado',
  subscription_created: '🆕 Suscripción nueva',
  subscription_changed: '✏️ Suscripción editada',
  subscription_renewed: '🔁 Renovación',
  subscription_expelled: '🚫 Expulsión',
  subscription_reinstated: '↩️ Reintegro',
  subscription_cancelled: '⛔ Suscripción cancelada',
  subscription_deleted: '🗑️ Suscripción eliminada',
  client_deleted: '👤 Cliente eliminado',
  credentials_changed: '🔑 Acceso de la cuenta cambiado',
  account_deleted: '🗑️ Cuenta eliminada',
  setting_changed: '⚙️ Ajuste cambiado',
  backup_restored: '💾 Respaldo restaurado',
  messages_sent: '📨 Envío de mensajes en lote',
  messages_marked_sent: '📨 Mensajes marcados como enviados',
};

const ORIGINS = {
  operator: 'Vos',
  daily_check: 'Revisión diaria',
  webhook: 'Mercado Pago (aviso)',
  poller: 'Mercado Pago (consulta)',
};

const SETTINGS = {
  'payment.currency': 'Moneda',
  'payment.poll_interval_minutes': 'Frecuencia de consulta de pagos',
  'payment.mp_access_token': 'Clave de Mercado Pago',
  'payment.bank_holder': 'Titular de la cuenta bancaria',
  'payment.bank_document': 'RUT del titular',
  'payment.bank_name': 'Banco',
  'payment.bank_account_type': 'Tipo de cuenta',
  'payment.bank_account_number': 'Número de cuenta',
  'payment.bank_email': 'Email para transferencias',
  'payment.bank_extra': 'Indicaciones de transferencia',
  'activity.retention_days': 'Tiempo que se guarda la actividad',
  reminders: 'Días de aviso',
};

export const kindLabel = (kind) => KINDS[kind] || kind;

// A stored UTC timestamp ("YYYY-MM-DD HH:MM:SS.ffffff") in the local DD/MM/YYYY HH:MM.
const stamp = (stored) => (stored ? fmtStamp(String(stored).replace(' ', 'T')) : '—');
const days = (list) => (list && list.length ? list.join(', ') : 'ninguno');

function change(before, after, format = (v) => v) {
  if (before === after || before === undefined || after === undefined) return null;
  return h('span', null, format(before), ' → ', format(after));
}

// The status, end date, price and account that changed between two states.
function subscriptionChanges(b = {}, a = {}) {
  const parts = [];
  if (b.status !== a.status && a.status) parts.push(h('span', null, statusPill(b.status), ' → ', statusPill(a.status)));
  const end = change(b.end_date, a.end_date, (d) => fmtDate(d));
  if (end) parts.push(h('span', null, 'vence ', end));
  const start = change(b.start_date, a.start_date, (d) => fmtDate(d));
  if (start) parts.push(h('span', null, 'desde ', start));
  const price = change(b.price, a.price, money);
  if (price) parts.push(h('span', null, 'precio ', price));
  if (b.account !== a.account && a.account !== undefined)
    parts.push(h('span', null, `cuenta ${b.account || '—'} → ${a.account || '—'}`));
  return parts;
}

function paymentText(p) {
  return p ? `${money(p.amount)} · ${methodLabel(p.method)}` : null;
}

// What an entry changed, in a few words.
export function describe(e) {
  const b = e.before || {};
  const a = e.after || {};
  const parts = [];
  switch (e.kind) {
    case 'payment_recorded':
      parts.push(paymentText(a));
      break;
    case 'payment_deleted':
      parts.push(`${paymentText(b)} · del ${stamp(b.paid_at)}`);
      break;
    case 'subscription_created':
      parts.push(
        h(
          'span',
          null,
          statusPill(a.status),
          ` · ${fmtDate(a.start_date)} → ${fmtDate(a.end_date)} · ${money(a.price)}`,
        ),
      );
      if (a.account) parts.push(`cuenta ${a.account}`);
      break;
    case 'subscription_deleted':
      parts.push(
        h('span', null, 'Estaba ', statusPill(b.status), ` · vencía ${fmtDate(b.end_date)} · ${money(b.price)}`),
      );
      break;
    case 'client_deleted':
      parts.push(
        b.active_subscriptions
          ? `${plural(b.active_subscriptions, 'suscripción activa cancelada', 'suscripciones activas canceladas')}`
          : 'Sin suscripciones activas',
      );
      break;
    case 'account_deleted':
      parts.push(
        b.subscriptions
          ? `${plural(b.subscriptions, 'suscripción quedó', 'suscripciones quedaron')} sin cuenta`
          : 'Sin suscripciones',
      );
      if (b.invite_links)
        parts.push(`${plural(b.invite_links, 'enlace de invitación borrado', 'enlaces de invitación borrados')}`);
      break;
    case 'credentials_changed':
      if (a.email !== undefined) parts.push(`email ${b.email || '—'} → ${a.email || '—'}`);
      if (a.password_changed) parts.push('contraseña cambiada');
      if (a.token_changed) parts.push('token cambiado');
      if (a.access_url_changed) parts.push('enlace de acceso cambiado');
      if (a.messages_queued !== undefined) parts.push(`${plural(a.messages_queued, 'aviso', 'avisos')} a los clientes`);
      break;
    case 'setting_changed':
      if (e.subject === 'reminders') {
        parts.push(`antes: ${days(b.days_before)} / ${days(b.days_after)}`);
        parts.push(`ahora: ${days(a.days_before)} / ${days(a.days_after)}`);
      } else {
        parts.push(`${SETTINGS[e.subject] || e.subject}: cambiado`);
      }
      break;
    case 'backup_restored':
      parts.push(a.exported_at ? `copia del ${fmtStamp(a.exported_at)}` : e.subject);
      break;
    case 'messages_sent':
      parts.push(
        `${plural(a.sent || 0, 'enviado', 'enviados')} · ${plural(a.errors || 0, 'error', 'errores')} · ${a.skipped || 0} sin número`,
      );
      break;
    case 'messages_marked_sent':
      parts.push(`${plural(a.marked_sent || 0, 'mensaje', 'mensajes')}`);
      break;
    default:
      parts.push(...subscriptionChanges(b, a));
      if (a.payment) parts.push(`pago ${paymentText(a.payment)}`);
  }
  const shown = parts.filter(Boolean);
  const out = h('span', { class: 'activity-detail' });
  shown.forEach((p, i) => out.append(i ? ' · ' : '', p));
  if (!shown.length) out.append('—');
  return out;
}

// Who or what an entry is about: its client (a link) and subject.
function about(e) {
  if (e.client_id && e.client_name) {
    const rest =
      e.subject && e.subject.startsWith(`${e.client_name} · `) ? e.subject.slice(e.client_name.length + 3) : '';
    return h('span', null, h('a', { href: `#/clientes/${e.client_id}` }, e.client_name), rest ? ` · ${rest}` : '');
  }
  if (e.kind === 'setting_changed') return SETTINGS[e.subject] || e.subject;
  return e.subject || '—';
}

export const activitySource = listSource('/api/activity');

const when = { label: 'Fecha', sort: 'created_at', render: (e) => fmtLocalStamp(e.local_at) };
const what = { label: 'Qué pasó', render: (e) => h('strong', null, kindLabel(e.kind)) };
const detail = { label: 'Detalle', class: 'wrap-text', render: describe };
const who = { label: 'Quién', render: (e) => ORIGINS[e.origin] || e.origin };

// A table of the entries matching `filters` (client_id, subscription_id…).
function historyTable(filters, { pageSize = 10, withSubject = false } = {}) {
  return dataTable({
    emptyText: 'Todavía no hay cambios registrados.',
    sort: '-created_at',
    pageSize,
    fetchPage: (page) => activitySource(filters, page),
    columns: withSubject ? [when, what, { label: 'Sobre', render: about }, detail, who] : [when, what, detail, who],
  });
}

// The "Historial" panel of a client's page.
export function clientHistory(client) {
  const table = historyTable({ client_id: client.id }, { withSubject: true });
  table.reload();
  return h(
    'section',
    { class: 'panel', style: 'margin-top:14px', dataset: { history: 'client' } },
    h(
      'div',
      { class: 'panel-head' },
      h('h2', null, 'Historial'),
      h('a', { href: `#/actividad?client_id=${client.id}` }, 'Ver en Actividad →'),
    ),
    table,
  );
}

// The "Historial" of one subscription, in a dialog.
export async function subscriptionHistory(sub) {
  const table = historyTable({ subscription_id: sub.id });
  await table.reload();
  openDialog(
    `Historial · ${sub.client_name || ''} · ${sub.service_name || ''}`,
    h('div', { dataset: { history: 'subscription' } }, table),
  );
  return false;
}

export default async function activity(root, ctx) {
  const clientId = ctx.query.client_id ? Number(ctx.query.client_id) : null;
  const kind = h(
    'select',
    { 'aria-label': 'Tipo de cambio' },
    h('option', { value: '' }, 'Todos los cambios'),
    Object.entries(KINDS).map(([value, label]) => h('option', { value }, label)),
  );
  const range = buildForm([
    { name: 'from', label: 'Desde', type: 'date' },
    { name: 'to', label: 'Hasta', type: 'date' },
  ]);
  range.form.classList.add('range');
  const total = h('span', { class: 'muted' });
  let rangeValues = {};
  const params = () => ({ client_id: clientId || undefined, kind: kind.value || undefined, ...rangeValues });
  const table = dataTable({
    emptyText: 'No hay cambios con estos filtros.',
    sort: '-created_at',
    fetchPage: async (page) => {
      const r = await activitySource(params(), page);
      total.textContent = plural(r.total, 'cambio', 'cambios');
      return r;
    },
    columns: [when, what, { label: 'Sobre', render: about }, detail, who],
  });
  watchDateRange(range, {
    note: total,
    set: (values) => {
      rangeValues = values;
    },
    reload: () => table.reload(),
  });
  kind.addEventListener('change', () => table.reload());
  const only = clientId
    ? h('span', { class: 'chip' }, 'Solo de un cliente · ', h('a', { href: '#/actividad' }, 'ver todos'))
    : null;
  root.append(
    screenHeader('Actividad', 'Cada cambio de dinero, estado o acceso, con su hora'),
    h('div', { class: 'toolbar' }, kind, range.form, only, total),
    h('section', { class: 'panel' }, table),
  );
  await table.reload();
}
