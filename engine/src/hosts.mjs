// The host apps the engine can dress up, and where each keeps its skin state.
import { existsSync } from 'node:fs';
import path from 'node:path';

export const HOSTS = [
  {
    id: 'codex', label: 'Codex (ChatGPT)', port: 9341, stateDir: 'VelmoCodexSkinStudio',
    bundles: ['Codex.app', 'ChatGPT.app'], controlChannel: true,
  },
  {
    id: 'doubao', label: '豆包', port: 9344, stateDir: 'VelmoCodexSkinStudio-doubao',
    bundles: ['Doubao.app', '豆包.app'],
  },
  {
    id: 'workbuddy', label: 'WorkBuddy', port: 9342, stateDir: 'VelmoCodexSkinStudio-workbuddy',
    bundles: ['WorkBuddy.app'],
  },
  {
    id: 'trae', label: 'Trae CN', port: 9343, stateDir: 'VelmoCodexSkinStudio-trae',
    bundles: ['Trae CN.app'],
  },
  {
    id: 'qianwen', label: '千问', port: 9345, stateDir: 'VelmoCodexSkinStudio-qianwen',
    bundles: ['Qwen.app', '千问.app', 'Tongyi.app'],
  },
  {
    id: 'deepseek', label: 'DeepSeek', port: 9346, stateDir: 'VelmoCodexSkinStudio-deepseek',
    bundles: ['DeepSeek.app'],
  },
];

export function findHost(id) {
  return HOSTS.find((h) => h.id === id) || null;
}

const upper = (host) => host.id.toUpperCase();

/** Environment variable whose value replaces the host's program (a command line run by /bin/sh). */
export const hostCommandVar = (host) => `VELMO_${upper(host)}_HOST_COMMAND`;
/** Environment variable with the host's public DevTools port, as the platform scripts receive it. */
export const portVar = (host) => `VELMO_${upper(host)}_SKIN_PORT`;
/** Environment variable with the private DevTools port the host gets while a skin agent fronts it. */
export const hostPortVar = (host) => `VELMO_${upper(host)}_HOST_PORT`;

export function homeDir(env = process.env) {
  if (env.HOME) return env.HOME;
  if (process.platform === 'win32' && env.USERPROFILE) return env.USERPROFILE;
  return null;
}

/** "HOME/Library/Application Support" on every platform, so the backend finds the same files. */
export function supportBase(env = process.env) {
  const home = homeDir(env);
  return home ? path.join(home, 'Library', 'Application Support') : null;
}

export function stateDirOf(host, env = process.env) {
  const base = supportBase(env);
  return base ? path.join(base, host.stateDir) : null;
}

export function statePathOf(host, env = process.env) {
  const dir = stateDirOf(host, env);
  return dir ? path.join(dir, 'state.json') : null;
}

export function libraryDir(env = process.env) {
  const base = supportBase(env);
  return base ? path.join(base, 'VelmoCodexSkinStudio', 'themes') : null;
}

export function parsePort(text, what = 'port') {
  if (typeof text !== 'string' || !/^\d{1,5}$/.test(text) || Number(text) < 1 || Number(text) > 65535) {
    throw new Error(`Invalid ${what}: ${text}`);
  }
  return Number(text);
}

/** Public DevTools port: the --port argument, else the host's port variable, else the table's. */
export function publicPort(host, given, env = process.env) {
  if (given !== undefined && given !== null) return parsePort(String(given));
  if (env[portVar(host)]) return parsePort(env[portVar(host)], portVar(host));
  return host.port;
}

/** Port the host itself listens on while the agent holds the public one. */
export function privatePort(host, pub, env = process.env) {
  if (env[hostPortVar(host)]) return parsePort(env[hostPortVar(host)], hostPortVar(host));
  if (pub + 10000 > 65535) throw new Error(`No private port for ${pub}; set ${hostPortVar(host)}`);
  return pub + 10000;
}

/** The macOS bundle of the host, or null. */
export function findBundle(host, env = process.env) {
  const home = homeDir(env);
  const dirs = ['/Applications', home && path.join(home, 'Applications')].filter(Boolean);
  for (const dir of dirs) {
    for (const name of host.bundles) {
      const p = path.join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  return null;
}

/** True when a command line's program can be found (an existing path, or a name on PATH). */
export function commandFound(commandLine, env = process.env) {
  const program = commandLine.trim().split(/\s+/)[0];
  if (!program) return false;
  if (program.includes('/')) return existsSync(program);
  return (env.PATH || '').split(path.delimiter).some((dir) => dir && existsSync(path.join(dir, program)));
}
