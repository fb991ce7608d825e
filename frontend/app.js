// Kavorin Pro user interface: the frame around every screen (menu, global
// search, WhatsApp status), the hash router that loads each screen's module
// on first use, and the shop's currency for every amount shown.

import { get, qs } from './api.js';
import { h, clear, debounce, markedSnippet } from './dom.js';
import { loadCurrency, waLabel, fmtInt } from './format.js';
import { toastError, flushDeletes } from './dialogs.js';
import { fold, phoneDigits, snippetPhones } from './words.js';
import { mountAlerts } from './alerts.js';

const SCREENS = [
  { path: 'inicio', label: 'Inicio', icon: '🏠', module: './screens/dashboard.js' },
  { path: 'clientes', label: 'Clientes', icon: '👥', module: './screens/clients.js' },
  { path: 'importar', label: 'Importar', icon: '📥', module: './screens/import.js' },
  { path: 'suscripciones', label: 'Suscripciones', icon: '🧾', module: './screens/subscriptions.js' },
  { path: 'cuentas', label: 'Mis Cuentas', icon: '🔐', module: './screens/accounts.js' },
  { path: 'servicios', label: 'Servicios', icon: '📺', module: './screens/services.js' },
  { path: 'pagos', label: 'Pagos', icon: '💵', module: './screens/payments.js' },
  { path: 'actividad', label: 'Actividad', icon: '🕓', module: './screens/activity.js' },
  { path: 'mensajes', label: 'Mensajes', icon: '📨', module: './screens/notifications.js' },
  { path: 'whatsapp', label: 'WhatsApp', icon: '💬', module: './screens/whatsapp.js' },
  { path: 'finanzas', label: 'Finanzas', icon: '📊', module: './screens/finance.js' },
  { path: 'ajustes', label: 'Ajustes', icon: '⚙️', module: './screens/settings.js' },
  { path: 'respaldos', label: 'Respaldos', icon: '💾', module: './screens/backups.js' },
];

const GROUP_LABELS = {
  client: 'Clientes',
  service: 'Servicios',
  account: 'Cuentas',
  subscription: 'Suscripciones',
  payment: 'Pagos',
};

// The client's name in a hit's title ("Ana Pérez · Netflix").
const nameOf = (hit) => encodeURIComponent(String(hit.title || '').split(' · ')[0]);

// Where a search hit opens; a subscription or a payment opens its list
// filtered to that person, so the record is on the first page.
const HIT_ROUTES = {
  client: (hit) => `#/clientes/${hit.id}`,
  service: (hit) => `#/servicios?id=${hit.id}`,
  account: (hit) => `#/cuentas?id=${hit.id}`,
  subscription: (hit) => `#/suscripciones?id=${hit.id}&q=${nameOf(hit)}`,
  payment: (hit) => `#/pagos?id=${hit.id}&q=${nameOf(hit)}`,
};

// How well a hit's title answers the query: every word at the start of a
// word of the title beats words found inside it; a client beats the other
// records of the same person.
function hitScore(type, hit, q) {
  const title = fold(hit.title);
  const words = fold(q).split(/\s+/).filter(Boolean);
  const titleWords = title.split(/[\s·—-]+/);
  let score = 0;
  if (words.length && words.every((w) => titleWords.some((t) => t.startsWith(w)))) score += 4;
  else if (words.length && words.every((w) => title.includes(w))) score += 2;
  if (phoneDigits(q).length >= 6 && type === 'client') score += 4;
  if (type === 'client') score += 1;
  return score;
}

// A phone as people type it ("9 5576 5415", "+56 9 5576 5415") is searched
// as the digits a number may be stored with, with and without the country
// code; any other text as typed.
function searchTexts(q) {
  const digits = phoneDigits(q);
  if (!/^[\d\s+().-]+$/.test(q) || digits.length < 8) return [q];
  const national = digits.replace(/^56(?=9\d{8}$)/, '');
  return [...new Set([digits, national, /^9\d{8}$/.test(national) ? `56${national}` : digits])];
}

// One search answer from one or more queries, each hit once.
async function searchAll(q) {
  const answers = await Promise.all(searchTexts(q).map((text) => get(`/api/search${qs({ q: text, limit: 8 })}`)));
  if (answers.length === 1) return answers[0];
  const groups = {};
  const seen = new Set();
  for (const a of answers) {
    for (const [type, hits] of Object.entries(a.groups || {})) {
      for (const hit of hits) {
        if (seen.has(`${type}:${hit.id}`)) continue;
        seen.add(`${type}:${hit.id}`);
        (groups[type] = groups[type] || []).push(hit);
      }
    }
  }
  return { query: q, total: seen.size, groups, error: answers.every((a) => a.error) ? answers[0].error : undefined };
}

