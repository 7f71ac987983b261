// Starting, finding and quitting host apps and the engine's own background
// processes. Processes the engine starts get a process group of their own and a
// pid file in the host's state directory, so they can be found and ended later.
import { execFile, spawn } from 'node:child_process';
import { openSync, closeSync, promises as fs } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { findBundle, hostCommandVar, stateDirOf } from './hosts.mjs';

const run = promisify(execFile);

export function pidFile(host, name, env = process.env) {
  const dir = stateDirOf(host, env);
  if (!dir) throw new Error('HOME is not set; no place for the skin state');
  return path.join(dir, `${name}.pid`);
}

export function groupAlive(pgid) {
  if (!Number.isInteger(pgid) || pgid <= 1) return false;
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

/** The live process group recorded under name, or null (a stale file is removed). */
export async function readPid(host, name, env = process.env) {
  const file = pidFile(host, name, env);
  let text;
  try {
    text = await fs.readFile(file, 'utf8');
  } catch {
    return null;
  }
  const pgid = Number(text.trim());
  if (groupAlive(pgid)) return pgid;
  await fs.rm(file, { force: true });
  return null;
}

/** Start a detached process group with output appended to a log file, and record it. */
export async function startDetached(host, name, program, args, { env = process.env, cwd } = {}) {
  const file = pidFile(host, name, env);
  await fs.mkdir(path.dirname(file), { recursive: true, mode: 0o700 });
  const log = openSync(path.join(path.dirname(file), `${name}.log`), 'a', 0o600);
  let child;
  try {
    child = spawn(program, args, { detached: true, stdio: ['ignore', log, log], env, cwd });
  } finally {
    closeSync(log);
  }
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', (err) => reject(new Error(`Cannot start ${program}: ${err.message}`)));
  });
  child.unref();
  await fs.writeFile(file, `${child.pid}\n`, { mode: 0o600 });
  return child.pid;
}

/** End a recorded process group: TERM, then KILL after graceMs. Answers whether one was running. */
export async function stopGroup(host, name, env = process.env, graceMs = 8000) {
  const pgid = await readPid(host, name, env);
  if (!pgid) return false;
  await killGroup(pgid, graceMs);
  await fs.rm(pidFile(host, name, env), { force: true });
  return true;
}

export async function killGroup(pgid, graceMs = 8000) {
  try {
    process.kill(-pgid, 'SIGTERM');
  } catch {
    return;
  }
  const end = Date.now() + graceMs;
  while (groupAlive(pgid) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  if (groupAlive(pgid)) {
    try {
      process.kill(-pgid, 'SIGKILL');
    } catch { /* gone meanwhile */ }
  }
}

/** How this host's program is started here: a command from the environment, or its macOS bundle. */
export function hostProgram(host, env = process.env) {
  const command = env[hostCommandVar(host)];
  if (command && command.trim()) return { kind: 'command', command };
  if (process.platform === 'darwin') {
    const bundle = findBundle(host, env);
    if (bundle) return { kind: 'bundle', bundle };
  }
  return null;
}

async function bundleRunning(bundle) {
  try {
    await run('/usr/bin/pgrep', ['-f', `${bundle}/Contents/MacOS/`]);
    return true;
  } catch {
    return false;
  }
}

/** Is the host app running? Only what the engine can see: its own host group, or the bundle's process. */
export async function hostRunning(host, env = process.env) {
  if (await readPid(host, 'host', env)) return true;
  const program = hostProgram(host, env);
  if (program && program.kind === 'bundle') return bundleRunning(program.bundle);
  return false;
}

export async function startHost(host, devtoolsPort, env = process.env) {
  const program = hostProgram(host, env);
  if (!program) {
    throw new Error(`${host.label} was not found; install it or set ${hostCommandVar(host)} to a command that starts it`);
  }
  const flag = `--remote-debugging-port=${devtoolsPort}`;
  if (program.kind === 'command') {
    // The variable holds a command line; the port flag is passed as one more argument.
    return startDetached(host, 'host', '/bin/sh', ['-c', `${program.command} "$@"`, 'velmo-host', flag], { env });
  }
  await run('/usr/bin/open', ['-n', '-a', program.bundle, '--args', flag]);
  return null;
}

export async function quitHost(host, env = process.env) {
  if (await stopGroup(host, 'host', env)) return true;
  const program = hostProgram(host, env);
  if (program && program.kind === 'bundle' && (await bundleRunning(program.bundle))) {
    await run('/usr/bin/osascript', ['-e', `tell application ${JSON.stringify(program.bundle)} to quit`]).catch(() => {});
    const end = Date.now() + 15000;
    while ((await bundleRunning(program.bundle)) && Date.now() < end) await new Promise((r) => setTimeout(r, 200));
    if (await bundleRunning(program.bundle)) throw new Error(`${host.label} did not quit`);
    return true;
  }
  return false;
}
