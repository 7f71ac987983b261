// The engine against the stand-in host: real Chromium, two windows, strict CSP.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { CdpConnection, listPages } from '../src/cdp.mjs';
import {
  FIXTURES, LAYER_PIXEL, STAND_IN_COMMAND, browserCall, evalAll, freePort, runCli, snippet, startStandIn,
  tempHome, testEnv, waitFor,
} from '../test-support/helpers.mjs';

const RED = [220, 30, 30, 255];
const BLUE = [30, 30, 220, 255];

describe('engine on a running stand-in host', () => {
  const cleanups = [];
  const ctx = { after: (fn) => cleanups.push(fn) };
  let home;
  let env;
  let port;
  let red;
  let blue;

  before(async () => {
    home = tempHome(ctx);
    port = await freePort();
    env = testEnv(home, { VELMO_DOUBAO_HOST_COMMAND: STAND_IN_COMMAND });
    red = (await runCli(['create', '--image', path.join(FIXTURES, 'red.png'), '--name', 'Red'], env)).json.id;
    blue = (await runCli(['create', '--image', path.join(FIXTURES, 'blue.png'), '--name', '蓝'], env)).json.id;
    await startStandIn(ctx, { port, home });
  });
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  const cli = (...args) => runCli([...args], env);

  test('doctor sees the stand-in host found, running, with its port open', async () => {
    const res = await cli('doctor', '--app', 'doubao', '--port', String(port));
    assert.equal(res.code, 0, res.stderr);
    assert.equal(res.json.appFound, true);
    assert.equal(res.json.processRunning, true);
    assert.equal(res.json.portOpen, true);
    const closed = await freePort();
    const other = await runCli(['doctor', '--app', 'deepseek', '--port', String(closed)], env);
    assert.deepEqual([other.json.appFound, other.json.processRunning, other.json.portOpen], [false, false, false]);
  });

  test('apply puts the theme on both windows without blocking the chat', async () => {
    const res = await cli('apply', '--app', 'doubao', '--theme', red, '--port', String(port));
    assert.equal(res.code, 0, res.stderr);
    assert.equal(res.json.pages, 2);
    const shown = await evalAll(port, `[document.documentElement.dataset.velmoCodexSkin, !!document.getElementById('velmo-skin-layer')]`);
    assert.deepEqual(shown, [[red, true], [red, true]]);
    const pixels = await waitFor('red layers', async () => {
      const px = await evalAll(port, LAYER_PIXEL);
      return px.every((p) => p && p[0] === RED[0]) ? px : null;
    });
    assert.deepEqual(pixels, [RED, RED]);
    // The layer lies behind the interface: the send button still gets the click.
    const chat = await evalAll(port, `(function(){var b=document.getElementById('send');var r=b.getBoundingClientRect();
      var hit=document.elementFromPoint(r.left+r.width/2,r.top+r.height/2);
      document.getElementById('input').value='你好';b.click();
      return [hit===b, document.querySelectorAll('.msg').length];})()`);
    assert.deepEqual(chat, [[true, 4], [true, 4]]);
    const state = JSON.parse(readFileSync(path.join(home, 'Library', 'Application Support', 'VelmoCodexSkinStudio-doubao', 'state.json'), 'utf8'));
    assert.equal(state.selectedThemeId, red);
    assert.equal(state.lastNonNativeThemeId, red);

    const status = await cli('status', '--app', 'doubao', '--port', String(port));
    assert.equal(status.code, 0, status.stderr);
    assert.equal(status.json.statuses[0].installed, true);
    assert.equal(status.json.statuses[0].mode, 'active');
    assert.equal(status.json.statuses[0].themeId, red);
  });

  test('the page keeps its strict CSP: inline styles stay blocked while the skin shows', async () => {
    const [res] = await evalAll(port, `(function(){var s=document.createElement('style');s.textContent='body{border-left:9px solid red}';
      document.head.appendChild(s);var w=getComputedStyle(document.body).borderLeftWidth;s.remove();
      return [document.querySelector('meta[http-equiv="Content-Security-Policy"]').content, w];})()`);
    assert.deepEqual(res, ["default-src 'self'", '0px']);
  });

  test('setTheme switches live; an unknown theme is refused', async () => {
    const answers = await evalAll(port, snippet.switchTheme(blue));
    assert.deepEqual(answers, [blue, blue]);
    await waitFor('blue layers', async () => (await evalAll(port, LAYER_PIXEL)).every((p) => p && p[2] === BLUE[2]));
    const [unknown] = await evalAll(port, snippet.switchTheme('no-such-theme'));
    assert.equal(unknown, 'error:Error: theme not installed in this page: no-such-theme');
    const [still] = await evalAll(port, 'document.documentElement.dataset.velmoCodexSkin');
    assert.equal(still, blue);
  });

  test('background opacity: get, set persists and reaches the other window, preview does not persist', async () => {
    const pages = await listPages(port);
    const conns = await Promise.all(pages.map((p) => CdpConnection.open(p.webSocketDebuggerUrl)));
    try {
      const [one, two] = conns;
      const ev = (conn, expr) => conn.evaluate(expr);
      assert.equal(await ev(one, snippet.opacity('a.get()')), 'ok:90');
      assert.equal(await ev(one, snippet.opacity('a["set"](40)')), 'ok:40');
      assert.equal(await ev(one, `localStorage.getItem('velmoCodexSkin:bgOpacity')`), '40');
      await waitFor('the other window to follow', async () => (await ev(two, snippet.opacity('a.get()'))) === 'ok:40');
      assert.equal(await ev(one, snippet.opacity('a["preview"](10)')), 'ok:10');
      assert.equal(await ev(one, snippet.opacity('a.get()')), 'ok:10');
      assert.equal(await ev(one, `[localStorage.getItem('velmoCodexSkin:bgOpacity'), document.getElementById('velmo-skin-layer').style.opacity]`).then(JSON.stringify), '["40","0.1"]');
      assert.equal(await ev(two, snippet.opacity('a.get()')), 'ok:40', 'a preview stays in its window');
      assert.equal(await ev(one, snippet.opacity('a["preview"](100)')), 'ok:100');
      for (const bad of ['a["set"](-1)', 'a["preview"](101)', 'a["set"](2.5)']) {
        assert.match(await ev(one, snippet.opacity(bad)), /^error:RangeError: opacity must be an integer from 0 to 100/, bad);
      }
      assert.equal(await ev(one, snippet.opacity('a["set"](90)')), 'ok:90');
    } finally {
      conns.forEach((c) => c.close());
    }
  });

  test('the theme entry shows and hides', async () => {
    const display = `getComputedStyle(document.getElementById('velmo-skin-entry')).display`;
    assert.deepEqual(await evalAll(port, snippet.entry('a.getEntryVisible()')), ['ok:true', 'ok:true']);
    assert.deepEqual(await evalAll(port, display), ['block', 'block']);
    assert.deepEqual(await evalAll(port, snippet.entry('a.setEntryVisible(false)')), ['ok:false', 'ok:false']);
    assert.deepEqual(await evalAll(port, display), ['none', 'none']);
    assert.deepEqual(await evalAll(port, snippet.entry('a.getEntryVisible()')), ['ok:false', 'ok:false']);
    assert.deepEqual(await evalAll(port, snippet.entry('a.setEntryVisible(true)')), ['ok:true', 'ok:true']);
    // The entry lists the installed themes and switches with a click.
    const [picked] = await evalAll(port, `(function(){document.getElementById('velmo-skin-entry').click();
      var item=document.querySelector('#velmo-skin-menu [data-theme-id="${red}"]');item.click();
      return document.documentElement.dataset.velmoCodexSkin;})()`);
    assert.equal(picked, red);
  });

  test('a page without the runtime answers every snippet with no-api', async () => {
    const pages = await listPages(port);
    const { targetId } = await browserCall(port, 'Target.createTarget', { url: pages[0].url });
    try {
      const target = await waitFor('the new page', async () => (await listPages(port)).find((p) => p.id === targetId));
      const conn = await CdpConnection.open(target.webSocketDebuggerUrl);
      try {
        await waitFor('the page to load', async () => (await conn.evaluate('document.readyState')) === 'complete');
        for (const expr of [snippet.switchTheme(red), snippet.opacity('a.get()'), snippet.entry('a.getEntryVisible()'), snippet.entry('a.setEntryVisible(false)')]) {
          assert.equal(await conn.evaluate(expr), 'no-api');
        }
      } finally {
        conn.close();
      }
    } finally {
      await browserCall(port, 'Target.closeTarget', { targetId });
    }
  });

  test('apply refuses what it cannot do, with a clear message', async () => {
    const closed = await freePort();
    const cases = [
      [['apply', '--app', 'doubao', '--theme', 'not-installed', '--port', String(port)], 1, /Theme not-installed is not installed/],
      [['apply', '--app', 'doubao', '--theme', 'Bad_Id', '--port', String(port)], 2, /Invalid theme id: Bad_Id/],
      [['apply', '--app', 'doubao', '--port', String(port)], 2, /apply needs --theme ID or --prefer-stored/],
      [['apply', '--app', 'doubao', '--theme', red, '--port', String(closed)], 1, new RegExp(`DevTools port ${closed} of 豆包 is not open`)],
      [['apply', '--app', 'nope', '--theme', red], 2, /Unknown host app: nope/],
      [['apply', '--app', 'qianwen', '--prefer-stored', '--port', String(port)], 1, /No stored theme for 千问/],
    ];
    for (const [args, code, message] of cases) {
      const res = await cli(...args);
      assert.equal(res.code, code, `${args.join(' ')}: ${res.stderr}`);
      assert.equal(res.stdout, '');
      assert.match(res.stderr, message);
    }
  });

  test('apply --prefer-stored puts the stored theme back', async () => {
    await evalAll(port, snippet.switchTheme(blue));
    const res = await cli('apply', '--app', 'doubao', '--prefer-stored', '--port', String(port));
    assert.equal(res.code, 0, res.stderr);
    assert.equal(res.json.themeId, red);
    assert.deepEqual(await evalAll(port, 'document.documentElement.dataset.velmoCodexSkin'), [red, red]);
  });
});
