'use strict';
// A stand-in for Mercado Pago's API on a loopback port: checkout preferences,
// the payments search (nothing found) and the payments a test sets, read by id.

const http = require('node:http');

function startFakeMp() {
  const payments = {};
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const answer = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const path = req.url.split('?')[0];
      if (req.method === 'POST' && path === '/checkout/preferences') {
        return answer(201, { id: 'pref-1', init_point: 'https://mp.test/checkout/pref-1' });
      }
      if (req.method === 'GET' && path === '/v1/payments/search')
        return answer(200, { paging: { total: 0 }, results: [] });
      const id = /^\/v1\/payments\/([^/]+)$/.exec(path);
      if (req.method === 'GET' && id && payments[id[1]]) return answer(200, payments[id[1]]);
      return answer(404, { message: 'not found', status: 404 });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        payments,
        close: () => new Promise((r) => server.close(() => r())),
      });
    });
  });
}

module.exports = { startFakeMp };
