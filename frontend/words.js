// How the interface words what the server answers in its own terms: payment
// methods, refused fields (in the shop's "vos"), phone numbers and the
// WhatsApp markup of a message.

const METHOD_WORDS = {
  efectivo: 'Efectivo',
  transferencia: 'Transferencia',
  tarjeta: 'Tarjeta',
  otro: 'Otro',
  mercadopago: 'Mercado Pago',
  transfer: 'Transferencia',
};

// "online:mercadopago" -> "Mercado Pago (en línea)"; a method typed by hand as it was typed.
export function methodLabel(method) {
  const m = String(method || '').trim();
  if (!m) return '—';
  const online = /^online:(.+)$/i.exec(m);
  if (online) return `${METHOD_WORDS[online[1].toLowerCase()] || online[1]} (en línea)`;
  return METHOD_WORDS[m.toLowerCase()] || m;
}

// ------------------------------------------------------------ refused fields

const num = (ctx, key) => (ctx && ctx[key] !== undefined ? Number(ctx[key]).toLocaleString('es-CL') : '');

// The server's own Spanish messages that speak as "usted" or "tú", reworded.
const REWORDED = [
  [/^Fecha inválida/i, 'Fecha inválida: escribila como DD/MM/AAAA.'],
  [/espera unos segundos/i, 'Esperá unos segundos y probá de nuevo.'],
];

// One refused field (an item of a 422 answer) as the owner reads it.
export function fieldMessage(item) {
  const ctx = item.ctx || {};
  switch (item.type) {
    case 'missing':
      return 'Completá este campo.';
    case 'string_too_short':
      if (Number(ctx.min_length) > 1) return `Escribí al menos ${num(ctx, 'min_length')} caracteres.`;
      return 'No puede quedar vacío.';
    case 'string_too_long':
      return `Es demasiado largo: como mucho ${num(ctx, 'max_length')} caracteres.`;
    case 'greater_than':
      return Number(ctx.gt) === 0 ? 'Tiene que ser mayor que cero.' : `Tiene que ser mayor que ${num(ctx, 'gt')}.`;
    case 'greater_than_equal':
      return Number(ctx.ge) === 0 ? 'No puede ser negativo.' : `Tiene que ser ${num(ctx, 'ge')} o más.`;
    case 'less_than':
      return `Tiene que ser menor que ${num(ctx, 'lt')}.`;
    case 'less_than_equal':
      return `Tiene que ser ${num(ctx, 'le')} o menos.`;
    case 'int_parsing':
    case 'int_type':
    case 'int_from_float':
      return 'Escribí un número entero.';
    case 'float_parsing':
    case 'float_type':
    case 'finite_number':
      return 'Escribí un número.';
    case 'bool_parsing':
    case 'bool_type':
      return 'Elegí sí o no.';
    case 'string_type':
    case 'list_type':
      return 'Este valor no sirve aquí.';
    default: {
      const msg = String(item.msg || '').replace(/^Value error, /, '');
      for (const [re, text] of REWORDED) if (re.test(msg)) return text;
      if (!msg || /^Input should|^Field required/.test(msg)) return 'Revisá este valor.';
      return msg;
    }
  }
}

// A whole answer's detail for the banner, reworded when it is one of the
// server's generic English lines.
export function detailMessage(detail, items, labels = {}) {
  const first = (items || [])[0];
  if (first) {
    const loc = (first.loc || []).filter((p) => p !== 'body' && p !== 'query' && p !== 'path');
    const field = loc.length ? labels[loc[0]] || String(loc[0]) : '';
    return field ? `${field}: ${fieldMessage(first)}` : fieldMessage(first);
  }
  for (const [re, text] of REWORDED) if (re.test(detail || '')) return text;
  return detail;
}

// ------------------------------------------------------------------ phones

// A stored number ("56955765415", "+56 9 5576 5415") in one readable form:
// Chilean mobiles as "+56 9 5576 5415", others as "+<code> <rest>".
export function phoneText(phone) {
  const raw = String(phone || '').trim();
  if (!raw) return '';
  const d = raw.replace(/\D/g, '');
  if (/^569\d{8}$/.test(d)) return `+56 9 ${d.slice(3, 7)} ${d.slice(7)}`;
  if (/^9\d{8}$/.test(d)) return `+56 9 ${d.slice(1, 5)} ${d.slice(5)}`;
  if (/^56\d{9}$/.test(d)) return `+56 ${d.slice(2, 3)} ${d.slice(3, 7)} ${d.slice(7)}`;
  if (raw.startsWith('+') || d.length > 10) return `+${d}`;
  return raw;
}

// Digits of a phone as typed, for matching "9 5576 5415" against "+56955765415".
export function phoneDigits(text) {
  return String(text || '').replace(/\D/g, '');
}

// A number inside a search snippet: digits with the separators a phone is
// typed with, and the snippet's <mark> tags anywhere among them. A second
// group longer than four digits starts another number.
const SNIPPET_NUMBER =
  /(?:<\/?mark>)*\+?(?:<\/?mark>)*\d+(?:(?:<\/?mark>)*[ .-](?:<\/?mark>)*\d{1,4}(?!\d))*(?:<\/?mark>)*/g;

// A search snippet (text with <mark> tags) with each phone number in it
// written as phoneText writes it; a marked number stays marked whole.
export function snippetPhones(snippet) {
  return String(snippet || '').replace(SNIPPET_NUMBER, (seg) => {
    const plain = seg.replace(/<\/?mark>/g, '');
    const digits = phoneDigits(plain).length;
    const shown = phoneText(plain);
    if (digits < 8 || digits > 15 || shown === plain) return seg;
    return /<\/?mark>/.test(seg) ? `<mark>${shown}</mark>` : shown;
  });
}

// --------------------------------------------------------------- messages

// WhatsApp text with its markup drawn: *bold*, _italic_, ~struck~ and
// ```mono```. Built from text nodes only, so a message cannot inject markup.
export function waMarkup(text) {
  const out = document.createElement('span');
  out.className = 'wa-text';
  const re = /(\*[^*\n]+\*|_[^_\n]+_|~[^~\n]+~|```[^`]+```)/g;
  const s = String(text || '');
  let last = 0;
  for (const m of s.matchAll(re)) {
    if (m.index > last) out.append(s.slice(last, m.index));
    const tok = m[0];
    const tag = tok.startsWith('```') ? 'code' : { '*': 'strong', _: 'em', '~': 's' }[tok[0]];
    const inner = tok.startsWith('```') ? tok.slice(3, -3) : tok.slice(1, -1);
    const el = document.createElement(tag);
    el.textContent = inner;
    out.append(el);
    last = m.index + tok.length;
  }
  if (last < s.length) out.append(s.slice(last));
  return out;
}

// Text folded for matching: no case, no accents ("Ángela" matches "angela",
// "munoz" matches "Muñoz").
export function fold(text) {
  return String(text || '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase();
}