// The groups of an answer, best match first: hits are ranked within the
// answer's order, and the group of the best hit comes first.
export function rankGroups(groups, q) {
  const list = Object.entries(groups || {}).map(([type, hits], order) => {
    const ranked = hits
      .map((hit, i) => ({ hit, i, score: hitScore(type, hit, q) }))
      .sort((a, b) => b.score - a.score || a.i - b.i)
      .map((x) => ({ ...x.hit, score: x.score }));
    return { type, hits: ranked, order, best: ranked.length ? ranked[0].score : -1 };
  });
  list.sort((a, b) => b.best - a.best || a.order - b.order);
  return list.map((g) => [g.type, g.hits]);
}

const main = h('main', { id: 'main', class: 'content', tabindex: '-1' });
const navLinks = {};
const waPill = h('a', { class: 'wa-pill', href: '#/whatsapp', title: 'Estado de WhatsApp' }, 'WhatsApp…');
const queuePill = h('a', { class: 'queue-pill', href: '#/mensajes', hidden: true });

function buildShell() {
  const nav = h(
    'nav',
    { class: 'sidebar', 'aria-label': 'Menú principal' },
    h(
      'div',
      { class: 'brand' },
      h('span', { class: 'brand-mark' }, 'K'),
      h('span', { class: 'nav-label' }, 'Kavorin Pro'),
    ),
    h(
      'ul',
      null,
      SCREENS.map((s) => {
        const a = h(
          'a',
          { href: `#/${s.path}`, title: s.label },
          h('span', { class: 'nav-icon', 'aria-hidden': 'true' }, s.icon),
          h('span', { class: 'nav-label' }, s.label),
        );
        navLinks[s.path] = a;
        return h('li', null, a);
      }),
    ),
  );
  const alerts = mountAlerts();
  const top = h(
    'div',
    { class: 'topbar' },
    buildSearch(),
    h('div', { class: 'top-status' }, alerts.bell, queuePill, waPill),
  );
  const app = document.getElementById('app');
  clear(app);
  app.className = 'shell';
  app.append(
    h(
      'a',
      {
        class: 'skip',
        href: '#main',
        onclick: (e) => {
          e.preventDefault();
          main.focus();
        },
      },
      'Saltar al contenido',
    ),
    nav,
    h('div', { class: 'page' }, top, alerts.banner, main),
  );
}

// ------------------------------------------------------------ global search

function buildSearch() {
  const input = h('input', {
    type: 'search',
    id: 'global-search',
    placeholder: 'Buscar clientes, cuentas, pagos…  (Ctrl+K)',
    'aria-label': 'Buscar en todo',
    role: 'combobox',
    'aria-expanded': 'false',
    'aria-controls': 'search-results',
    autocomplete: 'off',
  });
  const panel = h('div', { id: 'search-results', class: 'search-results', role: 'listbox', hidden: true });
  let seq = 0;
  let active = -1;

  const close = () => {
    panel.hidden = true;
    seq++;
    input.setAttribute('aria-expanded', 'false');
    active = -1;
  };
  const options = () => [...panel.querySelectorAll('[role=option]')];
  const highlight = (i) => {
    const opts = options();
    opts.forEach((o, j) => o.setAttribute('aria-selected', j === i ? 'true' : 'false'));
    active = i;
    if (opts[i]) opts[i].scrollIntoView({ block: 'nearest' });
  };

  let shownFor = null;
  const search = async () => {
    const q = input.value.trim();
    const mine = ++seq;
    if (q.length < 2) return close();
    let res;
    try {
      res = await searchAll(q);
    } catch (err) {
      if (mine !== seq) return;
      clear(panel).append(h('div', { class: 'search-empty' }, err.detail || 'No se pudo buscar.'));
      panel.hidden = false;
      return;
    }
    if (mine !== seq) return;
    clear(panel);
    const groups = rankGroups(res.groups, q);
    if (res.error) panel.append(h('div', { class: 'search-empty' }, 'La búsqueda no está disponible ahora.'));
    else if (!groups.length) panel.append(h('div', { class: 'search-empty' }, `No encontramos nada con «${q}».`));
    for (const [type, hits] of groups) {
      panel.append(h('div', { class: 'search-group' }, GROUP_LABELS[type] || type));
      for (const hit of hits) {
        const href = (HIT_ROUTES[type] || (() => '#/inicio'))(hit);
        panel.append(
          h(
            'a',
            {
              href,
              role: 'option',
              class: 'search-hit',
              'aria-selected': 'false',
              onclick: () => {
                close();
                input.value = '';
                input.blur();
              },
            },
            h('strong', null, hit.title),
            hit.snippet ? markedSnippet(type === 'client' ? snippetPhones(hit.snippet) : hit.snippet) : null,
          ),
        );
      }
    }
    panel.hidden = false;
    input.setAttribute('aria-expanded', 'true');
    active = -1;
    shownFor = q;
  };
  const run = debounce(search, 220);

  input.addEventListener('input', run);
  // Another screen opened (a link, the menu, the keyboard): the list goes.
  window.addEventListener('hashchange', () => {
    if (!panel.hidden) close();
  });
  input.addEventListener('keydown', (e) => {
    const opts = options();
    if (e.key === 'ArrowDown' && opts.length) {
      e.preventDefault();
      highlight((active + 1) % opts.length);
    } else if (e.key === 'ArrowUp' && opts.length) {
      e.preventDefault();
      highlight((active - 1 + opts.length) % opts.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      open();
    } else if (e.key === 'Escape') {
      close();
    }
  });
  // Enter opens the highlighted hit, else the best one, searching first when
  // the list does not answer what is typed yet.
  async function open() {
    if (shownFor !== input.value.trim() || panel.hidden) await search();
    const target = options()[active >= 0 ? active : 0];
    if (!target) return;
    location.hash = target.getAttribute('href');
    close();
    input.value = '';
    input.blur();
  }
  input.addEventListener('blur', () =>
    setTimeout(() => {
      if (!panel.contains(document.activeElement)) close();
    }, 150),
  );
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
      e.preventDefault();
      input.focus();
      input.select();
    }
  });
  return h('div', { class: 'search' }, input, panel);
}

