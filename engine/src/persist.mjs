// Where the persistence watcher lives: a per-user LaunchAgent on macOS, so it
// outlives the app and the session; elsewhere a background process of ours.
import { execFile } from 'node:child_process';
import { promises as fs } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { homeDir } from './hosts.mjs';
import { readPid, startDetached, stopGroup } from './hostctl.mjs';

const run = promisify(execFile);
const LAUNCHCTL = '/bin/launchctl';

export const launchAgentLabel = (host) => `com.velmo.skin.${host.id}.watch`;

function plistPath(host, env) {
  return path.join(homeDir(env), 'Library', 'LaunchAgents', `${launchAgentLabel(host)}.plist`);
}

const xml = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function launchAgentPlist(host, args, env) {
  const strings = (list) => list.map((a) => `    <string>${xml(a)}</string>`).join('\n');
  return `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>${xml(launchAgentLabel(host))}</string>
  <key>ProgramArguments</key>
  <array>
${strings(args)}
  </array>
  <key>EnvironmentVariables</key>
  <dict>
    <key>HOME</key>
    <string>${xml(homeDir(env))}</string>
  </dict>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <dict>
    <key>SuccessfulExit</key>
    <false/>
  </dict>
  <key>StandardErrorPath</key>
  <string>${xml(path.join(homeDir(env), 'Library', 'Logs', `${launchAgentLabel(host)}.log`))}</string>
</dict>
</plist>
`;
}

const domain = () => `gui/${process.getuid()}`;

export async function installWatcher(host, port, { env = process.env, cli }) {
  const args = [process.execPath, cli, 'watch', '--app', host.id, '--port', String(port)];
  if (process.platform === 'darwin') {
    const file = plistPath(host, env);
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, launchAgentPlist(host, args, env));
    await run(LAUNCHCTL, ['bootout', `${domain()}/${launchAgentLabel(host)}`]).catch(() => {});
    await run(LAUNCHCTL, ['bootstrap', domain(), file]);
    return;
  }
  if (await readPid(host, 'watch', env)) return;
  await startDetached(host, 'watch', args[0], args.slice(1), { env });
}

export async function removeWatcher(host, env = process.env) {
  if (process.platform === 'darwin') {
    await run(LAUNCHCTL, ['bootout', `${domain()}/${launchAgentLabel(host)}`]).catch(() => {});
    await fs.rm(plistPath(host, env), { force: true });
    return;
  }
  await stopGroup(host, 'watch', env);
}

export async function watcherRunning(host, env = process.env) {
  if (process.platform === 'darwin') {
    try {
      await run(LAUNCHCTL, ['print', `${domain()}/${launchAgentLabel(host)}`]);
      return true;
    } catch {
      return false;
    }
  }
  return (await readPid(host, 'watch', env)) !== null;
}
