// Dialogs and notices: the notices at the bottom of the page (with the
// undo of a delete), busy buttons, a section whose data could not be
// loaded, one request per chosen row with its progress and its outcome,
// copying to the clipboard, a dialog that holds content and one that
// confirms.

import { ApiError } from './api.js';
import { h, button } from './dom.js';
import { fmtInt, plural } from './format.js';

let toastHost = null;

// A notice at the bottom of the page, away from the rows' buttons; at most
// three at a time. `action` ({ label, run }) adds a button (for undo).
export function toast(message, kind = 'ok', ms = 4500, action = null) {
  if (!toastHost) {
    toastHost = h('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.append(toastHost);
  }
  const t = h('div', { class: `toast toast-${kind}` }, h('span', { class: 'grow' }, message));
  if (action) {
    t.append(
      h(
        'button',
        {
          type: 'button',
          class: 'toast-action',
          onclick: () => {
            t.remove();
            action.run();
          },
        },
        action.label,
      ),
    );
  }
  const close = h('button', { type: 'button', class: 'toast-close', 'aria-label': 'Cerrar aviso' }, '✕');
  close.addEventListener('click', () => t.remove());
  t.append(close);
  toastHost.append(t);
  while (toastHost.children.length > 3) toastHost.firstChild.remove();
  setTimeout(() => t.remove(), ms);
  return t;
}

const pendingDeletes = new Set();

// A delete that waits a few seconds for "Deshacer" before it reaches the
// server. `hide()` takes the record off the screen at once, `restore()`
// puts it back when undone, `run()` deletes it; leaving the page deletes
// at once what is still waiting, and its notice goes (an undo once the
// delete is sent would undo nothing).
export function deleteWithUndo({ message, hide, restore, run, seconds = 6 }) {
  let timer = null;
  let notice = null;
  const job = {
    flush: async () => {
      clearTimeout(timer);
      if (!pendingDeletes.delete(job)) return;
      if (notice) notice.remove();
      try {
        await run();
      } catch (err) {
        if (restore) restore();
        toastError(err);
      }
    },
  };
  pendingDeletes.add(job);
  if (hide) hide();
  timer = setTimeout(job.flush, seconds * 1000);
  notice = toast(message, 'ok', seconds * 1000, {
    label: 'Deshacer',
    run: () => {
      clearTimeout(timer);
      if (!pendingDeletes.delete(job)) {
        toast('Ya se eliminó; no se puede deshacer.', 'error');
        return;
      }
      if (restore) restore();
      toast('Listo, no se eliminó.');
    },
  });
  return job;
}

// Sends every delete still waiting for its undo (before a screen reloads or the page closes).
export async function flushDeletes() {
  await Promise.all([...pendingDeletes].map((j) => j.flush()));
}
window.addEventListener('pagehide', () => flushDeletes());

export function toastError(err) {
  toast(err instanceof ApiError ? err.detail : String(err.message || err), 'error', 8000);
}

// Runs `fn` with `btn` disabled and showing `busyText`; a second click
// while it runs does nothing. Returns fn's result.
export async function busy(btn, fn, busyText) {
  if (btn.dataset.busy) return undefined;
  btn.dataset.busy = '1';
  const label = btn.textContent;
  btn.disabled = true;
  btn.setAttribute('aria-busy', 'true');
  if (busyText) btn.textContent = busyText;
  try {
    return await fn();
  } finally {
    delete btn.dataset.busy;
    btn.disabled = false;
    btn.removeAttribute('aria-busy');
    btn.textContent = label;
  }
}

// Fills `host` with what `draw(data)` builds once `load()` answers. When the
// request fails the section says so, in place of its content, with a button
// that tries again; the rest of the screen goes on working. `what` names the
// data ("los pagos"). Resolves with the data, or null when it failed.
export async function loadInto(host, what, load, draw) {
  let data;
  try {
    data = await load();
  } catch (err) {
    const again = button(
      'Reintentar',
      () => busy(again, () => loadInto(host, what, load, draw), 'Reintentando…'),
      'btn-small',
    );
    const detail = err instanceof ApiError ? err.detail : String(err.message || err);
    host.replaceChildren(
      h(
        'div',
        { class: 'alert alert-warn load-failed', role: 'alert' },
        h('span', { class: 'grow' }, `No pudimos cargar ${what}; reintentá.`, detail ? h('small', null, detail) : null),
        again,
      ),
    );
    return null;
  }
  host.replaceChildren(...[draw(data)].flat().filter(Boolean));
  return data;
}

const reason = (err) => {
  const text = err instanceof ApiError ? err.detail : String(err.message || err);
  return /[.!?]$/.test(text) ? text : `${text}.`;
};

// Sends `send(item)` for each item in turn, calling `onProgress(i, n)`
// before the i-th of n. A refusal of one item (any other 4xx) is counted and
// the rest go on; a lost session (401), a server error (5xx) or a lost
// connection stops the run there, as the items after it would fail alike.
// Resolves with { done, failed: [{ item, err }], stopped: err or null, left }.
export async function sendEach(items, send, onProgress) {
  const out = { done: 0, failed: [], stopped: null, left: 0 };
  for (const [i, item] of items.entries()) {
    if (onProgress) onProgress(i + 1, items.length);
    try {
      await send(item);
      out.done++;
    } catch (err) {
      const status = err instanceof ApiError ? err.status : 0;
      if (status === 401 || status === 0 || status >= 500) {
        out.stopped = err;
        out.left = items.length - i;
        break;
      }
      out.failed.push({ item, err });
    }
  }
  return out;
}

// The notice of how a sendEach run ended: `doneText` (what went through),
// then how many were refused and why, and where it stopped and why.
export function sendEachNotice(r, doneText) {
  const parts = [doneText];
  if (r.failed.length) {
    parts.push(`${plural(r.failed.length, 'no se pudo', 'no se pudieron')}: ${reason(r.failed[0].err)}`);
  }
  if (r.stopped) parts.push(`Se detuvo con ${fmtInt(r.left)} sin hacer: ${reason(r.stopped)}`);
  const bad = r.failed.length || r.stopped;
  return toast(parts.join(' '), bad ? 'error' : 'ok', bad ? 12000 : 4500);
}

export function openDialog(title, ...content) {
  const dlg = h(
    'dialog',
    { class: 'dialog', 'aria-label': title },
    h(
      'div',
      { class: 'dialog-head' },
      h('h2', null, title),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Cerrar', onclick: () => dlg.close() }, '✕'),
    ),
    h('div', { class: 'dialog-body' }, content),
  );
  dlg.addEventListener('close', () => dlg.remove());
  document.body.append(dlg);
  dlg.showModal();
  return dlg;
}

// Asks before a destructive action; resolves true when confirmed.
export function confirmAction({ title = '¿Seguro?', message, confirmText = 'Sí, continuar', danger = true }) {
  return new Promise((resolve) => {
    let ok = false;
    const yes = h('button', { type: 'submit', class: `btn ${danger ? 'btn-danger' : 'btn-primary'}` }, confirmText);
    const form = h(
      'form',
      { method: 'dialog', class: 'confirm' },
      h('p', null, message),
      h(
        'div',
        { class: 'form-actions' },
        h('button', { type: 'button', class: 'btn', onclick: () => dlg.close() }, 'Cancelar'),
        yes,
      ),
    );
    form.addEventListener('submit', () => {
      ok = true;
    });
    const dlg = openDialog(title, form);
    dlg.addEventListener('close', () => resolve(ok));
    yes.focus();
  });
}

// Copies text to the clipboard, with a fallback for web views without the API.
export async function copyText(text, what = 'Copiado') {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = h('textarea', { style: 'position:fixed;opacity:0' });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    document.execCommand('copy');
    ta.remove();
  }
  toast(`${what} ✓`);
}
