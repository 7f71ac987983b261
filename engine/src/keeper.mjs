// Keeps the skin on every page of a running host: one browser-level DevTools
// connection that auto-attaches to each page (new windows included, paused
// before their first script), registers the runtime to run on every new
// document (so reloads keep the skin) and hands pictures over on request.
import { CdpConnection, getJson } from './cdp.mjs';
import { bootExpression, configFor, pictureExpression, PictureCache, TEARDOWN_EXPRESSION } from './inject.mjs';
import { listThemes, loadTheme } from './library.mjs';

const BINDING = '__velmoSkinAgentCall';

export class SkinKeeper {
  /** Connect to the host's own DevTools port, retrying while the host starts. */
  static async connect(port, { host, env = process.env, themeId = null, log = () => {}, timeoutMs = 30000 }) {
    const end = Date.now() + timeoutMs;
    let lastErr;
    while (Date.now() < end) {
      try {
        const { webSocketDebuggerUrl } = await getJson(port, '/json/version', 2000);
        const conn = await CdpConnection.open(webSocketDebuggerUrl);
        const keeper = new SkinKeeper(conn, { host, env, log });
        await keeper.#start(themeId);
        return keeper;
      } catch (err) {
        lastErr = err;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    throw new Error(`Cannot reach the DevTools port ${port}: ${lastErr ? lastErr.message : 'timed out'}`);
  }

  constructor(conn, { host, env, log }) {
    this.conn = conn;
    this.host = host;
    this.env = env;
    this.log = log;
    this.themeId = null;
    this.themes = [];
    this.sessions = new Map(); // sessionId -> { targetId, scriptId, pushing: Map }
    this.pictures = new PictureCache();
    this.closed = new Promise((resolve) => conn.ws.once('close', resolve));
    conn.onEvent((msg) => this.#onEvent(msg));
  }

  async #start(themeId) {
    if (themeId) await this.#select(themeId);
    await this.conn.send('Target.setAutoAttach', {
      autoAttach: true,
      waitForDebuggerOnStart: true,
      flatten: true,
      filter: [{ type: 'page', exclude: false }],
    });
  }

  async #select(themeId) {
    const theme = await loadTheme(themeId, this.env);
    if (!theme) throw new Error(`Theme ${themeId} is not installed`);
    this.themes = await listThemes(this.env);
    this.themeId = themeId;
    return theme;
  }

  #config() {
    return configFor(this.host, this.themes, this.themeId);
  }

