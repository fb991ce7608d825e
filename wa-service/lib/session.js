'use strict';
// Supervises one WhatsApp Web client at a time: starts it from the stored
// session, follows the library's events into an honest status, sends messages,
// and re-creates the client whenever the browser or the page is lost.
// Runs on Node's single thread; lifecycle steps that await (closing a browser,
// removing the profile, starting a client) are queued one after another.
//
// Implementation notes
// - Every client gets a generation number. Retiring a client bumps the
//   generation first, so events, timers and late promise outcomes of an old
//   client are ignored instead of disturbing its successor.
// - Recovery paths (browser exit, page crash, lost frame or session on a call,
//   a failed health probe, initialisation that fails or never reaches ready,
//   a disconnect) all go through _recover: retire now, close the old browser,
//   optionally drop the stored profile, then start again after a delay that
//   doubles with each consecutive failure and is reset by a healthy probe.
// - A logout from the phone drops the stored profile and starts one fresh
//   client, which shows a QR code and waits there; nothing reconnects in a loop.
// - Every await on the library is bounded, so a WhatsApp Web change that
//   breaks the library shows up as last_error instead of a hang.

const fs = require('fs');
const path = require('path');
const { errorText, withTimeout, TimeoutError } = require('./async_util');
const { qrImageFor } = require('./qr');

// Error texts of puppeteer that mean the page or the browser connection is gone.
const SESSION_LOST = new RegExp(
  [
    'detached frame',
    'frame was detached',
    'target closed',
    'session closed',
    'protocol error',
    'execution context was destroyed',
    'browser has disconnected',
    'connection closed',
  ].join('|'),
  'i',
);

// Folder of WhatsApp Web's IndexedDB inside a Chromium profile.
const WHATSAPP_STORE = 'https_web.whatsapp.com_0.indexeddb.leveldb';

// Socket states of a linked page that is (re)connecting to WhatsApp's servers.
const RECONNECTING_STATES = new Set(['OPENING', 'PAIRING', 'TIMEOUT']);

class SendFailure extends Error {
  constructor(httpStatus, message) {
    super(message);
    this.httpStatus = httpStatus;
  }
}

// The WhatsApp id to send to: digits of an E.164 number (a leading "+" and
// separators are tolerated), or an id that already names a user.
function parseRecipient(phone) {
  if (typeof phone !== 'string' && typeof phone !== 'number') return null;
  const text = String(phone).trim();
  if (/^\d{5,20}@(c\.us|lid)$/.test(text)) return { chatId: text, digits: text.split('@')[0] };
  const digits = text.replace(/^\+/, '').replace(/[\s\-().]/g, '');
  return /^\d{7,15}$/.test(digits) ? { chatId: null, digits } : null;
}

class WhatsAppSession {
  constructor({ createClient, profileDir, logger, timing }) {
    // Constant after construction.
    this.createClient_ = createClient;
    this.profileDir_ = profileDir;
    this.log_ = logger;
    this.timing_ = timing;

    // The current client and its generation.
    this.client_ = null;
    this.gen_ = 0;
    this.initSettled_ = new WeakMap(); // client -> promise of its initialize()
    this.watchedBrowsers_ = new WeakSet();

    // What /status reports.
    this.status_ = 'initializing';
    this.lastError_ = null;
    this.qr_ = null;
    this.qrCache_ = null;
    this.qrCount_ = 0;
    this.phone_ = null;
    this.name_ = null;
    this.battery_ = null;
    this.linking_ = false;
    this.syncPercent_ = null;
    this.hasSession_ = false;
    this.waState_ = null;
    this.starts_ = 0;

    // Supervision.
    this.failures_ = 0;
    this.probing_ = false;
    this.watchdog_ = null;
    this.launchTimer_ = null;
    this.launchPending_ = null; // settles when the delayed start ran or was cancelled
    this.launchSettle_ = null;
    this.healthTimer_ = null;
    this.chain_ = Promise.resolve();
    this.closed_ = false;
  }

  get status() {
    return this.status_;
  }

