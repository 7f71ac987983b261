#!/usr/bin/env node
// Velmo skin engine command line. Every command prints one JSON document on
// stdout and exits 0, or writes a message to stderr and exits non-zero.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promises as fs } from 'node:fs';
import { agentOn, controlRequest, SkinAgent } from './agent.mjs';
import { portOpen, waitForPort } from './cdp.mjs';
import { commandFound, findHost, HOSTS, hostCommandVar, parsePort, privatePort, publicPort, statePathOf } from './hosts.mjs';
import { hostProgram, hostRunning, pidFile, quitHost, readPid, startDetached, startHost, stopGroup } from './hostctl.mjs';
import { applyToPages, probePages, runtimeSize, teardownPages } from './inject.mjs';
import { createTheme, isThemeId, listThemes, loadTheme, remoteInstall } from './library.mjs';
import { installWatcher, removeWatcher, watcherRunning } from './persist.mjs';
import { peekState, readState, selectTheme, updateState } from './state.mjs';
import { watch } from './watcher.mjs';

const CLI_FILE = fileURLToPath(import.meta.url);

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
  const privateOpen = hostPort !== null && (await portOpen(hostPort));
  const running = (await hostRunning(host, env)) || open || privateOpen;
  const state = await peekState(host, env);
  return {
    app: host.id,
    label: host.label,
    appFound: program !== null && (program.kind === 'bundle' || commandFound(program.command, env)),
    appPath: program ? program.bundle ?? program.command : null,
    hostCommandVariable: hostCommandVar(host),
    processRunning: running,
    // A host left on its private DevTools port (after a restore) is re-skinned without a restart, so it
    // counts as open: the page asks for a restart only when the host runs without any DevTools port.
    portOpen: open || privateOpen,
    publicPortOpen: open,
    port,
    stateFile: statePathOf(host, env),
    persistenceEnabled: state && typeof state.persistenceEnabled === 'boolean' ? state.persistenceEnabled : null,
    agentRunning: (await agentOn(port)) !== null,
    watcherRunning: await watcherRunning(host, env),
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
  if (await agentOn(port)) {
    // The agent keeps the skin across reloads; hand the switch to it.
    const res = await controlRequest(port, { token: state.controlToken, revision: state.revision, themeId: theme.id });
    if (res.status < 200 || res.status > 299) throw new Error(`The skin agent refused the theme: ${res.body}`);
    const answer = JSON.parse(res.body);
    return { app: host.id, themeId: theme.id, revision: state.revision, pages: answer.pages, via: 'agent' };
  }
  const themes = await listThemes(env);
  const pages = await applyToPages(port, host, themes, theme.id);
  return { app: host.id, themeId: theme.id, revision: state.revision, pages, via: 'devtools' };
}

function logger(name) {
  return (line) => process.stderr.write(`${new Date().toISOString()} ${name}: ${line}\n`);
}

