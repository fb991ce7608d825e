'use strict';
// Builds the real WhatsApp Web client: finds the system's Chromium, Chrome or
// Edge, and configures whatsapp-web.js with local authentication so the linked
// session persists in "<session dir>/session-kavorin" between runs.
// The factory is called once per browser start; it throws when no browser can
// be found, which the session supervisor reports and retries later.

const fs = require('fs');
const path = require('path');
const { CLIENT_ID } = require('./config');

// Environment variables that name a browser executable, in order of precedence.
const BROWSER_ENV_VARS = ['WA_BROWSER_PATH', 'PUPPETEER_EXECUTABLE_PATH'];

const PATH_NAMES = {
  posix: [
    'chromium',
    'chromium-browser',
    'google-chrome',
    'google-chrome-stable',
    'chrome',
    'microsoft-edge',
    'microsoft-edge-stable',
  ],
  win32: ['chrome.exe', 'msedge.exe', 'chromium.exe'],
};

// Where the browsers install themselves when they are not on PATH.
function knownLocations(platform, env) {
  if (platform === 'win32') {
    const roots = [env.PROGRAMFILES, env['PROGRAMFILES(X86)'], env.LOCALAPPDATA].filter(Boolean);
    const tails = [
      ['Google', 'Chrome', 'Application', 'chrome.exe'],
      ['Microsoft', 'Edge', 'Application', 'msedge.exe'],
      ['Chromium', 'Application', 'chrome.exe'],
    ];
    return tails.flatMap((tail) => roots.map((root) => path.win32.join(root, ...tail)));
  }
  if (platform === 'darwin') {
    return [
      '/Applications/Google Chrome.app/Contents/MacOS/Google Chrome',
      '/Applications/Chromium.app/Contents/MacOS/Chromium',
      '/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge',
    ];
  }
  return [];
}

function isExecutableFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// Returns { path, source } for the browser to run, or { error } saying why
// there is none. A browser named by an environment variable must exist.
function findBrowser({ env = process.env, platform = process.platform, exists = isExecutableFile } = {}) {
  for (const name of BROWSER_ENV_VARS) {
    const value = env[name];
    if (!value) continue;
    if (exists(value)) return { path: value, source: name };
    return { error: `${name} names a browser that does not exist: ${value}` };
  }
  const pathApi = platform === 'win32' ? path.win32 : path.posix;
  const separator = platform === 'win32' ? ';' : ':';
  const dirs = (env.PATH || env.Path || '').split(separator).filter(Boolean);
  const names = PATH_NAMES[platform === 'win32' ? 'win32' : 'posix'];
  for (const name of names) {
    for (const dir of dirs) {
      const candidate = pathApi.join(dir, name);
      if (exists(candidate)) return { path: candidate, source: 'PATH' };
    }
  }
  for (const candidate of knownLocations(platform, env)) {
    if (exists(candidate)) return { path: candidate, source: 'install location' };
  }
  return {
    error: 'no Chromium, Chrome or Edge browser found on PATH; install one or set WA_BROWSER_PATH to its executable',
  };
}

function runningAsRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

// Extra browser switches from WA_BROWSER_ARGS, separated by blanks
// (for example a proxy the operator's network needs).
function extraBrowserArgs(env) {
  return (env.WA_BROWSER_ARGS || '').split(/\s+/).filter(Boolean);
}

// The options whatsapp-web.js's Client is built with. `LocalAuth` is the
// library's class, passed in so this stays a plain function.
function buildClientOptions({ LocalAuth, sessionDir, executablePath, asRoot, extraArgs = [] }) {
  const args = [...extraArgs];
  if (asRoot) args.push('--no-sandbox');
  return {
    authStrategy: new LocalAuth({ clientId: CLIENT_ID, dataPath: sessionDir }),
    puppeteer: {
      executablePath,
      headless: true,
      args,
      // server.js closes the browser itself on these signals.
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    },
    // Copies of the WhatsApp Web page are kept with the session, not in the
    // working directory.
    webVersionCache: { type: 'local', path: path.join(sessionDir, 'web-cache') },
  };
}

// A factory of real clients; each call looks for the browser again, so one
// installed while the service runs is picked up at the next restart.
function createClientFactory({ sessionDir, env = process.env, logger }) {
  const { Client, LocalAuth } = require('whatsapp-web.js');
  return () => {
    const found = findBrowser({ env });
    if (found.error) throw new Error(found.error);
    const asRoot = runningAsRoot();
    logger.info(`starting browser ${found.path} (from ${found.source})${asRoot ? ' without sandbox (root)' : ''}`);
    return new Client(
      buildClientOptions({
        LocalAuth,
        sessionDir,
        executablePath: found.path,
        asRoot,
        extraArgs: extraBrowserArgs(env),
      }),
    );
  };
}

module.exports = { findBrowser, buildClientOptions, createClientFactory, extraBrowserArgs };
