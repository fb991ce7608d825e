// A month calendar beside a date field typed as DD/MM/AAAA: a small button
// opens it, and the day chosen with a click or the keyboard is written into
// the field as if typed (with its input and change events), so the field
// stays the one place the date lives and its checks run as usual.
//
// Days are calendar dates: year, month and day numbers, counted as days from
// 1970-01-01. No Date at a local midnight is ever made: in America/Santiago
// some midnights do not exist (00:00 -> 01:00 in September) and a day may
// last 25 hours, so adding days to one drifts. Only "today" reads the
// computer's clock, through the local day of now.

import { h } from './dom.js';
import { parseDate } from './amount.js';
import { MONTH_NAMES } from './format.js';

const WEEKDAYS = [
  ['lu', 'lunes'],
  ['ma', 'martes'],
  ['mi', 'miércoles'],
  ['ju', 'jueves'],
  ['vi', 'viernes'],
  ['sá', 'sábado'],
  ['do', 'domingo'],
];

const pad = (n) => String(n).padStart(2, '0');
const div = (a, b) => Math.floor(a / b);

// Days from 1970-01-01 to a date of the Gregorian calendar, and back.
function dayNumber(y, m, d) {
  const yy = m <= 2 ? y - 1 : y;
  const era = div(yy, 400);
  const yoe = yy - era * 400;
  const doy = div(153 * (m + (m > 2 ? -3 : 9)) + 2, 5) + d - 1;
  return era * 146097 + yoe * 365 + div(yoe, 4) - div(yoe, 100) + doy - 719468;
}

function civil(n) {
  const z = n + 719468;
  const era = div(z, 146097);
  const doe = z - era * 146097;
  const yoe = div(doe - div(doe, 1460) + div(doe, 36524) - div(doe, 146096), 365);
  const doy = doe - (365 * yoe + div(yoe, 4) - div(yoe, 100));
  const mp = div(5 * doy + 2, 153);
  const m = mp < 10 ? mp + 3 : mp - 9;
  return { y: yoe + era * 400 + (m <= 2 ? 1 : 0), m, d: doy - div(153 * mp + 2, 5) + 1 };
}

// 0 for Monday … 6 for Sunday (1970-01-01 was a Thursday).
const weekday = (n) => (((n + 3) % 7) + 7) % 7;

function monthLength(y, m) {
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1];
}

// The same day `k` months later (or earlier), kept inside shorter months.
function addMonths(n, k) {
  const { y, m, d } = civil(n);
  const t = y * 12 + (m - 1) + k;
  const [ty, tm] = [div(t, 12), (((t % 12) + 12) % 12) + 1];
  return dayNumber(ty, tm, Math.min(d, monthLength(ty, tm)));
}

function today() {
  const now = new Date();
  return dayNumber(now.getFullYear(), now.getMonth() + 1, now.getDate());
}

const dayName = (n) => {
  const { y, m, d } = civil(n);
  return `${WEEKDAYS[weekday(n)][1]} ${d} de ${MONTH_NAMES[m - 1]} de ${y}`;
};

// The day a field's text names (its first word for a date and time), or null.
function typedDay(text) {
  const iso = parseDate(
    String(text || '')
      .trim()
      .split(/[\sT]+/)[0],
  );
  if (!iso) return null;
  const [y, m, d] = iso.split('-').map(Number);
  return dayNumber(y, m, d);
}

// The HH:MM a date-and-time field's text ends with, or null.
function typedTime(text) {
  const r = /[\sT](\d{1,2}):(\d{2})\s*$/.exec(String(text || ''));
  if (!r || Number(r[1]) > 23 || Number(r[2]) > 59) return null;
  return `${pad(r[1])}:${r[2]}`;
}

function nowTime() {
  const now = new Date();
  return `${pad(now.getHours())}:${pad(now.getMinutes())}`;
}

// The text field with its calendar button beside it.
//   time: the field holds a date and a time ("DD/MM/AAAA HH:MM"); choosing a
//         day keeps the time typed, or takes the time of now when there is none
//   label: the field's name, for the calendar's name
export function dateField(input, { time = false, label = '' } = {}) {
  return h('div', { class: 'date-field' }, input, calendarButton(input, { time, label }));
}