  #onEvent(msg) {
    const { method, params, sessionId } = msg;
    if (method === 'Target.attachedToTarget') {
      this.#adopt(params).catch((err) => this.log(`page ${params.targetInfo.targetId}: ${err.message}`));
    } else if (method === 'Target.detachedFromTarget') {
      this.sessions.delete(params.sessionId);
    } else if (method === 'Runtime.bindingCalled' && params.name === BINDING && this.sessions.has(sessionId)) {
      this.#onPageCall(sessionId, params.payload, params.executionContextId).catch((err) => this.log(`page call: ${err.message}`));
    }
  }

  async #adopt({ sessionId, targetInfo, waitingForDebugger }) {
    const send = (method, params) => this.conn.send(method, params, sessionId);
    if (/^devtools:/.test(targetInfo.url || '')) {
      if (waitingForDebugger) await send('Runtime.runIfWaitingForDebugger');
      await this.conn.send('Target.detachFromTarget', { sessionId }).catch(() => {});
      return;
    }
    const session = { targetId: targetInfo.targetId, scriptId: null, pushing: new Map() };
    this.sessions.set(sessionId, session);
    let paused = Boolean(waitingForDebugger);
    try {
      // Sent together: DevTools handles a session's commands in order, and a
      // paused page waits for every round trip.
      const steps = [send('Runtime.enable'), send('Page.enable')]; // new-document scripts need the Page domain
      if (this.themeId) {
        // A page paused at its start already has its first document: run there too.
        steps.push(send('Page.addScriptToEvaluateOnNewDocument', { source: bootExpression(this.#config()), runImmediately: paused })
          .then((r) => { session.scriptId = r.identifier; }));
      }
      if (paused) steps.push(send('Runtime.runIfWaitingForDebugger').then(() => { paused = false; }));
      await Promise.all(steps);
      // Added only once the page runs: a paused page does not receive it.
      await send('Runtime.addBinding', { name: BINDING });
      if (this.themeId) await this.#show(sessionId, session);
    } finally {
      if (paused) await send('Runtime.runIfWaitingForDebugger').catch(() => {});
    }
  }

  /** Put the current theme on one live page and wait until its picture is drawn. */
  async #show(sessionId, session) {
    const shown = await this.conn.evaluate(bootExpression(this.#config()), { sessionId });
    await this.#push(sessionId, session, this.themeId);
    return shown;
  }

  /**
   * Hand a theme's picture to a page. A page asking through the binding names
   * its execution context, so the picture lands in the document that asked
   * even while the page navigates on.
   */
  #push(sessionId, session, themeId, contextId = undefined) {
    const key = `${contextId ?? 'main'}:${themeId}`;
    let pending = session.pushing.get(key);
    if (!pending) {
      pending = (async () => {
        const theme = this.themes.find((t) => t.id === themeId) ?? (await this.#refreshFor(themeId));
        if (!theme) return false;
        const pic = await this.pictures.get(theme);
        return this.conn.evaluate(pictureExpression(pic.id, pic.mime, pic.base64),
          { sessionId, contextId, awaitPromise: true, timeoutMs: 30000 });
      })().finally(() => session.pushing.delete(key));
      session.pushing.set(key, pending);
    }
    return pending;
  }

  async #refreshFor(themeId) {
    this.themes = await listThemes(this.env);
    return this.themes.find((t) => t.id === themeId) ?? null;
  }

  async #onPageCall(sessionId, payload, contextId) {
    let msg;
    try {
      msg = JSON.parse(payload);
    } catch {
      return;
    }
    const session = this.sessions.get(sessionId);
    if (msg.type === 'need' && typeof msg.id === 'string') await this.#push(sessionId, session, msg.id, contextId);
    else if (msg.type === 'select' && typeof msg.id === 'string' && this.onSelect) await this.onSelect(msg.id);
  }

  /** Switch every page to a theme; answers how many pages show it. */
  async setTheme(themeId) {
    await this.#select(themeId);
    const source = bootExpression(this.#config());
    const results = await Promise.all([...this.sessions.entries()].map(async ([sessionId, session]) => {
      try {
        if (session.scriptId) {
          await this.conn.send('Page.removeScriptToEvaluateOnNewDocument', { identifier: session.scriptId }, sessionId);
        }
        session.scriptId = (await this.conn.send('Page.addScriptToEvaluateOnNewDocument', { source }, sessionId)).identifier;
        return await this.#show(sessionId, session);
      } catch (err) {
        if (!this.sessions.has(sessionId)) return null; // the page went away meanwhile
        throw err;
      }
    }));
    const live = results.filter((r) => r !== null);
    if (live.length === 0) throw new Error('The host has no pages to skin');
    const wrong = live.filter((r) => r !== themeId);
    if (wrong.length) throw new Error(`Pages did not take theme ${themeId}: ${JSON.stringify(wrong)}`);
    return live.length;
  }

  /** Take the skin off every page and stop re-injecting it. */
  async teardown() {
    this.themeId = null;
    await Promise.all([...this.sessions.entries()].map(async ([sessionId, session]) => {
      const send = (method, params) => this.conn.send(method, params, sessionId, 5000);
      if (session.scriptId) await send('Page.removeScriptToEvaluateOnNewDocument', { identifier: session.scriptId }).catch(() => {});
      session.scriptId = null;
      await this.conn.evaluate(TEARDOWN_EXPRESSION, { sessionId, timeoutMs: 5000 }).catch(() => {});
      await send('Runtime.removeBinding', { name: BINDING }).catch(() => {});
    }));
  }

  get pageCount() {
    return this.sessions.size;
  }

  close() {
    this.conn.close();
  }
}
