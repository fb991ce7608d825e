// What the owner types, read the way the shop writes it: amounts with "." between
// thousands and "," before decimals ("$4.990" is four thousand nine hundred and
// ninety), and dates as DD/MM/YYYY whatever the browser's language.

const pad = (n) => String(n).padStart(2, '0');

// An amount as typed -> { value } or { error } ({ empty: true } when blank).
// A "$", a currency code and spaces are ignored; exponents, letters and
// dots that do not group thousands are refused rather than guessed.
export function parseAmount(text) {
  const s = String(text ?? '')
    .replace(/[\s\u00a0\u202f]/g, '')
    .replace(/^(-?)(?:CLP|\$)+/i, '$1')
    .replace(/^\$/, '');
  if (!s) return { empty: true };
  if (/[eE]/.test(s) && /\d/.test(s)) {
    return { error: 'Escribí el monto con todas sus cifras, sin «e» (por ejemplo 4.990).' };
  }
  const m = /^(-?)(\d{1,3}(?:\.\d{3})+|\d+)(?:,(\d+))?$/.exec(s);
  if (!m) {
    if (/^-?\d+\.\d{1,2}$/.test(s)) {
      return { error: 'El punto separa los miles: para decimales usá la coma (por ejemplo 4,5).' };
    }
    return { error: 'No es un monto: escribí solo números, por ejemplo 4.990.' };
  }
  const value = Number(`${m[1]}${m[2].replace(/\./g, '')}${m[3] ? `.${m[3]}` : ''}`);
  if (!Number.isFinite(value)) return { error: 'No es un monto: escribí solo números, por ejemplo 4.990.' };
  return { value };
}

// The number as the owner would type it back: 4990 -> "4.990", 12.5 -> "12,5".
export function amountText(v) {
  if (v === null || v === undefined || v === '' || Number.isNaN(Number(v))) return '';
  const n = Number(v);
  const [int, frac] = Math.abs(n).toFixed(2).replace(/0+$/, '').replace(/\.$/, '').split('.');
  return `${n < 0 ? '-' : ''}${groupThousands(int)}${frac ? `,${frac}` : ''}`;
}

export function groupThousands(digits) {
  return String(digits).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
}

// Above this the owner would never type a price or a payment; she is asked first.
export const SANE_MAX = { CLP: 2000000 };
const SANE_MAX_OTHER = 10000;

// Why an amount deserves a second look before it is stored, or '' when it does not.
//   reference: the subscription's price (or the service's), when there is one.
export function oddAmount(value, reference, currency, format) {
  const max = SANE_MAX[currency] ?? SANE_MAX_OTHER;
  const ref = Number(reference || 0);
  if (ref > 0 && value > ref * 10) {
    return `${format(value)} es más de diez veces el precio de la suscripción (${format(ref)}).`;
  }
  if (ref > 0 && value > 0 && value * 10 < ref) {
    return `${format(value)} es menos de la décima parte del precio de la suscripción (${format(ref)}).`;
  }
  if (value > max) return `${format(value)} es un monto muy alto.`;
  return '';
}

// ------------------------------------------------------------------ dates

function validDay(y, m, d) {
  const dt = new Date(y, m - 1, d, 12);
  return dt.getFullYear() === y && dt.getMonth() === m - 1 && dt.getDate() === d;
}

// "1/2/2027", "01-02-2027", "01.02.27" or "2027-02-01" -> "2027-02-01";
// null when it is not a date.
export function parseDate(text) {
  const s = String(text ?? '').trim();
  let y;
  let m;
  let d;
  let r = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(s);
  if (r) [y, m, d] = [Number(r[1]), Number(r[2]), Number(r[3])];
  else if ((r = /^(\d{1,2})[/.-](\d{1,2})[/.-](\d{2}|\d{4})$/.exec(s))) {
    [d, m, y] = [Number(r[1]), Number(r[2]), Number(r[3])];
    if (y < 100) y += 2000;
  } else return null;
  if (!validDay(y, m, d)) return null;
  return `${y}-${pad(m)}-${pad(d)}`;
}

// "01/02/2027 14:30" -> "2027-02-01T14:30" (local time); null when not one.
export function parseDateTime(text) {
  const s = String(text ?? '').trim();
  const r = /^(.+?)[\sT]+(\d{1,2}):(\d{2})$/.exec(s);
  if (!r) return null;
  const day = parseDate(r[1]);
  const hh = Number(r[2]);
  const mm = Number(r[3]);
  if (!day || hh > 23 || mm > 59) return null;
  return `${day}T${pad(hh)}:${pad(mm)}`;
}

// "2027-02-01" -> "01/02/2027"; anything else as it is.
export function dateText(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso || '');
  return m ? `${m[3]}/${m[2]}/${m[1]}` : iso || '';
}