  // Starts the first client in the background.
  start() {
    // Until the page says otherwise, a profile that holds WhatsApp Web's
    // storage counts as a stored session.
    this.hasSession_ = fs.existsSync(path.join(this.profileDir_, 'Default', 'IndexedDB', WHATSAPP_STORE));
    this.healthTimer_ = setInterval(() => this._healthTick(), this.timing_.healthIntervalMs);
    this.healthTimer_.unref();
    this._scheduleLaunch(0);
  }

  // The answer of GET /status.
  snapshot() {
    return {
      status: this.status_,
      phone: this.phone_,
      name: this.name_,
      last_error: this.lastError_,
      has_qr: this.qr_ !== null,
      battery: this.battery_,
      linking: this.linking_,
      sync_percent: this.syncPercent_,
      has_session: this.hasSession_,
      wa_state: this.waState_,
      browser_starts: this.starts_,
    };
  }

  // The latest QR code as a PNG data URL, or null when none is offered.
  async qrImage() {
    let image = null;
    for (let attempt = 0; attempt < 3; attempt++) {
      const text = this.qr_;
      if (text === null) return null;
      if (this.qrCache_ && this.qrCache_.text === text) return this.qrCache_.image;
      image = await qrImageFor(text);
      if (this.qr_ === text) {
        this.qrCache_ = { text, image };
        return image;
      }
      // A newer code arrived while this one was drawn: draw that one instead.
    }
    return image;
  }

  // Sends `message` to `phone`. Resolves { httpStatus, body } and never rejects.
  async send(phone, message) {
    const recipient = parseRecipient(phone);
    if (!recipient) {
      return this._sendFailed(400, 'phone must be the international number in digits (E.164 without "+")', phone);
    }
    if (typeof message !== 'string' || message.trim() === '') {
      return this._sendFailed(400, 'message must be a non-empty text', recipient.digits);
    }
    const gen = this.gen_;
    const client = this.client_;
    if (this.status_ !== 'connected' || !client) {
      return this._sendFailed(503, `WhatsApp is not connected (status: ${this.status_})`, recipient.digits);
    }
    const seconds = this.timing_.sendTimeoutMs / 1000;
    try {
      const sent = await withTimeout(
        this._deliver(client, recipient, message),
        this.timing_.sendTimeoutMs,
        `send timeout: WhatsApp Web did not complete the send within ${seconds} s`,
      );
      this.log_.info(`sent a message to ${recipient.digits} (${sent.to})`);
      return { httpStatus: 200, body: { success: true, to: sent.to, message_id: sent.messageId } };
    } catch (err) {
      const text = errorText(err);
      if (err instanceof SendFailure) return this._sendFailed(err.httpStatus, text, recipient.digits);
      if (err instanceof TimeoutError) {
        this._probe(gen, client);
        return this._sendFailed(504, text, recipient.digits);
      }
      if (SESSION_LOST.test(text)) {
        this._recover(gen, `the browser session was lost: ${text}`);
        return this._sendFailed(503, text, recipient.digits);
      }
      return this._sendFailed(500, text, recipient.digits);
    }
  }

  // Unlinks the device when linked, drops the stored session and starts a
  // fresh client that offers a new QR code.
  logout() {
    return this._serial(async () => {
      const wasLinked = this.status_ === 'connected' || this.status_ === 'reconnecting';
      const client = this._retire();
      this._setStatus('disconnected');
      if (client && wasLinked) {
        try {
          await withTimeout(() => client.logout(), this.timing_.logoutTimeoutMs, 'logout did not finish in time');
        } catch (err) {
          this.log_.warn(`logout in WhatsApp Web failed, dropping the session anyway: ${errorText(err)}`);
        }
      }
      await this._closeClient(client);
      return this._freshStart('logout', 'Sesión cerrada; escaneá el QR nuevo para vincular otra vez.');
    });
  }

  // Closes the browser and starts again from the stored session.
  restart() {
    return this._serial(async () => {
      this.log_.info('restart requested');
      await this._closeClient(this._retire());
      this.lastError_ = null;
      this.failures_ = 0;
      await this._launch();
      return { success: true, message: 'WhatsApp se está reiniciando con la sesión guardada.' };
    });
  }

