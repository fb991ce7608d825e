// The shop's formats: dates DD/MM/YYYY and stamps in the computer's time,
// money in the shop's currency, counts, percentages, sizes, and the words
// for a WhatsApp link's state.

import { get } from './api.js';
import { amountText, dateText, groupThousands } from './amount.js';

let currency = 'CLP';
let symbol = '$';
let decimals = 0;

export function setCurrency(code) {
  currency = (code || 'CLP').toUpperCase();
  try {
    const f = new Intl.NumberFormat('es-CL', { style: 'currency', currency });
    symbol = (f.formatToParts(1).find((p) => p.type === 'currency') || {}).value || currency;
    decimals = f.resolvedOptions().maximumFractionDigits;
  } catch {
    symbol = `${currency} `;
    decimals = 2;
  }
  if (currency === 'CLP') [symbol, decimals] = ['$', 0];
}
setCurrency('CLP');

// Reads the shop's currency from the payment settings (CLP when unknown).
export async function loadCurrency() {
  try {
    const s = await get('/api/settings/payment');
    setCurrency(s.currency || 'CLP');
  } catch {
    setCurrency('CLP');
  }
}

export function getCurrency() {
  return currency;
}

// A count with its thousands marked: 12002 -> "12.002".
export function fmtInt(n) {
  const v = Math.round(Number(n || 0));
  return `${v < 0 ? '-' : ''}${groupThousands(Math.abs(v))}`;
}

// An amount in the shop's currency: "$4.990", "-$1.851.853".
export function money(v) {
  const n = Number(v || 0);
  const [int, frac] = Math.abs(n).toFixed(decimals).split('.');
  const sign = n < 0 && Number(Math.abs(n).toFixed(decimals)) !== 0 ? '-' : '';
  return `${sign}${symbol}${groupThousands(int)}${frac ? `,${frac}` : ''}`;
}

const pad = (n) => String(n).padStart(2, '0');

export function fmtDate(iso) {
  if (!iso) return '—';
  return dateText(iso);
}

// A stored timestamp (UTC without zone) shown in the computer's time.
export function fmtStamp(iso) {
  if (!iso) return '—';
  const d = new Date(/[zZ]|[+-]\d\d:\d\d$/.test(iso) ? iso : `${iso}Z`);
  if (Number.isNaN(d.getTime())) return iso;
  return `${pad(d.getDate())}/${pad(d.getMonth() + 1)}/${d.getFullYear()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The local day of a stored timestamp (UTC without zone), DD/MM/YYYY.
export function fmtStampDay(iso) {
  return iso ? fmtStamp(iso).slice(0, 10) : '—';
}

// A timestamp already in local time (file dates).
export function fmtLocalStamp(iso) {
  if (!iso) return '—';
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(iso);
  return m ? `${m[3]}/${m[2]}/${m[1]} ${m[4]}:${m[5]}` : fmtDate(iso);
}

export function isoDate(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function todayIso() {
  return isoDate(new Date());
}

function parseIso(iso) {
  const [y, m, d] = iso.split('-').map(Number);
  return new Date(y, m - 1, d, 12);
}

export function addDays(iso, n) {
  const d = parseIso(iso);
  d.setDate(d.getDate() + n);
  return isoDate(d);
}

// The same day one or more months later, kept inside shorter months.
export function addMonths(iso, n) {
  const d = parseIso(iso);
  const day = d.getDate();
  d.setDate(1);
  d.setMonth(d.getMonth() + n);
  const last = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
  d.setDate(Math.min(day, last));
  return isoDate(d);
}

export function daysLabel(n) {
  if (n === null || n === undefined) return '';
  if (n === 0) return 'hoy';
  if (n === 1) return 'mañana';
  if (n === -1) return 'ayer';
  return n > 0 ? `en ${n} días` : `hace ${-n} días`;
}

export function pct(v) {
  if (v === null || v === undefined) return '—';
  const s = Number(v).toLocaleString('es-CL', { maximumFractionDigits: 1 });
  return `${v > 0 ? '+' : ''}${s} %`;
}

export function percent(v) {
  if (v === null || v === undefined) return '—';
  return `${Number(v).toLocaleString('es-CL', { maximumFractionDigits: 1 })} %`;
}

export function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toLocaleString('es-CL', { maximumFractionDigits: 1 })} KB`;
  return `${(n / 1024 / 1024).toLocaleString('es-CL', { maximumFractionDigits: 1 })} MB`;
}

export function plural(n, one, many) {
  return `${fmtInt(n)} ${n === 1 ? one : many}`;
}

// An amount with all its decimals, as the preview under a money field shows it.
export function moneyExact(v) {
  return `${Number(v) < 0 ? '-' : ''}${symbol}${amountText(Math.abs(Number(v)))}`;
}

const WA_LABELS = {
  connected: 'conectado',
  qr: 'esperando QR',
  authenticating: 'vinculando',
  initializing: 'iniciando',
  reconnecting: 'reconectando',
  restarting: 'reiniciando',
  disconnected: 'desconectado',
  offline: 'sin servicio',
  stopped: 'detenido',
  error: 'con error',
  unknown: 'desconocido',
};

// The WhatsApp link's state as the user reads it.
export function waLabel(status) {
  return WA_LABELS[status] || status || 'desconocido';
}

// The months as the shop writes them, January first.
export const MONTH_NAMES = [
  'enero',
  'febrero',
  'marzo',
  'abril',
  'mayo',
  'junio',
  'julio',
  'agosto',
  'septiembre',
  'octubre',
  'noviembre',
  'diciembre',
];
