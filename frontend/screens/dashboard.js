// Start screen: the month's figures with their change against last month,
// the six-month trend, what ends soon, account renewals, the latest payments
// and income per service.

import { get, post, ApiError } from '../api.js';
import { h, money, pct, percent, fmtDate, fmtStamp, daysLabel, serviceBadge, screenHeader, button, busy, toast, toastError, empty } from '../ui.js';
import { trendChart, barList, monthLabel } from '../chart.js';

function delta(v, invert = false) {
  if (v === null || v === undefined) return h('span', { class: 'delta flat' }, 'sin datos del mes pasado');
  const good = invert ? v < 0 : v > 0;
  const cls = v === 0 ? 'flat' : good ? 'up' : 'down';
  return h('span', { class: `delta ${cls}` }, `${v > 0 ? '▲ ' : v < 0 ? '▼ ' : ''}${pct(v)} vs. mes pasado`);
}

function card(label, value, extra) {
  return h('div', { class: 'card' }, h('div', { class: 'label' }, label), h('div', { class: 'value' }, value), extra || null);
}

function daysClass(n) {
  return n < 0 ? 'late' : n <= 3 ? 'soon' : '';
}

function subList(items, emptyText) {
  if (!items.length) return empty(emptyText);
  return h(
    'ul',
    { class: 'list' },
    items.map((s) =>
      h(
        'li',
        null,
        serviceBadge(s.service_icon, s.service_color, 26),
        h('div', { class: 'grow' }, h('a', { href: `#/suscripciones?id=${s.id}` }, s.client_name), h('span', { class: 'sub' }, `${s.service_name} · vence ${fmtDate(s.end_date)}`)),
        h('span', { class: daysClass(s.days_left) }, daysLabel(s.days_left)),
        s.price !== undefined ? h('span', { class: 'num' }, money(s.price)) : null,
      ),
    ),
  );
}

// The three-day list carries no colour; the week's list has the same rows with it.
function withColors(items, week) {
  const colors = new Map(week.map((s) => [s.id, s.service_color]));
  return items.map((s) => ({ ...s, service_color: s.service_color || colors.get(s.id) }));
}

export default async function dashboard(root, ctx) {
  let d;
  try {
    d = await get('/api/dashboard');
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) {
      root.append(screenHeader('Inicio'), h('div', { class: 'alert alert-info' }, 'El resumen todavía no está disponible en esta versión del servidor.'));
      return;
    }
    throw err;
  }

  const runCheck = button('🔄 Revisar vencimientos ahora', async (e) => {
    await busy(e.currentTarget, async () => {
      try {
        const r = await post('/api/scheduler/run');
        toast(r.message || 'Verificación completada');
        ctx.refreshStatus();
      } catch (err) {
        toastError(err);
      }
    }, 'Revisando…');
  });

  root.append(
    screenHeader('Inicio', 'Cómo va el negocio este mes', runCheck),
    h(
      'div',
      { class: 'cards' },
      card('Ingresos del mes', money(d.monthly_revenue), delta(d.delta_revenue_pct)),
      card('Ingreso recurrente (MRR)', money(d.mrr), delta(d.delta_mrr_pct)),
      card('Margen neto', money(d.net_margin), delta(d.delta_margin_pct)),
      card('Costo de cuentas al mes', money(d.accounts_monthly_cost), h('span', { class: 'delta flat' }, `${d.accounts_count} cuentas`)),
      card('Clientes activos', d.total_clients, h('span', { class: 'delta flat' }, `promedio ${money(d.arpc)} por cliente`)),
      card('Suscripciones activas', d.active_subscriptions, h('span', { class: 'delta flat' }, `${d.expiring_today} vencen hoy`)),
      card('Expulsadas', d.expelled_count, h('span', { class: 'delta flat' }, `bajas del mes ${percent(d.churn_pct)}`)),
      card('Mensajes pendientes', h('a', { href: '#/mensajes' }, String(d.pending_notifications)), h('span', { class: 'delta flat' }, 'en la cola de WhatsApp')),
    ),
    h(
      'div',
      { class: 'grid-2' },
      h(
        'section',
        { class: 'panel' },
        h('h2', null, 'Últimos seis meses'),
        trendChart(
          (d.trend || []).map((p) => ({ label: monthLabel(p.label), value: p.revenue, note: `${p.active} vig.` })),
          { format: money, barLabel: 'Ingresos del mes', noteLabel: 'suscripciones vigentes al cierre' },
        ),
      ),
      h(
        'section',
        { class: 'panel' },
        h('h2', null, 'Vencen en los próximos 3 días'),
        subList(withColors(d.critical_expirations || [], d.expiring_week || []), 'Nada vence en los próximos 3 días. 🎉'),
      ),
    ),
    h(
      'div',
      { class: 'grid-2', style: 'margin-top:14px' },
      h('section', { class: 'panel' }, h('h2', null, 'Vencen esta semana'), subList(d.expiring_week || [], 'Ninguna suscripción vence esta semana.')),
      h(
        'section',
        { class: 'panel' },
        h('h2', null, 'Renovaciones de cuentas (30 días)'),
        (d.account_renewals || []).length
          ? h(
              'ul',
              { class: 'list' },
              d.account_renewals.map((a) =>
                h(
                  'li',
                  null,
                  serviceBadge(a.service_icon, a.service_color, 26),
                  h('div', { class: 'grow' }, h('a', { href: `#/cuentas?id=${a.id}` }, a.alias), h('span', { class: 'sub' }, `${a.service_name || 'Sin servicio'} · ${a.used_slots}/${a.max_slots} lugares · renueva ${fmtDate(a.renewal_date)}`)),
                  h('span', { class: daysClass(a.days_left) }, daysLabel(a.days_left)),
                  h('span', { class: 'num' }, money(a.monthly_cost)),
                ),
              ),
            )
          : empty('No hay cuentas por renovar en los próximos 30 días.'),
      ),
    ),
    h(
      'div',
      { class: 'grid-2', style: 'margin-top:14px' },
      h(
        'section',
        { class: 'panel' },
        h('div', { class: 'panel-head' }, h('h2', null, 'Últimos pagos'), h('a', { href: '#/pagos' }, 'Ver todos')),
        (d.recent_payments || []).length
          ? h(
              'ul',
              { class: 'list recent-payments' },
              d.recent_payments.map((p) =>
                h(
                  'li',
                  null,
                  serviceBadge(p.service_icon, null, 26),
                  h('div', { class: 'grow' }, h('span', null, p.client_name), h('span', { class: 'sub' }, `${p.service_name} · ${p.method} · ${fmtStamp(p.paid_at)}`)),
                  h('strong', { class: 'num' }, money(p.amount)),
                ),
              ),
            )
          : empty('Todavía no registraste pagos.'),
      ),
      h(
        'section',
        { class: 'panel' },
        h('h2', null, 'Ingresos por servicio'),
        (d.revenue_by_service || []).length
          ? barList(d.revenue_by_service.map((r) => ({ label: r.service, value: r.total })), money)
          : empty('Sin pagos registrados todavía.'),
      ),
    ),
  );
}
