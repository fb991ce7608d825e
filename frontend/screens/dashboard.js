// Start screen: the month's figures with their change against last month,
// the six-month trend, what ends soon, account renewals, the latest payments
// and income per service.

import { get, post, ApiError } from '../api.js';
import { h, serviceBadge, screenHeader, button, empty } from '../dom.js';
import { money, pct, percent, fmtDate, fmtStamp, daysLabel, fmtInt, todayIso, addDays, plural } from '../format.js';
import { busy, toast, toastError } from '../dialogs.js';
import { methodLabel } from '../words.js';

const LIST_ROWS = 10;

// The first rows of a dashboard list: `list_limit` on a server that has it
// (X_total beside each list), else cut here.
function firstRows(d, key) {
  const rows = d[key] || [];
  const total = d[`${key}_total`] ?? rows.length;
  return { rows: rows.slice(0, LIST_ROWS), total };
}

function seeAll(total, shown, href) {
  if (total <= shown) return null;
  return h('a', { class: 'see-all', href }, `Ver todas (${fmtInt(total)})`);
}
import { trendChart, barList, monthLabel } from '../chart.js';

// What the daily check did, told from the queue and the expelled count
// before and after it (its answer gives no counts).
export async function runDailyCheck() {
  const before = await counts();
  await post('/api/scheduler/run');
  return checkSummary(before, await counts());
}

async function counts() {
  const [hl, d] = await Promise.all([get('/api/health'), get('/api/dashboard?list_limit=1')]);
  return { queued: hl.pending_notifications || 0, expelled: d.expelled_count || 0 };
}

function checkSummary(before, after) {
  const queued = Math.max(0, after.queued - before.queued);
  const expelled = Math.max(0, after.expelled - before.expelled);
  const q = queued
    ? `${plural(queued, 'mensaje nuevo quedó', 'mensajes nuevos quedaron')} en la cola`
    : 'no hubo mensajes nuevos';
  const e = expelled
    ? `${plural(expelled, 'suscripción expulsada', 'suscripciones expulsadas')}`
    : 'nadie fue expulsado';
  return `Vencimientos revisados: ${q}; ${e}.`;
}

function delta(v, invert = false) {
  if (v === null || v === undefined) return h('span', { class: 'delta flat' }, 'sin datos del mes pasado');
  const good = invert ? v < 0 : v > 0;
  const cls = v === 0 ? 'flat' : good ? 'up' : 'down';
  return h('span', { class: `delta ${cls}` }, `${v > 0 ? '▲ ' : v < 0 ? '▼ ' : ''}${pct(v)} vs. mes pasado`);
}

