import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { HOSTS, statePathOf } from '../src/hosts.mjs';
import { selectTheme, updateState } from '../src/state.mjs';
import { tempHome } from '../test-support/helpers.mjs';

const doubao = HOSTS.find((h) => h.id === 'doubao');

test('state file paths agree with the desktop app for every host', () => {
  const dirs = {
    codex: 'VelmoCodexSkinStudio', doubao: 'VelmoCodexSkinStudio-doubao', workbuddy: 'VelmoCodexSkinStudio-workbuddy',
    trae: 'VelmoCodexSkinStudio-trae', qianwen: 'VelmoCodexSkinStudio-qianwen', deepseek: 'VelmoCodexSkinStudio-deepseek',
  };
  assert.deepEqual(HOSTS.map((h) => h.id), Object.keys(dirs));
  for (const host of HOSTS) {
    assert.equal(statePathOf(host, { HOME: '/home/u' }), `/home/u/Library/Application Support/${dirs[host.id]}/state.json`);
  }
  assert.equal(statePathOf(doubao, {}), null);
});

test('a new state file gets a token, revision, persistence on, mode 600 and a final line feed', async (t) => {
  const env = { HOME: tempHome(t) };
  const doc = await updateState(doubao, (d) => selectTheme(d, 'sunset'), env);
  const file = statePathOf(doubao, env);
  const text = readFileSync(file, 'utf8');
  assert.deepEqual(JSON.parse(text), doc);
  assert.match(doc.controlToken, /^[0-9a-f]{64}$/);
  assert.equal(doc.revision, 1);
  assert.equal(doc.persistenceEnabled, true);
  assert.equal(doc.selectedThemeId, 'sunset');
  assert.equal(doc.lastNonNativeThemeId, 'sunset');
  assert.ok(text.endsWith('}\n') && text.includes('\n  "revision": 1,'));
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.deepEqual(readdirSync(path.dirname(file)), ['state.json'], 'no temporary file left behind');
});

test('members the engine does not know keep their values and order; bad revisions restart', async (t) => {
  const env = { HOME: tempHome(t) };
  const file = statePathOf(doubao, env);
  mkdirSync(path.dirname(file), { recursive: true });
  const token = 'ab'.repeat(32);
  const cases = [
    [{ zeta: 1, controlToken: token, revision: 7, persistenceEnabled: false, alpha: { x: [1] } }, 8, false],
    [{ revision: '7', controlToken: token }, 1, true],
    [{ revision: -3, controlToken: token }, 1, true],
    [{ revision: 2.5, controlToken: token }, 1, true],
  ];
  for (const [before, revision, persistence] of cases) {
    writeFileSync(file, JSON.stringify(before));
    const doc = await updateState(doubao, (d) => selectTheme(d, 'ocean'), env);
    const after = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(after.revision, revision, JSON.stringify(before));
    assert.equal(after.controlToken, token, 'a valid token is kept');
    assert.equal(after.persistenceEnabled, persistence);
    assert.deepEqual(Object.keys(after).slice(0, Object.keys(before).length), Object.keys(before));
    if (before.alpha) assert.deepEqual(after.alpha, before.alpha);
    assert.deepEqual(after, doc);
  }
});

test('a state file that is not a JSON object is refused and left as it was', async (t) => {
  const env = { HOME: tempHome(t) };
  const file = statePathOf(doubao, env);
  mkdirSync(path.dirname(file), { recursive: true });
  for (const [text, message] of [['{"revision": 3', /is not valid JSON/], ['[1, 2]', /does not hold a JSON object/]]) {
    writeFileSync(file, text);
    await assert.rejects(updateState(doubao, (d) => selectTheme(d, 'ocean'), env), message);
    assert.equal(readFileSync(file, 'utf8'), text);
  }
});