export function calendarButton(input, { time = false, label = '' } = {}) {
  // Named apart from its field, whose name stays the field's own.
  const btn = h(
    'button',
    {
      type: 'button',
      class: 'date-btn',
      'aria-label': 'Abrir el calendario',
      title: 'Abrir el calendario',
      'aria-haspopup': 'dialog',
      'aria-expanded': 'false',
    },
    '📅',
  );
  let open = null;
  const toggle = () => {
    if (open) open.close();
    else
      open = openCalendar(input, btn, { time, label }, () => {
        open = null;
      });
  };
  btn.addEventListener('click', toggle);
  // Alt+↓ opens it from the field, as it does for a list.
  input.addEventListener('keydown', (e) => {
    if (e.altKey && e.key === 'ArrowDown' && !open) {
      e.preventDefault();
      toggle();
    }
  });
  return btn;
}

let seq = 0;

function openCalendar(input, btn, { time, label }, onClosed) {
  const id = `cal-${++seq}`;
  const now = today();
  const selected = typedDay(input.value);
  let focus = selected ?? now;
  // Inside the dialog that holds the field, as the page behind a dialog
  // takes no clicks.
  const host = input.closest('dialog') || document.body;

  const monthSel = h(
    'select',
    { 'aria-label': 'Mes' },
    MONTH_NAMES.map((name, i) => h('option', { value: String(i + 1) }, name)),
  );
  const yearSel = h('select', { 'aria-label': 'Año' });
  const nav = (text, name, k) =>
    h(
      'button',
      { type: 'button', class: 'cal-nav', 'aria-label': name, title: name, onclick: () => show(addMonths(focus, k)) },
      text,
    );
  const cells = [];
  const body = h('tbody');
  for (let w = 0; w < 6; w++) {
    const row = h('tr');
    for (let i = 0; i < 7; i++) {
      const td = h('td', { role: 'gridcell', tabindex: '-1' });
      td.addEventListener('click', () => choose(Number(td.dataset.day)));
      cells.push(td);
      row.append(td);
    }
    body.append(row);
  }
  const grid = h(
    'table',
    { class: 'cal-grid', role: 'grid', id: `${id}-grid` },
    h(
      'thead',
      null,
      h(
        'tr',
        null,
        WEEKDAYS.map(([short, name]) => h('th', { scope: 'col', abbr: name, title: name }, short)),
      ),
    ),
    body,
  );
  const pop = h(
    'div',
    {
      class: 'calendar',
      id,
      role: 'dialog',
      'aria-modal': 'false',
      'aria-label': label ? `Calendario: ${label}` : 'Calendario',
    },
    h('div', { class: 'cal-head' }, nav('‹', 'Mes anterior', -1), monthSel, yearSel, nav('›', 'Mes siguiente', 1)),
    grid,
    h(
      'div',
      { class: 'cal-foot' },
      h('button', { type: 'button', class: 'btn btn-small', onclick: () => choose(today()) }, 'Hoy'),
      h('button', { type: 'button', class: 'btn btn-small', onclick: () => close(true) }, 'Cerrar'),
    ),
  );

  // Draws the month of `n` with `n` as the day the keyboard is on.
  function show(n, { moveFocus = false } = {}) {
    focus = n;
    const { y, m } = civil(n);
    const first = dayNumber(y, m, 1);
    const start = first - weekday(first);
    cells.forEach((td, i) => {
      const day = start + i;
      const c = civil(day);
      td.textContent = String(c.d);
      td.dataset.day = String(day);
      td.setAttribute('aria-label', dayName(day));
      td.setAttribute('aria-selected', day === selected ? 'true' : 'false');
      td.tabIndex = day === focus ? 0 : -1;
      td.classList.toggle('cal-other', c.m !== m);
      if (day === now) td.setAttribute('aria-current', 'date');
      else td.removeAttribute('aria-current');
    });
    grid.setAttribute('aria-label', `${MONTH_NAMES[m - 1]} de ${y}`);
    monthSel.value = String(m);
    const [lo, hi] = [Math.min(y, civil(now).y) - 10, Math.max(y, civil(now).y) + 10];
    yearSel.replaceChildren(
      ...Array.from({ length: hi - lo + 1 }, (_, i) => h('option', { value: String(lo + i) }, String(lo + i))),
    );
    yearSel.value = String(y);
    if (moveFocus) cells[focus - start].focus();
  }

  function choose(n) {
    const { y, m, d } = civil(n);
    const day = `${pad(d)}/${pad(m)}/${y}`;
    input.value = time ? `${day} ${typedTime(input.value) || nowTime()}` : day;
    close(true);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }

  // Also when the dialog holding the field closed and took the calendar with it.
  let closed = false;
  function close(refocus = false) {
    if (closed) return;
    closed = true;
    pop.remove();
    btn.setAttribute('aria-expanded', 'false');
    btn.removeAttribute('aria-controls');
    document.removeEventListener('pointerdown', outside, true);
    window.removeEventListener('resize', place);
    document.removeEventListener('scroll', place, true);
    if (host instanceof HTMLDialogElement) host.removeEventListener('close', gone);
    if (refocus) input.focus();
    onClosed();
  }
  const gone = () => close();
  const outside = (e) => {
    if (!pop.contains(e.target) && !btn.contains(e.target)) close();
  };

  // Fixed to the window beside the field (below it, or above when there is
  // no room below), so neither a dialog nor a scrolling box clips it.
  function place() {
    if (!input.isConnected) return close();
    const r = (btn.parentElement || input).getBoundingClientRect();
    const [w, ht] = [pop.offsetWidth, pop.offsetHeight];
    const [vw, vh] = [document.documentElement.clientWidth, window.innerHeight];
    const below = vh - r.bottom - 8;
    const above = r.top - 8;
    let top = below >= ht + 4 || below >= above ? r.bottom + 4 : r.top - ht - 4;
    top = Math.max(8, Math.min(top, vh - ht - 8));
    const left = Math.max(8, Math.min(r.left, vw - w - 8));
    pop.style.top = `${Math.round(top)}px`;
    pop.style.left = `${Math.round(left)}px`;
  }

  const keys = {
    ArrowLeft: () => focus - 1,
    ArrowRight: () => focus + 1,
    ArrowUp: () => focus - 7,
    ArrowDown: () => focus + 7,
    Home: () => focus - weekday(focus),
    End: () => focus + 6 - weekday(focus),
    PageUp: (e) => addMonths(focus, e.shiftKey ? -12 : -1),
    PageDown: (e) => addMonths(focus, e.shiftKey ? 12 : 1),
  };
  grid.addEventListener('keydown', (e) => {
    if (keys[e.key]) {
      e.preventDefault();
      show(keys[e.key](e), { moveFocus: true });
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      choose(focus);
    }
  });
  pop.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    // Only the calendar closes, not the dialog holding the form.
    e.preventDefault();
    e.stopPropagation();
    close(true);
  });
  // Tabbing past its buttons leaves it.
  pop.addEventListener('focusout', (e) => {
    if (e.relatedTarget && !pop.contains(e.relatedTarget) && e.relatedTarget !== btn) close();
  });
  const pickMonth = (y, m) => show(dayNumber(y, m, Math.min(civil(focus).d, monthLength(y, m))));
  monthSel.addEventListener('change', () => pickMonth(civil(focus).y, Number(monthSel.value)));
  yearSel.addEventListener('change', () => pickMonth(Number(yearSel.value), civil(focus).m));

  host.append(pop);
  show(focus);
  place();
  btn.setAttribute('aria-expanded', 'true');
  btn.setAttribute('aria-controls', id);
  document.addEventListener('pointerdown', outside, true);
  window.addEventListener('resize', place);
  document.addEventListener('scroll', place, true);
  if (host instanceof HTMLDialogElement) host.addEventListener('close', gone);
  cells.find((td) => td.tabIndex === 0).focus();
  return { close: () => close() };
}