// ------------------------------------------------------------------ status

async function refreshHealth() {
  try {
    const hl = await get('/api/health');
    waPill.textContent = `WhatsApp: ${waLabel(hl.wa_status)}`;
    waPill.className = `wa-pill ${hl.wa_status === 'connected' ? 'ok' : 'warn'}`;
    const n = hl.pending_notifications || 0;
    queuePill.hidden = n === 0;
    queuePill.textContent = `${fmtInt(n)} ${n === 1 ? 'mensaje pendiente' : 'mensajes pendientes'}`;
  } catch {
    waPill.textContent = 'Sin conexión con Kavorin';
    waPill.className = 'wa-pill bad';
  }
}

// ------------------------------------------------------------------ router

let leaveHandlers = [];
let renderSeq = 0;

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const [pathPart, queryPart = ''] = raw.split('?');
  const parts = pathPart.split('/').filter(Boolean);
  return { parts, query: Object.fromEntries(new URLSearchParams(queryPart)) };
}

async function render() {
  const mine = ++renderSeq;
  await flushDeletes();
  for (const fn of leaveHandlers) {
    try {
      fn();
    } catch {
      /* a screen's clean-up must not stop the next screen */
    }
  }
  leaveHandlers = [];
  const { parts, query } = parseHash();
  const screen = SCREENS.find((s) => s.path === parts[0]) || SCREENS[0];
  for (const [path, a] of Object.entries(navLinks)) {
    if (path === screen.path) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.title = `${screen.label} · Kavorin Pro`;
  clear(main).append(h('p', { class: 'loading' }, 'Cargando…'));
  try {
    const mod = await import(screen.module);
    if (mine !== renderSeq) return;
    const root = h('div', { class: `screen screen-${screen.path}` });
    const ctx = {
      params: parts.slice(1),
      query,
      onLeave: (fn) => leaveHandlers.push(fn),
      refreshStatus: refreshHealth,
      current: () => mine === renderSeq,
    };
    await mod.default(root, ctx);
    if (mine !== renderSeq) return;
    clear(main).append(root);
  } catch (err) {
    if (mine !== renderSeq) return;
    clear(main).append(
      h(
        'div',
        { class: 'alert alert-error', role: 'alert' },
        err.detail || `No se pudo abrir esta pantalla: ${err.message}`,
      ),
    );
    if (!err.detail) toastError(err);
  }
}

// Every screen's module is fetched once the first screen is drawn, so that the
// first click on another screen waits for its data only. A module that fails
// to load here is asked for again, and its error shown, when its screen opens.
function prefetchScreens() {
  for (const s of SCREENS) import(s.module).catch(() => {});
}

buildShell();
window.addEventListener('hashchange', render);
loadCurrency()
  .then(render)
  .then(() => setTimeout(prefetchScreens, 300));
refreshHealth();
setInterval(refreshHealth, 20000);
