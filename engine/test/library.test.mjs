import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { FIXTURES, runCli, tempHome, testEnv } from '../test-support/helpers.mjs';

const libDir = (home) => path.join(home, 'Library', 'Application Support', 'VelmoCodexSkinStudio', 'themes');
const fixture = (name) => path.join(FIXTURES, name);

async function themeIds(env) {
  const res = await runCli(['themes'], env);
  assert.equal(res.code, 0, res.stderr);
  return res.json.themes.map((t) => t.id);
}

describe('create', () => {
  test('turns PNG, JPEG and WebP pictures into themes with valid ids', async (t) => {
    const home = tempHome(t);
    const env = testEnv(home);
    const cases = [
      ['red.png', 'Sunset Red', 'custom-sunset-red', 'hero.png'],
      ['green.jpg', '森林 Forest', 'custom-forest', 'hero.jpg'],
      ['yellow.webp', '  Lemon!  ', 'custom-lemon', 'hero.webp'],
    ];
    for (const [file, name, id, hero] of cases) {
      const res = await runCli(['create', '--image', fixture(file), '--name', name], env);
      assert.equal(res.code, 0, res.stderr);
      assert.deepEqual(res.json, { id, name: name.trim() });
      const meta = JSON.parse(readFileSync(path.join(libDir(home), id, 'theme.json'), 'utf8'));
      assert.equal(meta.hero, hero);
      assert.deepEqual(readFileSync(path.join(libDir(home), id, hero)), readFileSync(fixture(file)));
    }
    assert.deepEqual(await themeIds(env), ['custom-forest', 'custom-lemon', 'custom-sunset-red']);
  });

  test('a Chinese-only name still gives an id by the rule, and a second theme of that name a new id', async (t) => {
    const env = testEnv(tempHome(t));
    const first = await runCli(['create', '--image', fixture('red.png'), '--name', '晚霞'], env);
    const second = await runCli(['create', '--image', fixture('red.png'), '--name', '晚霞'], env);
    assert.equal(first.code, 0, first.stderr);
    assert.match(first.json.id, /^[a-z0-9-]+$/);
    assert.equal(first.json.name, '晚霞');
    assert.equal(second.json.id, `${first.json.id}-2`);
  });

  test('refuses what is not a usable picture or name, and installs nothing', async (t) => {
    const home = tempHome(t);
    const env = testEnv(home);
    const text = path.join(home, 'notes.png');
    writeFileSync(text, 'just text, named like a picture');
    const cases = [
      [['--image', text, '--name', 'x'], /is not a PNG, JPEG or WebP image/],
      [['--image', path.join(home, 'missing.png'), '--name', 'x'], /Cannot read Picture/],
      [['--image', fixture('red.png'), '--name', '   '], /Theme name must not be empty/],
      [['--image', fixture('red.png')], /create needs --name/],
    ];
    for (const [args, message] of cases) {
      const res = await runCli(['create', ...args], env);
      assert.notEqual(res.code, 0, `create ${args.join(' ')} should fail`);
      assert.equal(res.stdout, '');
      assert.match(res.stderr, message);
    }
    assert.deepEqual(await themeIds(env), []);
  });
});

describe('remote-install', () => {
  function download(home, manifest, picture = 'yellow.webp') {
    const dir = path.join(home, 'downloads');
    const m = path.join(dir, 'manifest.json');
    const h = path.join(dir, 'hero.bin');
    writeFileSync(m, typeof manifest === 'string' ? manifest : JSON.stringify(manifest));
    if (Buffer.isBuffer(picture)) writeFileSync(h, picture);
    else copyFileSync(fixture(picture), h);
    return ['--manifest', m, '--image', h];
  }

  test('installs a theme, skips the unchanged one, reinstalls a changed one', async (t) => {
    const home = tempHome(t);
    const env = testEnv(home);
    mkdirSync(path.join(home, 'downloads'));
    const manifest = { id: 'aurora-1', name: '极光', hero: 'hero.webp', author: 'cloud' };
    const first = await runCli(['remote-install', ...download(home, manifest)], env);
    assert.equal(first.code, 0, first.stderr);
    assert.equal(first.json.skipped, false);
    const second = await runCli(['remote-install', ...download(home, manifest)], env);
    assert.equal(second.json.skipped, true);
    const newPicture = await runCli(['remote-install', ...download(home, manifest, 'red.png')], env);
    assert.equal(newPicture.json.skipped, false);
    const renamed = await runCli(['remote-install', ...download(home, { ...manifest, name: '极光 2' }, 'red.png')], env);
    assert.equal(renamed.json.skipped, false);
    const meta = JSON.parse(readFileSync(path.join(libDir(home), 'aurora-1', 'theme.json'), 'utf8'));
    assert.equal(meta.name, '极光 2');
    assert.equal(meta.hero, 'hero.png');
    assert.deepEqual(readdirSync(libDir(home)), ['aurora-1']);
  });

  test('refuses bad manifests and pictures with a clear message and installs nothing', async (t) => {
    const home = tempHome(t);
    const env = testEnv(home);
    mkdirSync(path.join(home, 'downloads'));
    const good = { id: 'ocean', name: 'Ocean', hero: 'hero.webp' };
    const installed = await runCli(['remote-install', ...download(home, { ...good, name: 'Ocean (installed)' }, 'green.jpg')], env);
    assert.equal(installed.code, 0, installed.stderr);
    const before = readFileSync(path.join(libDir(home), 'ocean', 'theme.json'), 'utf8');
    const oversized = Buffer.alloc(12 * 1024 * 1024 + 1);
    readFileSync(fixture('red.png')).copy(oversized);
    const cases = [
      ['bad id', { ...good, id: 'Ocean_Blue' }, 'yellow.webp', /Manifest id is not a valid theme id/],
      ['native id', { ...good, id: '__velmo_native__' }, 'yellow.webp', /Manifest id is not a valid theme id/],
      ['missing name', { id: 'ocean', hero: 'hero.webp' }, 'yellow.webp', /Manifest name must not be empty/],
      ['hero path', { ...good, hero: '../../evil.webp' }, 'yellow.webp', /Manifest hero is not a plain file name/],
      ['array', '[1,2]', 'yellow.webp', /Manifest must be a JSON object/],
      ['not JSON', '{"id":', 'yellow.webp', /Manifest is not valid JSON/],
      ['hero not a picture', good, Buffer.from('<svg onload="alert(1)"></svg>'), /is not a PNG, JPEG or WebP image/],
      ['picture over the limit', good, oversized, /is too large \(12582913 bytes, limit 12582912\)/],
    ];
    for (const [what, manifest, picture, message] of cases) {
      const res = await runCli(['remote-install', ...download(home, manifest, picture)], env);
      assert.notEqual(res.code, 0, `${what} should be refused`);
      assert.equal(res.stdout, '', what);
      assert.match(res.stderr, message, what);
    }
    assert.deepEqual(readdirSync(libDir(home)), ['ocean'], 'no theme and no leftovers from refused installs');
    assert.equal(readFileSync(path.join(libDir(home), 'ocean', 'theme.json'), 'utf8'), before);
  });
});