  // Drops the stored session and restarts, so that a new QR code is produced.
  forceNewQr() {
    return this._serial(async () => {
      this.log_.info('new QR code requested');
      await this._closeClient(this._retire());
      return this._freshStart('new QR code', 'Sesión borrada; se está generando un QR nuevo.');
    });
  }

  // Stops supervision and closes the browser.
  async close() {
    this.closed_ = true;
    clearInterval(this.healthTimer_);
    this._cancelLaunch();
    const client = this._retire();
    await this._idle();
    await this._closeClient(client);
    this._setStatus('stopped');
  }

  // Resolves once no lifecycle step is queued, running or waiting for its
  // delay (tests use delays of a few milliseconds).
  settledForTest() {
    return this._idle();
  }

  // --- lifecycle -----------------------------------------------------------

  async _idle() {
    for (;;) {
      const chain = this.chain_;
      const pending = this.launchPending_;
      await Promise.all([chain, pending]);
      if (chain === this.chain_ && pending === this.launchPending_) return;
    }
  }

  _serial(step) {
    const run = this.chain_.then(step);
    this.chain_ = run.catch((err) => this.log_.error(`lifecycle step failed: ${errorText(err)}`));
    return run;
  }

  _current(gen) {
    return !this.closed_ && gen === this.gen_;
  }

  _setStatus(status) {
    if (status === this.status_) return;
    this.log_.info(`status ${this.status_} -> ${status}`);
    this.status_ = status;
  }

  // Detaches the current client so nothing it does later counts.
  _retire() {
    const client = this.client_;
    this.client_ = null;
    this.gen_++;
    clearTimeout(this.watchdog_);
    this.qr_ = null;
    this.linking_ = false;
    return client;
  }

  _cancelLaunch() {
    clearTimeout(this.launchTimer_);
    this.launchTimer_ = null;
    if (this.launchSettle_) this.launchSettle_();
    this.launchSettle_ = null;
  }

  _scheduleLaunch(delayMs) {
    this._cancelLaunch();
    if (this.closed_) return;
    if (delayMs <= 0) {
      this._serial(() => this._launch());
      return;
    }
    this.log_.info(`next browser start in ${Math.round(delayMs / 1000)} s`);
    this.launchPending_ = new Promise((resolve) => {
      this.launchSettle_ = resolve;
      this.launchTimer_ = setTimeout(() => {
        this.launchTimer_ = null;
        this.launchSettle_ = null;
        resolve(this._serial(() => this._launch()).catch(() => {}));
      }, delayMs);
      this.launchTimer_.unref();
    });
  }

  _nextDelay() {
    const { restartDelayMs, maxRestartDelayMs } = this.timing_;
    const delay = Math.min(restartDelayMs * 2 ** Math.min(this.failures_, 20), maxRestartDelayMs);
    this.failures_++;
    return delay;
  }

  // Creates a client and starts its initialisation without waiting for it.
  async _launch() {
    this._cancelLaunch();
    if (this.closed_) return;
    if (this.client_) await this._closeClient(this._retire());
    const gen = ++this.gen_;
    this.starts_++;
    this.syncPercent_ = null;
    this.waState_ = null;
    this._setStatus('initializing');
    let client;
    try {
      client = this.createClient_();
    } catch (err) {
      this._recover(gen, `cannot start the browser: ${errorText(err)}`, { status: 'error' });
      return;
    }
    this.client_ = client;
    this._attach(gen, client);
    this._armWatchdog(gen);
    const settled = Promise.resolve()
      .then(() => client.initialize())
      .then(
        () => {
          if (!this._current(gen)) return this._closeStale(client);
          this._watchBrowser(gen, client);
          this.log_.info('WhatsApp Web page loaded');
        },
        (err) => {
          if (!this._current(gen)) return this._closeStale(client);
          this._watchBrowser(gen, client);
          this._recover(gen, `initialization failed: ${errorText(err)}`, { status: 'error' });
        },
      );
    this.initSettled_.set(client, settled);
  }

  // Drops the stored profile, then starts one fresh client.
  async _freshStart(what, message) {
    let failure = null;
    try {
      await this._dropSession();
    } catch (err) {
      failure = `could not remove the stored session after ${what}: ${errorText(err)}`;
      this.log_.error(failure);
    }
    this.lastError_ = failure;
    this.failures_ = 0;
    await this._launch();
    return failure ? { success: false, error: failure } : { success: true, message };
  }

