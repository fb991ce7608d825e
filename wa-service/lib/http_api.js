'use strict';
// The HTTP contract of the service, on Node's own http module. Every route but
// /healthz needs the header X-Kavorin-Token equal to the service's
// KAVORIN_TOKEN; every answer is JSON, failures carry an `error` text.

const crypto = require('crypto');
const http = require('http');
const { errorText } = require('./async_util');

const TOKEN_HEADER = 'x-kavorin-token';
const MAX_BODY_BYTES = 256 * 1024;

class HttpFailure extends Error {
  constructor(httpStatus, message) {
    super(message);
    this.httpStatus = httpStatus;
  }
}

// Compares two texts in time that does not depend on where they differ.
function sameToken(given, expected) {
  const a = crypto.createHash('sha256').update(String(given)).digest();
  const b = crypto.createHash('sha256').update(String(expected)).digest();
  return crypto.timingSafeEqual(a, b);
}

// Why a request is refused, or null when its token is right.
function tokenRefusal(req, expected) {
  if (!expected) return 'the service was started without KAVORIN_TOKEN and refuses every call';
  const given = req.headers[TOKEN_HEADER];
  if (given === undefined) return 'missing X-Kavorin-Token header';
  return sameToken(given, expected) ? null : 'invalid X-Kavorin-Token';
}

function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new HttpFailure(413, 'request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('error', reject);
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8').trim();
      if (text === '') return resolve({});
      try {
        const value = JSON.parse(text);
        if (value === null || typeof value !== 'object' || Array.isArray(value)) {
          return reject(new HttpFailure(400, 'the request body must be a JSON object'));
        }
        resolve(value);
      } catch {
        reject(new HttpFailure(400, 'the request body is not valid JSON'));
      }
    });
  });
}

// Route table: "METHOD /path" -> { open: no token needed, handle(req) -> [status, body] }.
function routes(session) {
  const control = (operation) => async () => {
    const result = await operation();
    return [result.success ? 200 : 500, result];
  };
  return new Map([
    ['GET /healthz', { open: true, handle: async () => [200, { status: session.status, service: 'ok' }] }],
    ['GET /status', { handle: async () => [200, session.snapshot()] }],
    [
      'GET /qr',
      {
        handle: async () => {
          const image = await session.qrImage();
          const body = { status: session.status };
          if (image) body.qr_image = image;
          return [200, body];
        },
      },
    ],
    [
      'POST /send',
      {
        handle: async (req) => {
          const body = await readJsonBody(req);
          const result = await session.send(body.phone, body.message);
          return [result.httpStatus, result.body];
        },
      },
    ],
    ['POST /logout', { handle: control(() => session.logout()) }],
    ['POST /restart', { handle: control(() => session.restart()) }],
    ['POST /force-new-qr', { handle: control(() => session.forceNewQr()) }],
  ]);
}

function answer(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

function createApiServer({ session, token, logger }) {
  const table = routes(session);
  const paths = new Set([...table.keys()].map((key) => key.split(' ')[1]));

  return http.createServer(async (req, res) => {
    const urlPath = (req.url || '/').split('?')[0];
    const route = table.get(`${req.method} ${urlPath}`);
    try {
      if (!route) {
        if (paths.has(urlPath)) throw new HttpFailure(405, `method ${req.method} not allowed on ${urlPath}`);
        throw new HttpFailure(404, `no such route: ${urlPath}`);
      }
      if (!route.open) {
        const refusal = tokenRefusal(req, token);
        if (refusal) {
          logger.warn(`refused ${req.method} ${urlPath}: ${refusal}`);
          throw new HttpFailure(401, refusal);
        }
      }
      const [status, body] = await route.handle(req);
      answer(res, status, body);
    } catch (err) {
      const status = err instanceof HttpFailure ? err.httpStatus : 500;
      if (status === 500) logger.error(`${req.method} ${urlPath} failed: ${errorText(err)}`);
      if (!res.headersSent) answer(res, status, { success: false, error: errorText(err) });
    }
  });
}

module.exports = { createApiServer, sameToken };