function card(label, value, extra) {
  return h(
    'div',
    { class: 'card' },
    h('div', { class: 'label' }, label),
    h('div', { class: 'value' }, value),
    extra || null,
  );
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
        h(
          'div',
          { class: 'grow' },
          h('a', { href: `#/suscripciones?id=${s.id}` }, s.client_name),
          h('span', { class: 'sub' }, `${s.service_name} · vence ${fmtDate(s.end_date)}`),
        ),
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
    d = await get(`/api/dashboard?list_limit=${LIST_ROWS}`);
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) {
      root.append(
        screenHeader('Inicio'),
        h('div', { class: 'alert alert-info' }, 'El resumen todavía no está disponible en esta versión del servidor.'),
      );
      return;
    }
    throw err;
  }

  const today = todayIso();
  const week = firstRows(d, 'expiring_week');
  const critical = firstRows(d, 'critical_expirations');
  const renewals = firstRows(d, 'account_renewals');
  const runCheck = button('🔄 Revisar vencimientos ahora', async (e) => {
    await busy(
      e.currentTarget,
      async () => {
        try {
          toast(await runDailyCheck(), 'ok', 8000);
          ctx.refreshStatus();
        } catch (err) {
          toastError(err);
        }
      },
      'Revisando…',
    );
  });

  root.append(
    screenHeader('Inicio', 'Cómo va el negocio este mes', runCheck),
    h(
      'div',
      { class: 'cards' },
      card('Ingresos del mes', money(d.monthly_revenue), delta(d.delta_revenue_pct)),
      card('Ingreso recurrente (MRR)', money(d.mrr), delta(d.delta_mrr_pct)),
      card('Margen neto', money(d.net_margin), delta(d.delta_margin_pct)),
      card(
        'Costo de cuentas al mes',
        money(d.accounts_monthly_cost),
        h('span', { class: 'delta flat' }, plural(d.accounts_count, 'cuenta', 'cuentas')),
      ),
      card(
        'Clientes activos',
        fmtInt(d.total_clients),
        h('span', { class: 'delta flat' }, `promedio ${money(d.arpc)} por cliente`),
      ),
      card(
        'Suscripciones activas',
        fmtInt(d.active_subscriptions),
        h('span', { class: 'delta flat' }, `${fmtInt(d.expiring_today)} vencen hoy`),
      ),
      card(
        'Expulsadas (todas)',
        fmtInt(d.expelled_count),
        h('span', { class: 'delta flat' }, `bajas del mes ${percent(d.churn_pct)}`),
      ),
      card(
        'Mensajes pendientes',
        h('a', { href: '#/mensajes' }, fmtInt(d.pending_notifications)),
        h('span', { class: 'delta flat' }, 'en la cola de WhatsApp'),
      ),
    ),
    h(
      'div',
      { class: 'grid-2' },
      h(
        'section',
        { class: 'panel' },
        h('h2', null, 'Últimos seis meses'),
        trendChart(
          (d.trend || []).map((p) => ({
            label: monthLabel(p.label),
            value: p.revenue,
            note: `${fmtInt(p.active)} vig.`,
          })),
          { format: money, barLabel: 'Ingresos del mes', noteLabel: 'suscripciones vigentes al cierre' },
        ),
      ),
      h(
        'section',
        { class: 'panel' },
        h(
          'div',
          { class: 'panel-head' },
          h('h2', null, 'Vencen en los próximos 3 días'),
          seeAll(
            critical.total,
            critical.rows.length,
            `#/suscripciones?status=active&end_from=${today}&end_to=${addDays(today, 3)}`,
          ),
        ),
        subList(withColors(critical.rows, week.rows), 'Nada vence en los próximos 3 días. 🎉'),
      ),
    ),
    h(
      'div',
      { class: 'grid-2', style: 'margin-top:14px' },
      h(
        'section',
        { class: 'panel' },
        h(
          'div',
          { class: 'panel-head' },
          h('h2', null, 'Vencen esta semana'),
          seeAll(
            week.total,
            week.rows.length,
            `#/suscripciones?status=active&end_from=${today}&end_to=${addDays(today, 7)}`,
          ),
        ),
        subList(week.rows, 'Ninguna suscripción vence esta semana.'),
      ),
      h(
        'section',
        { class: 'panel' },
        h(
          'div',
          { class: 'panel-head' },
          h('h2', null, 'Renovaciones de cuentas (30 días)'),
          seeAll(renewals.total, renewals.rows.length, '#/cuentas'),
        ),
        renewals.rows.length
          ? h(
              'ul',
              { class: 'list' },
              renewals.rows.map((a) =>
                h(
                  'li',
                  null,
                  serviceBadge(a.service_icon, a.service_color, 26),
                  h(
                    'div',
                    { class: 'grow' },
                    h('a', { href: `#/cuentas?id=${a.id}` }, a.alias),
                    h(
                      'span',
                      { class: 'sub' },
                      `${a.service_name || 'Sin servicio'} · ${a.used_slots}/${a.max_slots} lugares · ` +
                        `renueva ${fmtDate(a.renewal_date)}`,
                    ),
                  ),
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
                  h(
                    'div',
                    { class: 'grow' },
                    h('span', null, p.client_name),
                    h(
                      'span',
                      { class: 'sub' },
                      `${p.service_name} · ${methodLabel(p.method)} · ${fmtStamp(p.paid_at)}`,
                    ),
                  ),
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
          ? barList(
              d.revenue_by_service.map((r) => ({ label: r.service, value: r.total })),
              money,
            )
          : empty('Sin pagos registrados todavía.'),
      ),
    ),
  );
}
