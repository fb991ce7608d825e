'use strict';
// A stand-in for the local WhatsApp service on a loopback port: the same
// routes and answers, a status the test sets, and a record of what was sent.

const http = require('node:http');
const fs = require('node:fs');

// A 1×1 PNG, enough for the page to show an image where the QR goes.
const QR_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

function startFakeWa({ token, logPath }) {
  const state = { status: 'qr', phone: null, name: null, sent: [] };
  const log = (line) => {
    if (logPath) fs.appendFileSync(logPath, `${new Date().toISOString()} ${line}\n`);
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const answer = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const route = `${req.method} ${req.url.split('?')[0]}`;
      if (route === 'GET /healthz') return answer(200, { status: state.status });
      if (token && req.headers['x-kavorin-token'] !== token) return answer(401, { success: false, error: 'token' });
      switch (route) {
        case 'GET /status':
          return answer(200, {
            status: state.status,
            phone: state.phone,
            name: state.name,
            last_error: null,
            has_qr: state.status === 'qr',
            battery: null,
            linking: false,
            sync_percent: null,
            has_session: state.status === 'connected',
          });
        case 'GET /qr':
          return answer(
            200,
            state.status === 'qr' ? { status: state.status, qr_image: QR_PNG } : { status: state.status },
          );
        case 'POST /send': {
          const msg = JSON.parse(body || '{}');
          if (state.status !== 'connected') return answer(503, { success: false, error: 'WhatsApp no iniciado' });
          state.sent.push(msg);
          log(`sent to ${msg.phone}`);
          return answer(200, { success: true, to: msg.phone });
        }
        case 'POST /logout':
          state.status = 'qr';
          log('logout');
          return answer(200, { success: true });
        case 'POST /restart':
        case 'POST /force-new-qr':
          log(route);
          return answer(200, { success: true });
        default:
          return answer(404, { success: false, error: 'no route' });
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        state,
        link(phone = '56900000000', name = 'Tienda') {
          Object.assign(state, { status: 'connected', phone, name });
          log('connected');
        },
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

module.exports = { startFakeWa };