  // Retires the client of generation `gen` (if still current) and starts
  // again after the back-off delay, or at once when `immediate`.
  _recover(gen, reason, { dropSession = false, status = 'restarting', immediate = false } = {}) {
    if (!this._current(gen)) return;
    this.log_.error(reason);
    const client = this._retire();
    this.lastError_ = reason;
    this._setStatus(status);
    this._serial(async () => {
      await this._closeClient(client);
      if (dropSession) {
        try {
          await this._dropSession();
        } catch (err) {
          this.log_.error(`could not remove the stored session: ${errorText(err)}`);
        }
      }
    });
    this._scheduleLaunch(immediate ? 0 : this._nextDelay());
  }

  // Closes a client's browser within the time limit, killing it otherwise.
  async _closeClient(client) {
    if (!client) return;
    const settled = this.initSettled_.get(client);
    if (!client.pupBrowser && settled) {
      // Still launching: wait a little for the browser to exist, so it is not
      // left running on the profile the next client needs.
      await withTimeout(settled, this.timing_.destroyTimeoutMs, 'launch').catch(() => {});
    }
    try {
      await withTimeout(() => client.destroy(), this.timing_.destroyTimeoutMs, 'the browser did not close in time');
    } catch (err) {
      this.log_.warn(`closing the browser failed (${errorText(err)}); killing it`);
    }
    try {
      const proc = client.pupBrowser && client.pupBrowser.process && client.pupBrowser.process();
      if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    } catch (err) {
      this.log_.warn(`killing the browser failed: ${errorText(err)}`);
    }
  }

  // A client retired while it was still starting: close what it opened.
  _closeStale(client) {
    return withTimeout(() => client.destroy(), this.timing_.destroyTimeoutMs, 'close').catch(() => {});
  }

