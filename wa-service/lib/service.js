'use strict';
// Wires the session supervisor to the HTTP server. server.js runs it with the
// real browser client; tests run it with a client factory of their own.

const { WhatsAppSession } = require('./session');
const { createApiServer } = require('./http_api');

// Starts the service and resolves once it listens. `config` is what
// loadConfig gives; `createClient` makes one WhatsApp Web client per call.
async function startService({ config, createClient, logger }) {
  const session = new WhatsAppSession({
    createClient,
    profileDir: config.profileDir,
    logger,
    timing: config.timing,
  });
  const server = createApiServer({ session, token: config.token, logger });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(config.port, config.host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const { port } = server.address();
  logger.info(`listening on ${config.host}:${port}; session in ${config.profileDir}`);
  if (!config.token) logger.warn('KAVORIN_TOKEN is not set: every call but /healthz will be refused');
  session.start();

  let closing = null;
  function close() {
    if (!closing) {
      closing = (async () => {
        server.close();
        server.closeAllConnections();
        await session.close();
        logger.info('stopped');
      })();
    }
    return closing;
  }
  return { session, server, port, close };
}

module.exports = { startService };