async function waitUntil(fn, timeoutMs, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return true;
    if (Date.now() >= end) return false;
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/** Quit the host and its agent if they run. */
async function quit(args, env) {
  const opts = parseOptions(args, ['app', 'port']);
  const host = resolveHost(opts.app, env);
  const agentStopped = await stopGroup(host, 'agent', env);
  const hostQuit = await quitHost(host, env);
  return { app: host.id, agentStopped, hostQuit };
}

/**
 * Put the skin agent on the public port in front of the host. A host already
 * listening on its private port is kept; otherwise it is quit if it runs and
 * started again with its private DevTools port.
 */
async function launch(args, env) {
  const opts = parseOptions(args, ['app', 'port']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  const hostPort = privatePort(host, port, env);
  if (await readPid(host, 'agent', env) && (await agentOn(port)) && (await portOpen(hostPort))) {
    return { app: host.id, port, hostPort, agentStarted: false, hostQuit: false, hostStarted: false };
  }
  await stopGroup(host, 'agent', env);
  let hostQuit = false;
  let hostStarted = false;
  if (!(await portOpen(hostPort))) {
    hostQuit = await quitHost(host, env);
    if (await portOpen(port)) {
      throw new Error(`Port ${port} is taken by another program (is ${host.label} running with its own DevTools port?); quit it first`);
    }
    await startHost(host, hostPort, env);
    if (!(await waitForPort(hostPort, 60000))) throw new Error(`${host.label} did not open its DevTools port ${hostPort} within 60 s`);
    hostStarted = true;
  }
  await startDetached(host, 'agent', process.execPath,
    [CLI_FILE, 'agent', '--app', host.id, '--port', String(port), '--host-port', String(hostPort)], { env });
  if (!(await waitUntil(async () => (await agentOn(port)) !== null, 30000))) {
    throw new Error(`The skin agent did not come up on port ${port}; see ${pidFile(host, 'agent', env).replace(/pid$/, 'log')}`);
  }
  return { app: host.id, port, hostPort, agentStarted: true, hostQuit, hostStarted };
}

/** Give the host back its native look: no runtime in any page, agent stopped; library and stored theme kept. */
async function restore(args, env) {
  const opts = parseOptions(args, ['app', 'port']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  if (await peekState(host, env)) {
    await updateState(host, (doc) => { doc.nativeLook = true; }, env);
  }
  const agentStopped = await stopGroup(host, 'agent', env);
  let pages = 0;
  const ports = [port];
  try {
    ports.push(privatePort(host, port, env));
  } catch { /* no private port for this public one */ }
  for (const p of ports) {
    if (!(await portOpen(p))) continue;
    try {
      pages += (await teardownPages(p)).length;
    } catch { /* not a DevTools port, or no pages */ }
  }
  return { app: host.id, restored: true, agentStopped, pages };
}

async function setPersist(args, env) {
  const opts = parseOptions(args, ['app', 'port', 'enable']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  if (opts.enable !== 'true' && opts.enable !== 'false') throw new UsageError('set-persist needs --enable true|false');
  const enable = opts.enable === 'true';
  await updateState(host, (doc) => { doc.persistenceEnabled = enable; }, env);
  if (enable) await installWatcher(host, port, { env, cli: CLI_FILE });
  else await removeWatcher(host, env);
  return { app: host.id, persistenceEnabled: enable, watcherRunning: await watcherRunning(host, env) };
}

async function untilSignal(stop) {
  const signals = ['SIGTERM', 'SIGINT', 'SIGHUP'];
  return new Promise((resolve) => {
    const onSignal = async () => {
      signals.forEach((s) => process.off(s, onSignal));
      await stop();
      resolve();
    };
    signals.forEach((s) => process.on(s, onSignal));
  });
}

async function removeOwnPid(host, name, env) {
  const file = pidFile(host, name, env);
  const text = await fs.readFile(file, 'utf8').catch(() => '');
  if (Number(text.trim()) === process.pid) await fs.rm(file, { force: true });
}

/** Long-running: the skin agent in front of a host. */
async function agent(args, env) {
  const opts = parseOptions(args, ['app', 'port', 'host-port']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  const hostPort = opts['host-port'] ? parsePort(opts['host-port'], '--host-port') : privatePort(host, port, env);
  const skinAgent = await new SkinAgent({ host, port, hostPort, env, log: logger('agent') }).start();
  const why = await Promise.race([
    skinAgent.hostGone.then(() => 'host ended'),
    untilSignal(() => skinAgent.stop({ restore: true })).then(() => 'stopped'),
  ]);
  await skinAgent.stop({ restore: false });
  await removeOwnPid(host, 'agent', env);
  logger('agent')(why);
  process.exit(0);
}

/** Long-running: the persistence watcher. */
async function watchCmd(args, env) {
  const opts = parseOptions(args, ['app', 'port']);
  const host = resolveHost(opts.app, env);
  const port = publicPort(host, opts.port, env);
  const controller = new AbortController();
  untilSignal(async () => controller.abort());
  await watch({ host, port, env, log: logger('watch'), signal: controller.signal });
  await removeOwnPid(host, 'watch', env);
  process.exit(0);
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
  quit,
  launch,
  restore,
  'set-persist': setPersist,
  agent,
  watch: watchCmd,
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

