// The skin agent in front of the stand-in host: DevTools forwarding, the
// control endpoint, keeping the skin across reloads and new windows, restore.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { CdpConnection, getJson, listPages, portOpen } from '../src/cdp.mjs';
import {
  FIXTURES, LAYER_PIXEL, STAND_IN_COMMAND, browserCall, controlBytes, evalAll, freePort, groupAlive, rawHttp, runCli,
  snippet, stopRecorded, tempHome, testEnv, waitFor,
} from '../test-support/helpers.mjs';

const skinOf = 'document.documentElement.dataset.velmoCodexSkin';

describe('skin agent', () => {
  const cleanups = [];
  const ctx = { after: (fn) => cleanups.push(fn) };
  let home;
  let env;
  let port;
  let hostPort;
  let red;
  let blue;
  let stateFile;
  const cli = (...args) => runCli(args, env);
  const readState = () => JSON.parse(readFileSync(stateFile, 'utf8'));
  const pixelsAre = async (p, channel, value) => (await evalAll(p, LAYER_PIXEL)).every((px) => px && px[channel] === value);

  before(async () => {
    home = tempHome(ctx);
    port = await freePort();
    hostPort = await freePort();
    env = testEnv(home, { VELMO_DOUBAO_HOST_COMMAND: STAND_IN_COMMAND, VELMO_DOUBAO_HOST_PORT: String(hostPort) });
    stateFile = path.join(home, 'Library', 'Application Support', 'VelmoCodexSkinStudio-doubao', 'state.json');
    cleanups.push(() => stopRecorded(home));
    red = (await cli('create', '--image', path.join(FIXTURES, 'red.png'), '--name', 'Red')).json.id;
    blue = (await cli('create', '--image', path.join(FIXTURES, 'blue.png'), '--name', 'Blue')).json.id;
    const launched = await cli('launch', '--app', 'doubao', '--port', String(port));
    assert.equal(launched.code, 0, launched.stderr);
    assert.deepEqual([launched.json.hostPort, launched.json.hostStarted, launched.json.agentStarted], [hostPort, true, true]);
    await waitFor('two pages through the agent', async () => (await listPages(port)).length >= 2, 45000);
    const applied = await cli('apply', '--app', 'doubao', '--port', String(port), '--theme', red);
    assert.equal(applied.code, 0, applied.stderr);
    assert.equal(applied.json.via, 'agent');
  });
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  test('DevTools discovery and WebSockets pass through on the public port', async () => {
    const res = await rawHttp(port, `GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
    assert.equal(res.status, 200);
    const length = /\r\ncontent-length: *(\d+)/i.exec(res.head);
    assert.ok(length, `a Content-Length header: ${res.head}`);
    assert.equal(Buffer.byteLength(res.body), Number(length[1]));
    const pages = JSON.parse(res.body).filter((t) => t.type === 'page');
    assert.equal(pages.length, 2);
    for (const p of pages) assert.ok(p.webSocketDebuggerUrl.startsWith(`ws://127.0.0.1:${port}/devtools/page/`), p.webSocketDebuggerUrl);
    assert.ok(!res.body.includes(`:${hostPort}`), 'no private port leaks out');
    const version = await getJson(port, '/json/version');
    assert.ok(version.webSocketDebuggerUrl.startsWith(`ws://127.0.0.1:${port}/`));
    // Like the host itself, the agent answers only requests addressed to an IP or localhost (no DNS rebinding).
    for (const host of ['evil.example', `evil.example:${port}`, `127.0.0.1.evil.example:${port}`]) {
      const refused = await rawHttp(port, `GET /json/list HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
      assert.equal(refused.status, 500, host);
      assert.ok(!refused.body.includes('webSocketDebuggerUrl'), host);
    }
    const upgrade = await rawHttp(port, `GET ${new URL(pages[0].webSocketDebuggerUrl).pathname} HTTP/1.1\r\nHost: evil.example:${port}\r\n`
      + 'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    assert.equal(upgrade.status, 404);
    for (const host of ['localhost', `localhost:${port}`, `[::1]:${port}`]) {
      assert.equal((await rawHttp(port, `GET /json/version HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`)).status, 200, host);
    }
    // The desktop app's snippets work through the agent.
    assert.deepEqual(await evalAll(port, snippet.opacity('a.get()')), ['ok:90', 'ok:90']);
    assert.deepEqual(await evalAll(port, snippet.entry('a.getEntryVisible()')), ['ok:true', 'ok:true']);
    assert.deepEqual(await evalAll(port, skinOf), [red, red]);
  });

  test('the control endpoint switches every window and then closes the connection', async () => {
    const state = readState();
    const res = await rawHttp(port, controlBytes(port, { revision: state.revision, themeId: blue, token: state.controlToken }));
    assert.equal(res.status, 200, res.text);
    assert.match(res.head, /\r\nconnection: close/i);
    assert.deepEqual(JSON.parse(res.body), { ok: true, themeId: blue, pages: 2 });
    assert.deepEqual(await evalAll(port, skinOf), [blue, blue]);
    assert.ok(await pixelsAre(port, 2, 220), 'blue picture drawn');
    const after = readState();
    assert.equal(after.selectedThemeId, blue);
    assert.equal(after.revision, state.revision + 1);
    assert.equal(after.controlToken, state.controlToken);
  });

  test('a wrong token, origin or revision gets 403 and changes nothing', async () => {
    const state = readState();
    const good = { revision: state.revision, themeId: red, token: state.controlToken };
    const cases = [
      ['wrong token', { ...good, token: 'f'.repeat(64) }, 'bad control token'],
      ['token one character short', { ...good, token: state.controlToken.slice(1) }, 'bad control token'],
      ['no token', { ...good, token: null }, 'bad control token'],
      ['wrong origin', { ...good, origin: 'http://evil.example' }, 'forbidden origin'],
      ['no origin', { ...good, origin: null }, 'forbidden origin'],
      ['stale revision', { ...good, revision: state.revision - 1 }, 'stale revision'],
      ['revision as text', { ...good, revision: String(state.revision) }, 'stale revision'],
      ['bad theme id', { ...good, themeId: 'Red_1' }, 'invalid theme id'],
    ];
    const before = readFileSync(stateFile, 'utf8');
    for (const [what, request, text] of cases) {
      const res = await rawHttp(port, controlBytes(port, request));
      assert.equal(res.status, 403, what);
      assert.equal(res.body, text, what);
    }
    const notJson = await rawHttp(port, `POST /v1/theme HTTP/1.1\r\nHost: x\r\nOrigin: app://-\r\nContent-Length: 3\r\n\r\n{{{`);
    assert.equal(notJson.status, 403);
    const get = await rawHttp(port, `GET /v1/theme HTTP/1.1\r\nHost: x\r\nOrigin: app://-\r\n\r\n`);
    assert.equal(get.status, 405);
    assert.equal(readFileSync(stateFile, 'utf8'), before);
    assert.deepEqual(await evalAll(port, skinOf), [blue, blue]);
  });

  test('a reloaded page and a new window keep the skin', async () => {
    await evalAll(port, 'setTimeout(function(){location.reload()},0), 1');
    await waitFor('reloaded pages skinned', () => pixelsAre(port, 2, 220));
    assert.deepEqual(await evalAll(port, '[performance.getEntriesByType("navigation")[0].type, document.documentElement.dataset.velmoCodexSkin]'),
      [['reload', blue], ['reload', blue]]);
    const [page] = await listPages(port);
    const { targetId } = await browserCall(port, 'Target.createTarget', { url: page.url, newWindow: true });
    try {
      await waitFor('three skinned windows', async () => (await listPages(port)).length === 3 && (await pixelsAre(port, 2, 220)));
      assert.deepEqual(await evalAll(port, skinOf), [blue, blue, blue]);
    } finally {
      await browserCall(port, 'Target.closeTarget', { targetId });
    }
  });

  test('status reports the skin through the agent', async () => {
    const res = await cli('status', '--app', 'doubao', '--port', String(port));
    assert.deepEqual([res.json.statuses[0].mode, res.json.statuses[0].themeId], ['active', blue]);
  });

  test('restore takes the runtime out of every page and stops the agent, keeping library and stored theme', async () => {
    const res = await cli('restore', '--app', 'doubao', '--port', String(port));
    assert.equal(res.code, 0, res.stderr);
    assert.equal(res.json.agentStopped, true);
    assert.equal(await portOpen(port), false, 'the public port is closed with the agent');
    // The host keeps running on its own port; no page has the runtime, also after a reload.
    const probe = '[typeof window.__velmoCodexSkin, typeof window.__velmoBgOpacity, document.documentElement.dataset.velmoCodexSkin || "", !!document.getElementById("velmo-skin-layer")]';
    assert.deepEqual(await evalAll(hostPort, probe), [['undefined', 'undefined', '', false], ['undefined', 'undefined', '', false]]);
    await evalAll(hostPort, 'setTimeout(function(){location.reload()},0), 1');
    await waitFor('reloaded pages', async () => (await evalAll(hostPort, 'performance.getEntriesByType("navigation")[0].type')).every((t) => t === 'reload'));
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await evalAll(hostPort, probe), [['undefined', 'undefined', '', false], ['undefined', 'undefined', '', false]]);
    const status = await cli('status', '--app', 'doubao', '--port', String(port));
    assert.equal(status.json.statuses[0].mode, 'inactive');
    assert.equal(readState().selectedThemeId, blue);
    assert.deepEqual((await cli('themes')).json.themes.map((t) => t.id).sort(), [blue, red].sort());
  });

  test('launching again reuses the running host, and the agent ends when the host ends', async () => {
    const res = await cli('launch', '--app', 'doubao', '--port', String(port));
    assert.equal(res.code, 0, res.stderr);
    assert.deepEqual([res.json.hostStarted, res.json.agentStarted], [false, true]);
    const agentPid = Number(readFileSync(path.join(path.dirname(stateFile), 'agent.pid'), 'utf8'));
    assert.ok(groupAlive(agentPid));
    const hostPid = Number(readFileSync(path.join(path.dirname(stateFile), 'host.pid'), 'utf8'));
    process.kill(-hostPid, 'SIGTERM');
    await waitFor('the agent to end with its host', () => !groupAlive(agentPid), 30000);
    assert.equal(await portOpen(port), false);
  });
});
