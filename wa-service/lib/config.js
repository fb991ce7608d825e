'use strict';
// Reads the service's settings from its environment. The desktop shell passes
// KAVORIN_TOKEN, WA_SESSION_DIR and WA_LOG_PATH; the port is fixed by contract
// and WA_SERVICE_PORT exists only so tests can run beside a live service.

const path = require('path');

const HOST = '127.0.0.1';
const DEFAULT_PORT = 8283;
// The browser profile lives in "session-<CLIENT_ID>" inside the session
// directory; the desktop shell finds leftover browsers by that folder name.
const CLIENT_ID = 'kavorin';

// Intervals of the session supervisor, in milliseconds.
const DEFAULT_TIMING = Object.freeze({
  initTimeoutMs: 180_000, // longest time without progress before a restart
  restartDelayMs: 3_000, // first automatic restart after a failure
  maxRestartDelayMs: 300_000, // cap of the doubling delay between failures
  healthIntervalMs: 60_000, // liveness probe of a connected page
  probeTimeoutMs: 20_000,
  sendTimeoutMs: 12_000, // the desktop waits 15 s for /send
  destroyTimeoutMs: 4_000, // closing a browser before it is killed
  logoutTimeoutMs: 3_000, // logout + close stay within the desktop's 8 s
});

function parsePort(text) {
  if (text === undefined || text === '') return DEFAULT_PORT;
  const port = Number(text);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw new Error(`WA_SERVICE_PORT is not a port number: ${text}`);
  }
  return port;
}

// `serviceDir` is the folder of server.js; the defaults put the data folder
// beside it, as the desktop shell lays out "data/wa-session" and "data/wa.log".
function loadConfig(env = process.env, serviceDir = path.resolve(__dirname, '..')) {
  const dataDir = path.resolve(serviceDir, '..', 'data');
  const sessionDir = path.resolve(env.WA_SESSION_DIR || path.join(dataDir, 'wa-session'));
  return {
    host: HOST,
    port: parsePort(env.WA_SERVICE_PORT),
    token: env.KAVORIN_TOKEN || '',
    sessionDir,
    profileDir: path.join(sessionDir, `session-${CLIENT_ID}`),
    logPath: path.resolve(env.WA_LOG_PATH || path.join(dataDir, 'wa.log')),
    timing: { ...DEFAULT_TIMING },
  };
}

module.exports = { loadConfig, CLIENT_ID, DEFAULT_PORT, DEFAULT_TIMING, HOST };
