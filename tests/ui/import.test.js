'use strict';
// The "Importar" screen against the real server: an Excel-in-Spanish CSV
// (";", Windows-1252) analysed, a column's field changed, imported after
// confirming, and the report downloaded; then an XLSX, read in the browser,
// with dates as Excel day numbers, as date cells and as text.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const zlib = require('node:zlib');
const { start } = require('./harness');

let env;
let page;

before(async () => {
  env = await start();
  page = env.page;
});

after(async () => {
  if (env) await env.stop();
});

// ------------------------------------------------------------- fixtures

// A CSV as Excel in Spanish saves it: ";" and Windows-1252 bytes.
function excelCsv() {
  const text = [
    'Nombre;Teléfono;Servicio;Inicio;Vence;Precio;Notas',
    'José Peña;+56 9 8765 4321;Netflix;01/05/2024;31/05/2024;4.990;pagó',
    'Sin Servicio;+56987654322;Hulu;01/05/2024;31/05/2024;4.990;',
    ';;;;;;',
    '=HYPERLINK("x");+56987654323;Spotify;01/05/2024;31/05/2024;3.500;',
  ].join('\r\n');
  return Buffer.from(text, 'latin1');
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of deflated entries: what an .xlsx file is.
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(entries)) {
    const data = Buffer.from(text, 'utf8');
    const packed = zlib.deflateRawSync(data);
    const nameBuf = Buffer.from(name, 'utf8');
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(8, 8);
    head.writeUInt32LE(crc32(data), 14);
    head.writeUInt32LE(packed.length, 18);
    head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc32(data), 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(head, nameBuf, packed);
    centrals.push(central, nameBuf);
    offset += head.length + nameBuf.length + packed.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

// An .xlsx of one sheet: a merged group row, the headers, and rows whose
// dates are a plain day number, a cell formatted as a date and a text.
function xlsx() {
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const str = (ref, s) => `<c r="${ref}" t="inlineStr"><is><t>${esc(s)}</t></is></c>`;
  const num = (ref, n, style) => `<c r="${ref}"${style ? ` s="${style}"` : ''}><v>${n}</v></c>`;
  const rows = [
    [str('A1', 'Cliente'), str('C1', 'Suscripción')],
    [
      str('A2', 'Nombre'),
      str('B2', 'WhatsApp'),
      str('C2', 'Servicio'),
      str('D2', 'Inicio'),
      str('E2', 'Vence'),
      str('F2', 'Precio'),
    ],
    [
      str('A3', 'Eva Díaz'),
      num('B3', 56912340001),
      str('C3', 'Netflix'),
      num('D3', 45413),
      num('E3', 45443, 1),
      num('F3', 4990),
    ],
    [
      str('A4', 'Leo Ruiz'),
      str('B4', '+56912340002'),
      str('C4', 'Netflix'),
      str('D4', '01/05/2024'),
      str('E4', '15/06/2024'),
      str('F4', '5.000'),
    ],
  ];
  const sheet = `<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>${rows
    .map((cells, i) => `<row r="${i + 1}">${cells.join('')}</row>`)
    .join('')}</sheetData><mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells></worksheet>`;
  return zip({
    '[Content_Types].xml':
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>',
    '_rels/.rels':
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    'xl/workbook.xml':
      '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Clientes" sheetId="1" r:id="rId1"/></sheets></workbook>',
    'xl/_rels/workbook.xml.rels':
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>',
    'xl/styles.xml':
      '<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>',
    'xl/worksheets/sheet1.xml': sheet,
  });
}

const rowTexts = async () =>
  (await page.locator('.import-result table').last().locator('tbody tr').allInnerTexts()).map((t) =>
    t.replace(/\s+/g, ' ').trim(),
  );

async function analyse(name, mimeType, buffer) {
  await page.goto(`${env.base}/#/importar`);
  await page.locator('main .screen').waitFor();
  await page.setInputFiles('#import-file', { name, mimeType, buffer });
  await page.getByRole('button', { name: /Analizar archivo/ }).click();
  await page.getByRole('heading', { name: 'Vista previa' }).waitFor();
}

// ---------------------------------------------------------------- tests

test('a CSV from Excel in Spanish is previewed, its mapping changed, imported and reported', async () => {
  await analyse('clientes.csv', 'text/csv', excelCsv());
  assert.match(
    await page.locator('.import-counts').innerText(),
    /3 filas.*2 clientes nuevos.*0 ya existentes.*2 suscripciones.*1 rechazada/s,
  );
  const rows = await rowTexts();
  assert.equal(rows.length, 3);
  assert.match(rows[0], /^2 Cliente nuevo José Peña Netflix hasta 31\/05\/2024/);
  assert.match(rows[1], /^3 Rechazada Sin Servicio — Servicio desconocido: «Hulu»/);
  await env.shot('importar-vista-previa');

  // "Notas" is left out: the preview runs again with the new mapping.
  const notes = page.locator('select[data-column="6"]');
  assert.equal(await notes.inputValue(), 'notes');
  await notes.selectOption('');
  await page.getByRole('heading', { name: 'Vista previa' }).waitFor();
  await page.locator('.import-counts').waitFor();
  assert.equal(await page.locator('select[data-column="6"]').inputValue(), '');

  await page.getByRole('button', { name: /Importar 2 filas/ }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Sí, importar' }).click();
  await page.getByRole('heading', { name: 'Importación terminada' }).waitFor();
  await env.shot('importar-terminado');
  // 23:30 of 31 December in Santiago, already 1 January in UTC: the report
  // is named after the shop's day.
  await page.clock.setFixedTime(new Date('2027-01-01T02:30:00Z'));
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: /Descargar informe/ }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'importacion-2026-12-31.csv');
  const report = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(report.startsWith('\ufefffila;resultado;cliente;servicio;vence;suscripcion_id;motivo\r\n'), report);
  assert.match(report, /\r\n5;cliente nuevo;"'=HYPERLINK\(""x""\)";Spotify;2024-05-31;\d+;\r\n/);

  const clients = (await env.api('GET', '/api/clients')).body;
  const jose = clients.find((c) => c.name === 'José Peña');
  assert.ok(jose, JSON.stringify(clients));
  assert.equal(jose.whatsapp, '+56 9 8765 4321');
  assert.equal(jose.notes, '');
  assert.equal(jose.active_subscriptions, 1);
  assert.deepEqual(env.pageErrors, []);
});

test('an XLSX is read in the browser, day numbers and date cells as dates', async () => {
  await analyse('clientes.xlsx', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', xlsx());
  assert.match(await page.locator('.import-result .muted').first().innerText(), /fila 2/);
  const rows = await rowTexts();
  assert.deepEqual(
    rows.map((r) => r.replace(/ Encontrado.*$/, '')),
    ['3 Cliente nuevo Eva Díaz Netflix hasta 31/05/2024', '4 Cliente nuevo Leo Ruiz Netflix hasta 15/06/2024'],
  );
  await env.shot('importar-xlsx');
  assert.deepEqual(env.pageErrors, []);
});
