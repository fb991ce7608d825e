'use strict';
// A stand-in for whatsapp-web.js's Client: it emits the library's events when
// a test tells it to and fails on demand. `behavior` replaces any of its
// methods (initialize, logout, getNumberId, sendMessage, getState) with a
// function of the same arguments, called with the client as `this`.

const { EventEmitter } = require('events');

class FakeBrowser extends EventEmitter {
  constructor() {
    super();
    this.connected = true;
  }
  isConnected() {
    return this.connected;
  }
  process() {
    return null;
  }
}

class FakeClient extends EventEmitter {
  constructor(behavior = {}) {
    super();
    this.behavior = behavior;
    this.calls = [];
    this.info = null;
    this.pupBrowser = new FakeBrowser();
    this.pupPage = new EventEmitter();
    this.destroyed = false;
  }

  _call(name, args, fallback) {
    this.calls.push([name, ...args]);
    const override = this.behavior[name];
    return override ? override.apply(this, args) : fallback();
  }

  called(name) {
    return this.calls.filter((call) => call[0] === name);
  }

  async initialize() {
    return this._call('initialize', [], () => undefined);
  }

  async destroy() {
    this.calls.push(['destroy']);
    this.destroyed = true;
    this.pupBrowser.connected = false;
  }

  async logout() {
    return this._call('logout', [], () => undefined);
  }

  async getNumberId(number) {
    return this._call('getNumberId', [number], () => ({
      server: 'c.us',
      user: number,
      _serialized: `${number}@c.us`,
    }));
  }

  async sendMessage(chatId, content, options) {
    return this._call('sendMessage', [chatId, content, options], () => ({
      id: { _serialized: `true_${chatId}_3EB0FAKE` },
    }));
  }

  async getState() {
    return this._call('getState', [], () => 'CONNECTED');
  }

  // Emits what the library emits when a stored session opens.
  becomeReady({ phone = '56911112222', name = 'Kavorin' } = {}) {
    this.info = { wid: { user: phone, server: 'c.us', _serialized: `${phone}@c.us` }, pushname: name };
    this.emit('authenticated');
    this.emit('ready');
  }
}

// Hands the service one FakeClient per call, with the next planned behavior.
class FakeClientFactory {
  constructor() {
    this.clients = [];
    this.attempts = 0;
    this.plans = [];
    this.waiters = [];
    this.onCreate = null;
    this.create = () => {
      this.attempts++;
      const behavior = this.plans.shift() || {};
      if (behavior.throws) throw behavior.throws;
      if (this.onCreate) this.onCreate(this.clients.length);
      const client = new FakeClient(behavior);
      this.clients.push(client);
      this.waiters = this.waiters.filter((waiter) => !waiter());
      return client;
    };
  }

  // Behaviors for the next clients, in order.
  plan(...behaviors) {
    this.plans.push(...behaviors);
    return this;
  }

  // Resolves with the index-th client (0 is the first) once it exists.
  client(index) {
    return new Promise((resolve) => {
      const check = () => {
        if (this.clients.length <= index) return false;
        resolve(this.clients[index]);
        return true;
      };
      if (!check()) this.waiters.push(check);
    });
  }
}

// A promise that never settles: a call that hangs.
const hang = () => new Promise(() => {});

module.exports = { FakeClient, FakeClientFactory, hang };
