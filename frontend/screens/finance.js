// Finance: a date range, the summary for it, income per service as a chart,
// and the monthly report, downloaded as the server's CSV or written here as
// an Excel workbook from the same rows (the route's JSON form).

import { get, download, receive, qs, ApiError } from '../api.js';
import { h, screenHeader, serviceBadge, statusPill } from '../dom.js';
import { money, percent, fmtDate, isoDate, plural, fmtInt, MONTH_NAMES } from '../format.js';
import { busy, toast, toastError } from '../dialogs.js';
import { parseDate, dateText } from '../amount.js';
import { barList } from '../chart.js';
import { methodLabel, phoneText } from '../words.js';
import { saveRows } from '../export.js';
import { dateField } from '../calendar.js';

function monthRange(offset) {
  const now = new Date();
  const first = new Date(now.getFullYear(), now.getMonth() + offset, 1);
  const last = new Date(first.getFullYear(), first.getMonth() + 1, 0);
  return [isoDate(first), isoDate(last)];
}

const PRESETS = [
  ['Este mes', () => monthRange(0)],
  ['Mes pasado', () => monthRange(-1)],
  ['Últimos 3 meses', () => [monthRange(-2)[0], monthRange(0)[1]]],
  ['Este año', () => [`${new Date().getFullYear()}-01-01`, `${new Date().getFullYear()}-12-31`]],
];

// The columns of the report's workbook.
const REPORT_COLUMNS = [
  ['Cliente', (r) => r.client_name],
  ['WhatsApp', (r) => phoneText(r.client_whatsapp)],
  ['Servicio', (r) => r.service_name],
  ['Cuenta', (r) => r.account_alias],
  ['Inicio', (r) => r.start_date, 'date'],
  ['Vence', (r) => r.end_date, 'date'],
  ['Estado', (r) => statusPill(r.status).textContent],
  ['Precio', (r) => r.price, 'money'],
  ['Costo de la cuenta al mes', (r) => r.account_monthly_cost, 'money'],
  ['Pagado en el mes', (r) => r.paid_in_month, 'money'],
  ['Medios de pago', (r) => (r.payment_methods ? r.payment_methods.split(',').map(methodLabel).join(', ') : '')],
];

function card(label, value, note) {
  return h(
    'div',
    { class: 'card' },
    h('div', { class: 'label' }, label),
    h('div', { class: 'value' }, value),
    note ? h('span', { class: 'delta flat' }, note) : null,
  );
}

