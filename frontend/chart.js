// Two small charts drawn by hand: vertical bars with an optional line on its
// own scale (the six-month trend) and horizontal bars (income per service).

import { h } from './ui.js';

const NS = 'http://www.w3.org/2000/svg';

function s(tag, attrs, text) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
  if (text !== undefined) el.textContent = text;
  return el;
}

// points: [{ label, value, line }]; format(value) for the bar labels.
export function trendChart(points, { format = String, lineLabel = '', barLabel = '' } = {}) {
  const W = 560;
  const H = 220;
  const pad = { l: 12, r: 12, t: 24, b: 28 };
  const max = Math.max(1, ...points.map((p) => p.value));
  const maxLine = Math.max(1, ...points.map((p) => p.line || 0));
  const slot = (W - pad.l - pad.r) / Math.max(1, points.length);
  const bw = Math.min(56, slot * 0.55);
  const ih = H - pad.t - pad.b;
  const svg = s('svg', { viewBox: `0 0 ${W} ${H}`, class: 'chart', role: 'img', 'aria-label': `${barLabel} y ${lineLabel} de los últimos meses` });
  svg.append(s('line', { x1: pad.l, x2: W - pad.r, y1: H - pad.b, y2: H - pad.b, stroke: '#dde0ea' }));
  const linePts = [];
  points.forEach((p, i) => {
    const cx = pad.l + slot * i + slot / 2;
    const bh = (p.value / max) * ih;
    const y = H - pad.b - bh;
    const bar = s('rect', { x: cx - bw / 2, y, width: bw, height: Math.max(bh, 1), rx: 4, class: 'bar' });
    bar.append(s('title', {}, `${p.label}: ${format(p.value)}`));
    svg.append(bar);
    // The amount sits inside a tall bar, above a short one, clear of the line.
    const inside = bh > 26;
    svg.append(s('text', { x: cx, y: inside ? y + 16 : Math.max(y - 6, 12), 'text-anchor': 'middle', class: inside ? 'val-in' : 'val' }, format(p.value)));
    svg.append(s('text', { x: cx, y: H - 8, 'text-anchor': 'middle' }, p.label));
    if (p.line !== undefined) linePts.push([cx, H - pad.b - ((p.line || 0) / maxLine) * ih * 0.9]);
  });
  if (linePts.length) {
    svg.append(s('polyline', { points: linePts.map((q) => q.join(',')).join(' '), class: 'line' }));
    linePts.forEach(([x, y], i) => {
      const dot = s('circle', { cx: x, cy: y, r: 4, class: 'dot' });
      dot.append(s('title', {}, `${points[i].label}: ${points[i].line} ${lineLabel}`));
      svg.append(dot);
    });
  }
  const legend = h(
    'div',
    { class: 'legend' },
    h('span', null, h('i', { style: 'background:#4f46e5' }), barLabel),
    linePts.length ? h('span', null, h('i', { style: 'background:#f59e0b' }), lineLabel) : null,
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
          h('div', { style: 'display:flex;justify-content:space-between;gap:8px' }, h('span', null, r.label), h('strong', null, format(r.value))),
          h('div', { class: 'progress', style: 'margin:4px 0 0' }, h('div', { style: `width:${(r.value / max) * 100}%` })),
        ),
      ),
    ),
  );
}

const MONTHS = { jan: 'ene', feb: 'feb', mar: 'mar', apr: 'abr', may: 'may', jun: 'jun', jul: 'jul', aug: 'ago', sep: 'sep', oct: 'oct', nov: 'nov', dec: 'dic' };

export function monthLabel(key) {
  return MONTHS[key] || key;
}
