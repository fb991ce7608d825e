// Excel workbooks (.xlsx), read and written by the two vendored libraries of
// vendor/ (read-excel-file and write-excel-file, loaded on first use). A
// sheet written here keeps its header row in view, has its columns as wide
// as what they hold, writes dates as date cells shown DD/MM/YYYY, amounts as
// numbers in the shop's currency format, and every text as a text cell, so a
// name typed as "=1+1" is never run as a formula.

import { money, fmtInt } from './format.js';

const VENDOR = '/static/vendor/';

const loaded = new Map(); // file -> promise of the library's global

// The vendored library `file`, which sets `globalName`; loaded once.
function vendored(file, globalName, failure) {
  if (!loaded.has(file)) {
    loaded.set(
      file,
      new Promise((resolve, reject) => {
        const s = document.createElement('script');
        s.src = VENDOR + file;
        s.onload = () => resolve(globalThis[globalName]);
        s.onerror = () => {
          loaded.delete(file);
          s.remove();
          reject(new Error(failure));
        };
        document.head.append(s);
      }),
    );
  }
  return loaded.get(file);
}

export const loadXlsxReader = () =>
  vendored('read-excel-file.min.js', 'readXlsxFile', 'No se pudo cargar el lector de Excel.');
const loadXlsxWriter = () =>
  vendored('write-excel-file.min.js', 'writeXlsxFile', 'No se pudo cargar el generador de Excel.');

// ------------------------------------------------------------------ cells

// Format codes are written in the file's own notation ("," groups thousands,
// "." marks decimals); Excel in Spanish shows them as "$#.##0". The slashes of
// a date are escaped so that they stay slashes whatever the computer's own
// date separator is.
const DATE_FORMAT = 'dd\\/mm\\/yyyy';
const STAMP_FORMAT = 'dd\\/mm\\/yyyy hh:mm';
const COUNT_FORMAT = '#,##0';

// The shop's currency as the screens write it: money(0) gives its symbol and
// its decimals ("$0", "US$0,00").
function currencyFormat() {
  const m = /^(.*?)0(?:,(0+))?$/.exec(money(0));
  const symbol = (m ? m[1] : '$').replace(/"/g, '');
  const decimals = m && m[2] ? m[2].length : 0;
  return `"${symbol}"#,##0${decimals ? `.${'0'.repeat(decimals)}` : ''}`;
}

// A stored timestamp (UTC without zone) as a Date, or null.
function stampDate(iso) {
  if (!iso) return null;
  const d = new Date(/[zZ]|[+-]\d\d:\d\d$/.test(iso) ? iso : `${iso}Z`);
  return Number.isNaN(d.getTime()) ? null : d;
}

// A spreadsheet has no time zones: its date is the wall-clock one, which the
// writer reads from a Date's UTC fields.
const wallClock = (y, mo, d, hh = 0, mm = 0) => new Date(Date.UTC(y, mo - 1, d, hh, mm));

// What each kind of column holds, and how its cells are written:
//   text   anything, written as text
//   count  a whole number
//   money  an amount in the shop's currency
//   date   a day "YYYY-MM-DD"
//   day    the local day of a stored timestamp
//   stamp  a stored timestamp, local day and time
const KINDS = {
  text: (v) => (v === null || v === undefined || v === '' ? null : { type: String, value: String(v) }),
  count: (v) => (typeof v === 'number' && Number.isFinite(v) ? { type: Number, value: v, format: COUNT_FORMAT } : null),
  money: (v, f) => (typeof v === 'number' && Number.isFinite(v) ? { type: Number, value: v, format: f.money } : null),
  date: (v) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(v || '');
    return m ? { type: Date, value: wallClock(+m[1], +m[2], +m[3]), format: DATE_FORMAT } : null;
  },
  day: (v) => {
    const d = stampDate(v);
    return d
      ? { type: Date, value: wallClock(d.getFullYear(), d.getMonth() + 1, d.getDate()), format: DATE_FORMAT }
      : null;
  },
  stamp: (v) => {
    const d = stampDate(v);
    if (!d) return null;
    const at = wallClock(d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes());
    return { type: Date, value: at, format: STAMP_FORMAT };
  },
};

// How many characters a cell shows, for the column's width.
function shownLength(cell) {
  if (!cell) return 0;
  if (cell.format === DATE_FORMAT) return 10;
  if (cell.format === STAMP_FORMAT) return 16;
  if (cell.type === Number) return (cell.format === COUNT_FORMAT ? fmtInt(cell.value) : money(cell.value)).length;
  return Math.max(...cell.value.split('\n').map((l) => l.length));
}

const MIN_WIDTH = 8;
const MAX_WIDTH = 50;

// The workbook of one sheet named `sheet`: a header row of the columns'
// labels, then one row per row. columns: [label, value of a row, kind]
// (kind 'text' when left out).
export async function xlsxBlob(columns, rows, sheet) {
  const write = await loadXlsxWriter();
  const formats = { money: currencyFormat() };
  const widths = columns.map(([label]) => label.length);
  const data = [columns.map(([label]) => ({ value: label, fontWeight: 'bold', backgroundColor: '#EEF0F7' }))];
  for (const r of rows) {
    data.push(
      columns.map(([, get, kind], i) => {
        const cell = (KINDS[kind] || KINDS.text)(get(r), formats);
        widths[i] = Math.max(widths[i], shownLength(cell));
        return cell;
      }),
    );
  }
  const sizes = widths.map((w) => ({ width: Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, w + 2)) }));
  return write(data, { sheet, columns: sizes, stickyRowsCount: 1 }).toBlob();
}
