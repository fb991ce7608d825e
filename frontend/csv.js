// A list exported as a CSV file the shop's spreadsheet opens: ";" between
// fields (the "," is the decimal mark), a byte-order mark for the accents,
// and every text that a spreadsheet would run as a formula made inert.

import { fmtDate, fmtStamp, fmtStampDay } from './format.js';

const FORMULA_START = /^[=+\-@\t\r]/;

// One field: numbers with a decimal comma; text quoted when it must be, and
// a leading "'" before = + - @ tab or CR so it is never a formula.
export function csvField(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'number') return String(v).replace('.', ',');
  let s = String(v);
  if (FORMULA_START.test(s)) s = `'${s}`;
  if (/[";\n\r]/.test(s)) s = `"${s.replace(/"/g, '""')}"`;
  return s;
}

// How a column of each kind (see xlsx.js) is written: dates as DD/MM/YYYY,
// timestamps in the computer's time, numbers and texts as they are.
const WRITTEN = { date: fmtDate, day: fmtStampDay, stamp: fmtStamp };

// columns: [label, value of a row, kind].
export function csvText(columns, rows) {
  const lines = [columns.map(([label]) => csvField(label)).join(';')];
  const getters = columns.map(([, get, kind]) => (WRITTEN[kind] ? (r) => WRITTEN[kind](get(r)) : get));
  for (const r of rows) lines.push(getters.map((get) => csvField(get(r))).join(';'));
  return `\ufeff${lines.join('\r\n')}\r\n`;
}
