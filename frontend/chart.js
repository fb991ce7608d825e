// Two small charts drawn by hand: vertical bars with a note under each month
// (the six-month trend) and horizontal bars (income per service).

import { h } from './dom.js';

const NS = 'http://www.w3.org/2000/svg';

function s(tag, attrs, text) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
  if (text !== undefined) el.textContent = text;
  return el;
}

// points: [{ label, value, note }]: bars for `value`, and under each month
// label a short `note` (the count of subscriptions), so nothing overlaps.
export function trendChart(points, { format = String, barLabel = '', noteLabel = '' } = {}) {
  const W = 560;
  const H = 230;
  const pad = { l: 12, r: 12, t: 22, b: 42 };
  const max = Math.max(1, ...points.map((p) => p.value));
  const slot = (W - pad.l - pad.r) / Math.max(1, points.length);
  const bw = Math.min(56, slot * 0.55);
  const ih = H - pad.t - pad.b;
  const svg = s('svg', {
    viewBox: `0 0 ${W} ${H}`,
    class: 'chart',
    role: 'img',
    'aria-label': `${barLabel} de los últimos meses`,
  });
  svg.append(s('line', { x1: pad.l, x2: W - pad.r, y1: H - pad.b, y2: H - pad.b, stroke: '#dde0ea' }));
  points.forEach((p, i) => {
    const cx = pad.l + slot * i + slot / 2;
    const bh = (p.value / max) * ih;
    const y = H - pad.b - bh;
    const bar = s('rect', { x: cx - bw / 2, y, width: bw, height: Math.max(bh, 1), rx: 4, class: 'bar' });
    bar.append(s('title', {}, `${p.label}: ${format(p.value)}`));
    svg.append(bar);
    svg.append(s('text', { x: cx, y: Math.max(y - 6, 12), 'text-anchor': 'middle', class: 'val' }, format(p.value)));
    svg.append(s('text', { x: cx, y: H - 24, 'text-anchor': 'middle', class: 'month' }, p.label));
    if (p.note !== undefined) svg.append(s('text', { x: cx, y: H - 8, 'text-anchor': 'middle' }, String(p.note)));
  });
  const legend = h(
    'div',
    { class: 'legend' },
    h('span', null, h('i', { style: 'background:#4f46e5' }), barLabel),
    noteLabel ? h('span', null, `Debajo de cada mes: ${noteLabel}`) : null,
  );
  return h('div', null, svg, legend);
}

// rows: [{ label, value, icon (element) }]
export function barList(rows, format = String) {
  const max = Math.max(1, ...rows.map((r) => r.value));
  return h(
    'ul',
    { class: 'list bar-list' },
    rows.map((r) =>
      h(
        'li',
        null,
        r.icon || null,
        h(
          'div',
          { class: 'grow' },
          h(
            'div',
            { style: 'display:flex;justify-content:space-between;gap:8px' },
            h('span', null, r.label),
            h('strong', null, format(r.value)),
          ),
          h(
            'div',
            { class: 'progress', style: 'margin:4px 0 0' },
            h('div', { style: `width:${(r.value / max) * 100}%` }),
          ),
        ),
      ),
    ),
  );
}

const MONTHS = {
  jan: 'ene',
  feb: 'feb',
  mar: 'mar',
  apr: 'abr',
  may: 'may',
  jun: 'jun',
  jul: 'jul',
  aug: 'ago',
  sep: 'sep',
  oct: 'oct',
  nov: 'nov',
  dec: 'dic',
};

export function monthLabel(key) {
  return MONTHS[key] || key;
}
