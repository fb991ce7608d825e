// A list exported as a CSV file the shop's spreadsheet opens: ";" between
// fields (the "," is the decimal mark), a byte-order mark for the accents,
// and every text that a spreadsheet would run as a formula made inert.

import { fmtInt } from './format.js';
import { busy, toast, toastError } from './dialogs.js';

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

export function csvText(columns, rows) {
  const lines = [columns.map(([label]) => csvField(label)).join(';')];
  for (const r of rows) lines.push(columns.map(([, get]) => csvField(get(r))).join(';'));
  return `\ufeff${lines.join('\r\n')}\r\n`;
}

// Reads every page of `source` for these filters and saves them as `<name>-<date>.csv`.
export async function downloadCsv(btn, name, source, params, sort, columns) {
  await busy(btn, async () => {
    try {
      const rows = [];
      for (let offset = 0; ; offset += 500) {
        const r = await source(params, { limit: 500, offset, sort: sort || undefined });
        rows.push(...r.rows);
        if (!r.rows.length || rows.length >= r.total) break;
      }
      const blob = new Blob([csvText(columns, rows)], { type: 'text/csv;charset=utf-8' });
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = `${name}-${new Date().toISOString().slice(0, 10)}.csv`;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 30000);
      toast(`Exportadas ${fmtInt(rows.length)} filas ✓`);
    } catch (err) {
      toastError(err);
    }
  }, 'Exportando…');
}