  async _dropSession() {
    await fs.promises.rm(this.profileDir_, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    this.hasSession_ = false;
    this.qrCache_ = null;
    this.phone_ = null;
    this.name_ = null;
    this.battery_ = null;
    this.log_.info(`stored session removed (${this.profileDir_})`);
  }

  // --- events of the library -----------------------------------------------

  _attach(gen, client) {
    const on = (event, handler) =>
      client.on(event, (...args) => {
        if (!this._current(gen)) return;
        try {
          handler(...args);
        } catch (err) {
          this.log_.error(`handling "${event}" failed: ${errorText(err)}`);
        }
      });

    on('qr', (qr) => {
      this._watchBrowser(gen, client);
      this.qr_ = String(qr);
      this.qrCount_++;
      this.linking_ = false;
      this.hasSession_ = false;
      this._setStatus('qr');
      this.log_.info(`QR code #${this.qrCount_} received; waiting for it to be scanned`);
      this._armWatchdog(gen);
    });
    on('authenticated', () => {
      this._watchBrowser(gen, client);
      this.qr_ = null;
      this.linking_ = true;
      this.hasSession_ = true;
      this._setStatus('authenticating');
      this._armWatchdog(gen);
    });
    on('loading_screen', (percent) => {
      const value = Number(percent);
      this.syncPercent_ = Number.isFinite(value) ? value : null;
      this.log_.info(`loading chats: ${percent}%`);
    });
    on('ready', () => {
      this._watchBrowser(gen, client);
      clearTimeout(this.watchdog_);
      const info = client.info || {};
      this.phone_ = (info.wid && info.wid.user) || this.phone_;
      this.name_ = info.pushname || this.name_;
      this.qr_ = null;
      this.linking_ = false;
      this.syncPercent_ = 100;
      this.hasSession_ = true;
      this.lastError_ = null;
      this.waState_ = 'CONNECTED';
      this._setStatus('connected');
      this.log_.info(`connected as ${this.phone_ || 'unknown number'}${this.name_ ? ` (${this.name_})` : ''}`);
    });
    on('change_state', (state) => {
      this.waState_ = state;
      this.log_.info(`WhatsApp Web state ${state}`);
      if (this.status_ === 'connected' && RECONNECTING_STATES.has(state)) {
        this._setStatus('reconnecting');
        this._armWatchdog(gen);
      } else if (this.status_ === 'reconnecting' && state === 'CONNECTED') {
        clearTimeout(this.watchdog_);
        this._setStatus('connected');
      }
    });
    on('change_battery', (info) => {
      this.battery_ = info && info.battery !== undefined ? info.battery : null;
    });
    on('auth_failure', (message) => {
      this._recover(gen, `the stored session was rejected: ${errorText(message)}`, {
        dropSession: true,
        status: 'error',
        immediate: true,
      });
    });
    on('disconnected', (reason) => {
      if (reason === 'LOGOUT') {
        this._recover(gen, 'logged out from the phone; scan the new QR code to link again', {
          dropSession: true,
          status: 'disconnected',
          immediate: true,
        });
      } else {
        this._recover(gen, `disconnected by WhatsApp Web: ${errorText(reason)}`, { status: 'disconnected' });
      }
    });
  }

  // Follows the browser process and the page once the library has them.
  _watchBrowser(gen, client) {
    const browser = client.pupBrowser;
    if (!browser || this.watchedBrowsers_.has(browser)) return;
    this.watchedBrowsers_.add(browser);
    const proc = typeof browser.process === 'function' ? browser.process() : null;
    this.log_.info(`browser running${proc && proc.pid ? ` (pid ${proc.pid})` : ''}`);
    browser.once('disconnected', () =>
      this._recover(gen, 'the browser closed unexpectedly (its process exited or crashed)', { status: 'error' }),
    );
    const page = client.pupPage;
    if (page && typeof page.once === 'function') {
      page.once('error', (err) => this._recover(gen, `the WhatsApp Web page crashed: ${errorText(err)}`));
    }
  }

  _armWatchdog(gen) {
    clearTimeout(this.watchdog_);
    const ms = this.timing_.initTimeoutMs;
    this.watchdog_ = setTimeout(() => {
      if (!this._current(gen) || this.status_ === 'connected') return;
      this._recover(
        gen,
        `WhatsApp Web did not become ready within ${ms / 1000} s (stuck while ${this.status_}); restarting the browser`,
      );
    }, ms);
    this.watchdog_.unref();
  }

  _healthTick() {
    const client = this.client_;
    if (!client || this.closed_) return;
    this._watchBrowser(this.gen_, client);
    if (this.status_ === 'connected') this._probe(this.gen_, client);
  }

  // Asks the page for its state; a page that fails or does not answer is
  // re-created.
  _probe(gen, client) {
    if (this.probing_) return;
    this.probing_ = true;
    const seconds = this.timing_.probeTimeoutMs / 1000;
    withTimeout(() => client.getState(), this.timing_.probeTimeoutMs, `WhatsApp Web did not answer within ${seconds} s`)
      .then(
        (state) => {
          if (!this._current(gen)) return;
          this.waState_ = state;
          this.failures_ = 0;
        },
        (err) => this._recover(gen, `health check failed: ${errorText(err)}`),
      )
      .finally(() => {
        this.probing_ = false;
      });
  }

  async _deliver(client, recipient, message) {
    let chatId = recipient.chatId;
    if (!chatId) {
      const wid = await client.getNumberId(recipient.digits);
      if (!wid) throw new SendFailure(400, `phone number is not registered on WhatsApp: ${recipient.digits}`);
      chatId = wid._serialized || `${wid.user}@${wid.server}`;
    }
    // Marking the chat as seen is skipped: it is not needed to send and it
    // breaks whenever WhatsApp Web renames its internals.
    const sent = await client.sendMessage(chatId, message, { sendSeen: false });
    if (!sent) throw new SendFailure(500, `WhatsApp Web could not open the chat ${chatId}`);
    return { to: chatId, messageId: (sent.id && sent.id._serialized) || null };
  }

  _sendFailed(httpStatus, error, who) {
    this.log_.warn(`send to ${who} failed: ${error}`);
    return { httpStatus, body: { success: false, error } };
  }
}

module.exports = { WhatsAppSession, parseRecipient, SESSION_LOST };