export default async function finance(root) {
  const [defFrom, defTo] = monthRange(0);
  const dateBox = (v, label) =>
    h('input', {
      type: 'text',
      inputmode: 'numeric',
      placeholder: 'DD/MM/AAAA',
      value: dateText(v),
      'aria-label': label,
      class: 'date-box',
    });
  const from = dateBox(defFrom, 'Desde');
  const to = dateBox(defTo, 'Hasta');
  const out = h('div');
  const rangeErr = h('span', { class: 'field-error', role: 'alert' });

  async function load() {
    rangeErr.textContent = '';
    const [f, t] = [parseDate(from.value), parseDate(to.value)];
    // A refused range shows no figures, so none can be read as its answer.
    const refuse = (text) => {
      rangeErr.textContent = text;
      out.replaceChildren();
    };
    if ((from.value.trim() && !f) || (to.value.trim() && !t))
      return refuse('Fecha inválida: escribila como DD/MM/AAAA.');
    if (f && t && t < f) return refuse('La fecha «hasta» es anterior a «desde».');
    let s;
    try {
      s = await get(`/api/finance/summary${qs({ from: f, to: t })}`);
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) {
        out.replaceChildren(
          h(
            'div',
            { class: 'alert alert-info' },
            'Las finanzas todavía no están disponibles en esta versión del servidor.',
          ),
        );
        return;
      }
      refuse(err.detail || String(err));
      return;
    }
    const withRevenue = (s.by_service || []).filter((b) => b.revenue > 0);
    out.replaceChildren(
      h(
        'p',
        { class: 'muted' },
        `Del ${fmtDate(s.from)} al ${fmtDate(s.to)} · ${plural(s.calendar_months_touched, 'mes', 'meses')} de costo`,
      ),
      h(
        'div',
        { class: 'cards cards-3' },
        card('Ingresos', money(s.ingresos), 'pagos recibidos en el período'),
        card('Costo de cuentas', money(s.costo), `${money(s.monthly_recurring_cost)} al mes`),
        card('Margen', money(s.margen), `${percent(s.margen_pct)} de los ingresos`),
        card(
          'Ingreso recurrente (MRR)',
          money(s.mrr),
          `${plural(s.active_subscriptions, 'suscripción activa', 'suscripciones activas')}`,
        ),
        card('Margen proyectado', money(s.margen_proyectado), 'MRR menos costo'),
        card(
          'Bajas del mes',
          percent(s.churn_pct),
          `${plural(s.expelled_this_month, 'expulsada', 'expulsadas')} con vencimiento desde el 1.º del mes de «desde»`,
        ),
      ),
      h(
        'div',
        { class: 'grid-2' },
        h(
          'section',
          { class: 'panel' },
          h('h2', null, 'Ingresos por servicio'),
          withRevenue.length
            ? barList(
                withRevenue.map((b) => ({ label: b.name, value: b.revenue, icon: serviceBadge(b.icon, b.color, 24) })),
                money,
              )
            : h('p', { class: 'muted' }, 'Sin ingresos en este período.'),
        ),
        h(
          'section',
          { class: 'panel' },
          h('h2', null, 'Detalle por servicio'),
          h(
            'table',
            { class: 'table' },
            h(
              'thead',
              null,
              h(
                'tr',
                null,
                h('th', null, 'Servicio'),
                h('th', { class: 'num' }, 'Pagos'),
                h('th', { class: 'num' }, 'Ingresos'),
              ),
            ),
            h(
              'tbody',
              null,
              (s.by_service || []).map((b) =>
                h(
                  'tr',
                  null,
                  h('td', null, h('span', { class: 'svc' }, serviceBadge(b.icon, b.color, 22), b.name)),
                  h('td', { class: 'num' }, fmtInt(b.payments)),
                  h('td', { class: 'num' }, money(b.revenue)),
                ),
              ),
            ),
          ),
        ),
      ),
    );
  }

  const now = new Date();
  const year = h('select', { 'aria-label': 'Año' });
  for (let y = now.getFullYear() + 1; y >= now.getFullYear() - 6; y--)
    year.append(h('option', { value: String(y) }, String(y)));
  year.value = String(now.getFullYear());
  const month = h(
    'select',
    { 'aria-label': 'Mes' },
    MONTH_NAMES.map((m, i) => h('option', { value: String(i + 1) }, m)),
  );
  month.value = String(now.getMonth() + 1);
  const csvBtn = h('button', { type: 'button', class: 'btn btn-primary' }, '⬇️ Descargar CSV');
  const csvStatus = h('span', { class: 'muted', role: 'status' });
  const forExcel = h('input', { type: 'checkbox', 'aria-label': 'Para Excel en español' });
  csvBtn.addEventListener('click', () =>
    busy(
      csvBtn,
      async () => {
        const name = `kavorin-${year.value}-${month.value.padStart(2, '0')}.csv`;
        try {
          const r = await download(
            'GET',
            `/api/reports/monthly.csv${qs({ year: year.value, month: month.value, separator: forExcel.checked ? ';' : '', bom: forExcel.checked ? 1 : '' })}`,
            undefined,
            name,
            (n) => {
              csvStatus.textContent = `Descargando… ${Math.round(n / 1024)} KB`;
            },
          );
          csvStatus.textContent = '';
          toast(`Descargado ${r.name} ✓`);
        } catch (err) {
          csvStatus.textContent = '';
          toastError(err);
        }
      },
      'Preparando…',
    ),
  );

  const xlsxBtn = h('button', { type: 'button', class: 'btn' }, '⬇️ Descargar Excel');
  xlsxBtn.addEventListener('click', () =>
    busy(
      xlsxBtn,
      async () => {
        const name = `kavorin-${year.value}-${month.value.padStart(2, '0')}`;
        try {
          const { blob } = await receive(
            'GET',
            `/api/reports/monthly.csv${qs({ year: year.value, month: month.value, format: 'json' })}`,
            undefined,
            (n) => {
              csvStatus.textContent = `Descargando… ${Math.round(n / 1024)} KB`;
            },
          );
          csvStatus.textContent = 'Armando el Excel…';
          const rows = JSON.parse(await blob.text());
          const file = await saveRows('xlsx', name, `Reporte ${name.slice(8)}`, REPORT_COLUMNS, rows);
          csvStatus.textContent = '';
          toast(`Descargado ${file} ✓`);
        } catch (err) {
          csvStatus.textContent = '';
          toastError(err);
        }
      },
      'Preparando…',
    ),
  );

  for (const el of [from, to]) el.addEventListener('change', load);
  root.append(
    screenHeader('Finanzas', 'Cuánto entra, cuánto sale'),
    h(
      'div',
      { class: 'toolbar' },
      h('label', null, 'Desde ', dateField(from, { label: 'Desde' })),
      h('label', null, 'Hasta ', dateField(to, { label: 'Hasta' })),
      PRESETS.map(([label, fn]) =>
        h(
          'button',
          {
            type: 'button',
            class: 'btn btn-small',
            onclick: () => {
              [from.value, to.value] = fn().map(dateText);
              load();
            },
          },
          label,
        ),
      ),
      rangeErr,
    ),
    out,
    h(
      'section',
      { class: 'panel', style: 'margin-top:14px' },
      h('h2', null, 'Reporte mensual'),
      h('p', { class: 'muted' }, 'Una línea por suscripción del mes con lo pagado, para tu contabilidad.'),
      h(
        'div',
        { class: 'toolbar', style: 'margin:0' },
        month,
        year,
        xlsxBtn,
        h('label', { class: 'check' }, forExcel, ' Para Excel en español (;)'),
        csvBtn,
        csvStatus,
      ),
    ),
  );
  await load();
}
