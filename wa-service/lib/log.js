'use strict';
// Append-only event log of the service: one line per event,
// "YYYY-MM-DD HH:MM:SS [LEVEL] message" in local time. Writes are synchronous
// so lines keep their order and survive a crash right after them; a log that
// cannot be written never stops the service.

const fs = require('fs');
const path = require('path');

const MAX_BYTES = 5_000_000;
const SIZE_CHECK_EVERY = 500;

function pad(n) {
  return String(n).padStart(2, '0');
}

function localTimestamp(date = new Date()) {
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

function createLogger(logPath, { echo = false } = {}) {
  let writes = 0;
  let dirReady = false;

  // Keeps one previous file ("wa.log.1") once the log passes MAX_BYTES.
  function rotateIfLarge() {
    try {
      if (fs.statSync(logPath).size > MAX_BYTES) fs.renameSync(logPath, `${logPath}.1`);
    } catch {
      // No file yet, or it is held open elsewhere: keep appending.
    }
  }

  function write(level, message) {
    const line = `${localTimestamp()} [${level}] ${String(message).replace(/\r?\n/g, ' | ')}\n`;
    if (echo) process.stdout.write(line);
    try {
      if (!dirReady) {
        fs.mkdirSync(path.dirname(logPath), { recursive: true });
        dirReady = true;
        rotateIfLarge();
      }
      if (++writes % SIZE_CHECK_EVERY === 0) rotateIfLarge();
      fs.appendFileSync(logPath, line);
    } catch {
      // Logging is best effort.
    }
  }

  return {
    path: logPath,
    info: (m) => write('INFO', m),
    warn: (m) => write('WARNING', m),
    error: (m) => write('ERROR', m),
  };
}

module.exports = { createLogger, localTimestamp };
