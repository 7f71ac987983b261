#!/usr/bin/env node
// Velmo skin engine command line. Every command prints one JSON document on
// stdout and exits 0, or writes a message to stderr and exits non-zero.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { portOpen } from './cdp.mjs';
import { commandFound, findHost, HOSTS, hostCommandVar, privatePort, publicPort, statePathOf } from './hosts.mjs';
import { hostProgram, hostRunning } from './hostctl.mjs';
import { applyToPages, probePages, runtimeSize } from './inject.mjs';
import { createTheme, isThemeId, listThemes, loadTheme, remoteInstall } from './library.mjs';
import { peekState, readState, selectTheme, updateState } from './state.mjs';

export class UsageError extends Error {}

/** Parse "--name value" pairs; flags listed in `flags` take no value. */
export function parseOptions(args, known, flags = []) {
  const opts = {};
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (!arg.startsWith('--')) throw new UsageError(`Unexpected argument: ${arg}`);
    const name = arg.slice(2);
    if (flags.includes(name)) {
      opts[name] = true;
      continue;
    }
    if (!known.includes(name)) throw new UsageError(`Unknown option: ${arg}`);
    if (i + 1 >= args.length) throw new UsageError(`Option ${arg} needs a value`);
    opts[name] = args[++i];
  }
  return opts;
}

export function resolveHost(app, env = process.env) {
  const id = app ?? env.VELMO_SKIN_APP ?? 'codex';
  const host = findHost(id);
  if (!host) throw new UsageError(`Unknown host app: ${id} (known: ${HOSTS.map((h) => h.id).join(', ')})`);
  return host;
}

async function doctor(args, env) {
  const opts = parseOptions(args, ['app', 'port']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  const program = hostProgram(host, env);
  const open = await portOpen(port);
  let hostPort = null;
  try {
    hostPort = privatePort(host, port, env);
  } catch { /* no private port for this public one */ }
  const running = (await hostRunning(host, env)) || open || (hostPort !== null && (await portOpen(hostPort)));
  const state = await peekState(host, env);
  return {
    app: host.id,
    label: host.label,
    appFound: program !== null && (program.kind === 'bundle' || commandFound(program.command, env)),
    appPath: program ? program.bundle ?? program.command : null,
    hostCommandVariable: hostCommandVar(host),
    processRunning: running,
    portOpen: open,
    port,
    stateFile: statePathOf(host, env),
    persistenceEnabled: state && typeof state.persistenceEnabled === 'boolean' ? state.persistenceEnabled : null,
    node: process.version,
    runtimeBytes: runtimeSize(),
  };
}

async function status(args, env) {
  const opts = parseOptions(args, ['app', 'port']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  const program = hostProgram(host, env);
  const state = await peekState(host, env);
  const stored = state && typeof state.selectedThemeId === 'string' ? state.selectedThemeId : null;
  const open = await portOpen(port);
  let shown = [];
  if (open) {
    try {
      shown = await probePages(port);
    } catch { /* a port that is not DevTools, or no pages: not active */ }
  }
  const active = shown.find((p) => p && p.theme && p.theme !== '__velmo_native__');
  return {
    statuses: [{
      app: host.id,
      installed: program !== null && (program.kind === 'bundle' || commandFound(program.command, env)),
      mode: active ? 'active' : 'inactive',
      themeId: active ? active.theme : stored,
      portOpen: open,
      pages: shown.length,
      skinnedPages: shown.filter((p) => p && p.theme && p.theme !== '__velmo_native__').length,
    }],
  };
}

async function chooseTheme(host, opts, env) {
  if (opts.theme !== undefined && opts['prefer-stored']) throw new UsageError('Use either --theme or --prefer-stored');
  if (opts.theme !== undefined) {
    if (!isThemeId(opts.theme)) throw new UsageError(`Invalid theme id: ${opts.theme}`);
    const theme = await loadTheme(opts.theme, env);
    if (!theme) throw new Error(`Theme ${opts.theme} is not installed`);
    return theme;
  }
  if (!opts['prefer-stored']) throw new UsageError('apply needs --theme ID or --prefer-stored');
  const state = await readState(host, env);
  for (const key of ['selectedThemeId', 'lastNonNativeThemeId']) {
    const id = state && state[key];
    if (isThemeId(id)) {
      const theme = await loadTheme(id, env);
      if (theme) return theme;
    }
  }
  throw new Error(`No stored theme for ${host.label} that is still installed; choose one with --theme`);
}

async function apply(args, env) {
  const opts = parseOptions(args, ['app', 'port', 'theme'], ['prefer-stored']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  const theme = await chooseTheme(host, opts, env);
  if (!(await portOpen(port))) {
    throw new Error(`DevTools port ${port} of ${host.label} is not open; start the host with --remote-debugging-port=${port} or run its apply script`);
  }
  const state = await updateState(host, (doc) => selectTheme(doc, theme.id), env);
  const themes = await listThemes(env);
  const pages = await applyToPages(port, host, themes, theme.id);
  return { app: host.id, themeId: theme.id, revision: state.revision, pages, via: 'devtools' };
}

async function create(args, env) {
  const opts = parseOptions(args, ['image', 'name', 'app']);
  if (!opts.image) throw new UsageError('create needs --image FILE');
  if (opts.name === undefined) throw new UsageError('create needs --name NAME');
  const theme = await createTheme(opts.image, opts.name, env);
  return { id: theme.id, name: theme.name };
}

async function remoteInstallCmd(args, env) {
  const opts = parseOptions(args, ['manifest', 'image', 'app']);
  if (!opts.manifest || !opts.image) throw new UsageError('remote-install needs --manifest FILE --image FILE');
  return remoteInstall(opts.manifest, opts.image, env);
}

async function themes(args, env) {
  parseOptions(args, ['app']);
  return { themes: (await listThemes(env)).map((t) => ({ id: t.id, name: t.name, source: t.meta.source ?? null })) };
}

export const COMMANDS = {
  doctor,
  status,
  apply,
  create,
  'remote-install': remoteInstallCmd,
  themes,
};

export async function main(argv = process.argv.slice(2), env = process.env) {
  const [name, ...args] = argv;
  const command = COMMANDS[name];
  if (!command) {
    process.stderr.write(`Usage: cli.mjs <${Object.keys(COMMANDS).join('|')}> [options]\n`);
    process.exitCode = 2;
    return;
  }
  try {
    const result = await command(args, env);
    if (result !== undefined) process.stdout.write(JSON.stringify(result) + '\n');
  } catch (err) {
    process.stderr.write(`${err.message}\n`);
    process.exitCode = err instanceof UsageError ? 2 : 1;
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main();
}

