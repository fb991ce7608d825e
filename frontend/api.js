// Calls to the Kavorin API: the session token on every call, JSON in and out,
// and one error type that carries the server's `detail` and, for a refused
// form, the list of fields it names.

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
      if (key && !(key in out)) out[key] = e.msg || 'valor inválido';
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
  return new ApiError(res.status, detail, body && Array.isArray(body.errors) ? body.errors : []);
}

function headers(extra = {}) {
  return { 'X-Kavorin-Token': TOKEN, ...extra };
}

// Sends one request with the session's headers: `body` as JSON when given,
// FormData as a form. An unreachable server and a refusal are thrown as
// ApiError; otherwise the response is returned unread.
async function send(method, path, body) {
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

// Downloads an answer as a file, reporting the bytes received to
// `onProgress(received, total)` (total is 0 when the server does not say).
export async function download(method, path, body, fallbackName, onProgress) {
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
  const name = filenameFrom(res, fallbackName);
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30000);
  return { name, size: received };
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
      const detail =
        body && typeof body.detail === 'string' ? body.detail : `El servidor respondió con un error (${xhr.status}).`;
      reject(new ApiError(xhr.status, detail, body && Array.isArray(body.errors) ? body.errors : []));
    };
    xhr.send(form);
  });
}
