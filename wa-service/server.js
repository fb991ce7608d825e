'use strict';
// Local WhatsApp Web service of Kavorin Pro: keeps a WhatsApp Web session in
// a browser and answers the desktop on http://127.0.0.1:8283.
// Run with `node server.js`; configuration comes from the environment
// (KAVORIN_TOKEN, WA_SESSION_DIR, WA_LOG_PATH, WA_BROWSER_PATH, WA_BROWSER_ARGS).

const { loadConfig } = require('./lib/config');
const { createLogger } = require('./lib/log');
const { createClientFactory } = require('./lib/browser_client');
const { startService } = require('./lib/service');
const { errorText } = require('./lib/async_util');

async function main() {
  const config = loadConfig(process.env, __dirname);
  const logger = createLogger(config.logPath, { echo: Boolean(process.stdout.isTTY) });
  const libraryVersion = require('whatsapp-web.js/package.json').version;
  logger.info(`starting (node ${process.version}, whatsapp-web.js ${libraryVersion}, pid ${process.pid})`);

  // The library's page callbacks can fail after the page is gone; such
  // failures are logged and the supervisor recovers the session.
  process.on('unhandledRejection', (reason) => logger.error(`unhandled rejection: ${errorText(reason)}`));
  process.on('uncaughtException', (err) =>
    logger.error(`uncaught exception: ${err && err.stack ? err.stack : errorText(err)}`),
  );

  let service;
  try {
    service = await startService({
      config,
      createClient: createClientFactory({ sessionDir: config.sessionDir, env: process.env, logger }),
      logger,
    });
  } catch (err) {
    logger.error(`cannot listen on ${config.host}:${config.port}: ${errorText(err)}`);
    process.exitCode = 1;
    return;
  }

  const stop = (signal) => {
    logger.info(`${signal} received; closing the browser`);
    const hardExit = setTimeout(() => process.exit(0), 10_000);
    hardExit.unref();
    service.close().finally(() => process.exit(0));
  };
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGBREAK']) {
    try {
      process.on(signal, () => stop(signal));
    } catch {
      // Signal not supported on this platform.
    }
  }
}

main();
