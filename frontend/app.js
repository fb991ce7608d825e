// Kavorin Pro user interface: the frame around every screen (menu, global
// search, WhatsApp status), the hash router that loads each screen's module
// on first use, and the shop's currency for every amount shown.

import { get, qs } from './api.js';
import { h, clear, loadCurrency, debounce, markedSnippet, toastError, waLabel } from './ui.js';

const SCREENS = [
  { path: 'inicio', label: 'Inicio', icon: '🏠', module: './screens/dashboard.js' },
  { path: 'clientes', label: 'Clientes', icon: '👥', module: './screens/clients.js' },
  { path: 'importar', label: 'Importar', icon: '📥', module: './screens/import.js' },
  { path: 'suscripciones', label: 'Suscripciones', icon: '🧾', module: './screens/subscriptions.js' },
  { path: 'cuentas', label: 'Mis Cuentas', icon: '🔐', module: './screens/accounts.js' },
  { path: 'servicios', label: 'Servicios', icon: '📺', module: './screens/services.js' },
  { path: 'pagos', label: 'Pagos', icon: '💵', module: './screens/payments.js' },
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

// Where a search hit opens.
const HIT_ROUTES = {
  client: (id) => `#/clientes/${id}`,
  service: (id) => `#/servicios?id=${id}`,
  account: (id) => `#/cuentas?id=${id}`,
  subscription: (id) => `#/suscripciones?id=${id}`,
  payment: (id) => `#/pagos?id=${id}`,
};

const main = h('main', { id: 'main', class: 'content', tabindex: '-1' });
const navLinks = {};
const waPill = h('a', { class: 'wa-pill', href: '#/whatsapp', title: 'Estado de WhatsApp' }, 'WhatsApp…');
const queuePill = h('a', { class: 'queue-pill', href: '#/mensajes', hidden: true });

function buildShell() {
  const nav = h(
    'nav',
    { class: 'sidebar', 'aria-label': 'Menú principal' },
    h('div', { class: 'brand' }, h('span', { class: 'brand-mark' }, 'K'), h('span', { class: 'nav-label' }, 'Kavorin Pro')),
    h(
      'ul',
      null,
      SCREENS.map((s) => {
        const a = h('a', { href: `#/${s.path}`, title: s.label }, h('span', { class: 'nav-icon', 'aria-hidden': 'true' }, s.icon), h('span', { class: 'nav-label' }, s.label));
        navLinks[s.path] = a;
        return h('li', null, a);
      }),
    ),
  );
  const top = h('div', { class: 'topbar' }, buildSearch(), h('div', { class: 'top-status' }, queuePill, waPill));
  const app = document.getElementById('app');
  clear(app);
  app.className = 'shell';
  app.append(h('a', { class: 'skip', href: '#main', onclick: (e) => { e.preventDefault(); main.focus(); } }, 'Saltar al contenido'), nav, h('div', { class: 'page' }, top, main));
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

  const run = debounce(async () => {
    const q = input.value.trim();
    const mine = ++seq;
    if (q.length < 2) return close();
    let res;
    try {
      res = await get(`/api/search${qs({ q, limit: 8 })}`);
    } catch (err) {
      if (mine !== seq) return;
      clear(panel).append(h('div', { class: 'search-empty' }, err.detail || 'No se pudo buscar.'));
      panel.hidden = false;
      return;
    }
    if (mine !== seq) return;
    clear(panel);
    const groups = Object.entries(res.groups || {});
    if (res.error) panel.append(h('div', { class: 'search-empty' }, 'La búsqueda no está disponible ahora.'));
    else if (!groups.length) panel.append(h('div', { class: 'search-empty' }, `No encontramos nada con «${q}».`));
    for (const [type, hits] of groups) {
      panel.append(h('div', { class: 'search-group' }, GROUP_LABELS[type] || type));
      for (const hit of hits) {
        const href = (HIT_ROUTES[type] || (() => '#/inicio'))(hit.id);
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
            hit.snippet ? markedSnippet(hit.snippet) : null,
          ),
        );
      }
    }
    panel.hidden = false;
    input.setAttribute('aria-expanded', 'true');
    active = -1;
  }, 220);

  input.addEventListener('input', run);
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
      const target = opts[active >= 0 ? active : 0];
      if (target) {
        location.hash = target.getAttribute('href');
        close();
        input.value = '';
        input.blur();
      }
    } else if (e.key === 'Escape') {
      close();
    }
  });
  input.addEventListener('blur', () => setTimeout(() => {
    if (!panel.contains(document.activeElement)) close();
  }, 150));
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
    queuePill.textContent = `${n} ${n === 1 ? 'mensaje pendiente' : 'mensajes pendientes'}`;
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
    clear(main).append(h('div', { class: 'alert alert-error', role: 'alert' }, err.detail || `No se pudo abrir esta pantalla: ${err.message}`));
    if (!err.detail) toastError(err);
  }
}

buildShell();
window.addEventListener('hashchange', render);
loadCurrency().then(render);
refreshHealth();
setInterval(refreshHealth, 20000);
