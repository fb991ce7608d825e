'use strict';
// Small helpers for bounding the library's promises and reading its errors.
// The library sometimes rejects with plain strings ('auth timeout'), so every
// failure goes through errorText before it is logged or answered.

class TimeoutError extends Error {}

// The text of anything thrown: an Error's message, or the value itself.
function errorText(err) {
  if (err instanceof Error) return err.message || err.name || 'error';
  if (err === undefined || err === null) return 'unknown error';
  return typeof err === 'string' ? err : JSON.stringify(err);
}

// Resolves or rejects like `work` (a promise, or a function whose result or
// throw is taken), or rejects with a TimeoutError whose text is `what` once
// `ms` milliseconds have passed without an outcome.
function withTimeout(work, ms, what) {
  const promise = typeof work === 'function' ? Promise.resolve().then(work) : work;
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(what)), ms);
    timer.unref();
  });
  return Promise.race([Promise.resolve(promise), expiry]).finally(() => clearTimeout(timer));
}

module.exports = { TimeoutError, errorText, withTimeout };
