// A list saved as a file, CSV or Excel. Each screen declares its columns
// once, as [label, value of a row, kind] (the kinds are those of xlsx.js);
// the rows are read through the list's own paged source, 500 at a time with
// the count shown on the button, and the file is saved like every download.

import { saveFile } from './api.js';
import { button } from './dom.js';
import { fmtInt, todayIso } from './format.js';
import { busy, toast, toastError } from './dialogs.js';
import { csvText } from './csv.js';
import { xlsxBlob } from './xlsx.js';

const PAGE = 500;

const FORMATS = {
  csv: async (columns, rows) => new Blob([csvText(columns, rows)], { type: 'text/csv;charset=utf-8' }),
  xlsx: (columns, rows, sheet) => xlsxBlob(columns, rows, sheet),
};

// Every row of `source` for these filters, in this order; `onProgress(read,
// total)` after each page.
export async function allRows(source, params, sort, onProgress) {
  const rows = [];
  for (let offset = 0; ; offset += PAGE) {
    const r = await source(params, { limit: PAGE, offset, sort: sort || undefined });
    rows.push(...r.rows);
    if (onProgress) onProgress(rows.length, r.total);
    if (!r.rows.length || rows.length >= r.total) break;
  }
  return rows;
}

// Writes `rows` in `format` ('csv' or 'xlsx') and saves them as `name` (without
// its extension); `sheet` names the workbook's sheet. Gives the file's name.
export async function saveRows(format, name, sheet, columns, rows) {
  const file = `${name}.${format}`;
  saveFile(await FORMATS[format](columns, rows, sheet), file);
  return file;
}

// Reads every page of the list and saves it as `<name>-<today>.<format>`.
//   list(): { name, sheet, source, params, sort, columns } as they are now
export async function exportList(btn, format, list) {
  const { name, sheet, source, params, sort, columns } = list();
  await busy(
    btn,
    async () => {
      try {
        const rows = await allRows(source, params, sort, (n, total) => {
          if (total > PAGE) btn.textContent = `Exportando… ${fmtInt(n)} de ${fmtInt(total)}`;
        });
        await saveRows(format, `${name}-${todayIso()}`, sheet, columns, rows);
        toast(`Exportadas ${fmtInt(rows.length)} filas ✓`);
      } catch (err) {
        toastError(err);
      }
    },
    'Exportando…',
  );
}

// The two buttons of a list's header: "Exportar CSV" and "Exportar Excel".
export function exportButtons(list) {
  return [
    button('⬇️ Exportar CSV', (e) => exportList(e.currentTarget, 'csv', list)),
    button('⬇️ Exportar Excel', (e) => exportList(e.currentTarget, 'xlsx', list)),
  ];
}
