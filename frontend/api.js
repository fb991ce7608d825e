// Calls to the Kavorin API: the session token on every call, JSON in and out,
// and one error type that carries the server's `detail` and, for a refused
// form, the list of fields it names, worded for the owner.

import { fieldMessage, detailMessage } from './words.js';

const TOKEN = globalThis.KAVORIN_TOKEN || '';

export class ApiError extends Error {
  constructor(status, detail, errors = []) {
    super(detail);
    this.status = status;
    this.detail = detail;
    this.errors = errors;
  }

  // Field name -> message for the body fields a 422 answer names.
  fieldErrors() {
    const out = {};
    for (const e of this.errors || []) {
      const loc = Array.isArray(e.loc) ? e.loc.filter((p) => p !== 'body') : [];
      const key = loc.length ? String(loc[0]) : '';
      if (key && !(key in out)) out[key] = fieldMessage(e);
    }
    return out;
  }
}

const OFFLINE = 'No se pudo conectar con Kavorin. Revisá que el programa siga abierto y probá de nuevo.';

async function errorFrom(res) {
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  let detail = body && typeof body.detail === 'string' ? body.detail : '';
  if (!detail) detail = `El servidor respondió con un error (${res.status}).`;
  if (res.status === 401) detail = 'La sesión venció. Recargá la página (F5) para seguir.';
  if (res.status === 404 && !body) detail = 'Esta función todavía no está disponible en el servidor.';
  const errors = body && Array.isArray(body.errors) ? body.errors : [];
  if (res.status === 422) detail = detailMessage(detail, errors);
  return new ApiError(res.status, detail, errors);
}

function headers(extra = {}) {
  return { 'X-Kavorin-Token': TOKEN, ...extra };
}

// Sends one request with the session's headers: `body` as JSON when given,
// FormData as a form. An unreachable server and a refusal are thrown as
// ApiError; otherwise the response is returned unread.
let writes = 0;

// How many changing calls (anything but GET) this page has sent: a list kept
// in memory is read again once this moves.
export function writeCount() {
  return writes;
}

async function send(method, path, body) {
  if (method !== 'GET') writes++;
  const init = { method, headers: headers() };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, OFFLINE);
  }
  if (!res.ok) throw await errorFrom(res);
  return res;
}

// One JSON call. `body` is sent as JSON when given; FormData as a form.
export async function api(method, path, body) {
  const res = await send(method, path, body);
  const text = await res.text();
  return text ? JSON.parse(text) : null;
}

export const get = (path) => api('GET', path);

// A list and the number of rows its filters match (X-Total-Count), or
// total null when the server does not say.
export async function getWithTotal(path) {
  const res = await send('GET', path);
  const header = res.headers.get('X-Total-Count');
  const text = await res.text();
  const rows = text ? JSON.parse(text) : [];
  return { rows, total: header === null || header === '' ? null : Number(header), bytes: text.length };
}
export const post = (path, body) => api('POST', path, body);
export const put = (path, body) => api('PUT', path, body);
export const del = (path) => api('DELETE', path);

// Query string from an object, leaving out empty values.
export function qs(params) {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') p.set(k, String(v));
  }
  const s = p.toString();
  return s ? `?${s}` : '';
}

function filenameFrom(res, fallback) {
  const cd = res.headers.get('Content-Disposition') || '';
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(cd);
  return m ? decodeURIComponent(m[1]) : fallback;
}

// Reads an answer whole, reporting the bytes received to
// `onProgress(received, total)` (total is 0 when the server does not say).
export async function receive(method, path, body, onProgress) {
  const res = await send(method, path, body);
  const total = Number(res.headers.get('Content-Length') || 0);
  const chunks = [];
  let received = 0;
  const reader = res.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    received += value.length;
    if (onProgress) onProgress(received, total);
  }
  const blob = new Blob(chunks, { type: res.headers.get('Content-Type') || 'application/octet-stream' });
  return { res, blob, size: received };
}

// Saves `blob` among the user's downloads as `name`: how every file of the
// interface reaches the disk.
export function saveFile(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}

// Downloads an answer as a file, reporting the bytes received to
// `onProgress(received, total)` (total is 0 when the server does not say).
export async function download(method, path, body, fallbackName, onProgress) {
  const { res, blob, size } = await receive(method, path, body, onProgress);
  const name = filenameFrom(res, fallbackName);
  saveFile(blob, name);
  return { name, size };
}

// Sends a multipart form, reporting upload progress as a fraction 0..1.
export function upload(path, form, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('X-Kavorin-Token', TOKEN);
    xhr.upload.onprogress = (e) => {
      if (onProgress && e.lengthComputable) onProgress(e.loaded / e.total);
    };
    xhr.onerror = () => reject(new ApiError(0, OFFLINE));
    xhr.onload = () => {
      let body = null;
      try {
        body = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        body = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) return resolve(body);
      let detail =
        body && typeof body.detail === 'string' ? body.detail : `El servidor respondió con un error (${xhr.status}).`;
      const errors = body && Array.isArray(body.errors) ? body.errors : [];
      if (xhr.status === 422) detail = detailMessage(detail, errors);
      reject(new ApiError(xhr.status, detail, errors));
    };
    xhr.send(form);
  });
}
