// Persistence watcher: while persistence is on, a host that comes up with its
// DevTools port open gets the last theme back without any command. A host
// fronted by a skin agent is left to the agent.
import { agentOn } from './agent.mjs';
import { portOpen } from './cdp.mjs';
import { SkinKeeper } from './keeper.mjs';
import { isThemeId, loadTheme } from './library.mjs';
import { peekState } from './state.mjs';

const POLL_MS = 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The theme to put back, or null when persistence is off or the host was restored to its native look. */
async function wantedTheme(host, env) {
  const state = await peekState(host, env);
  if (!state || state.persistenceEnabled === false || state.nativeLook) return null;
  const id = state.selectedThemeId;
  return isThemeId(id) && (await loadTheme(id, env)) ? id : null;
}

export async function watch({ host, port, env = process.env, log = () => {}, signal }) {
  log(`watching port ${port} for ${host.id}`);
  while (!signal?.aborted) {
    const state = await peekState(host, env);
    if (state && state.persistenceEnabled === false) {
      log('persistence is off; watcher ends');
      return;
    }
    const themeId = (await portOpen(port, 300)) ? await wantedTheme(host, env) : null;
    if (themeId && !(await agentOn(port))) {
      let keeper;
      try {
        keeper = await SkinKeeper.connect(port, { host, env, themeId, log, timeoutMs: 5000 });
      } catch (err) {
        log(err.message);
      }
      if (keeper) {
        log(`skin ${themeId} kept on port ${port}`);
        await holdWhileWanted(keeper, host, env, signal);
        keeper.close();
        log(`released port ${port}`);
      }
    }
    await sleep(POLL_MS);
  }
}

/** Keep the skin until the host ends, or until persistence is switched off or the host is restored. */
async function holdWhileWanted(keeper, host, env, signal) {
  let ended = false;
  keeper.closed.then(() => { ended = true; });
  while (!ended && !signal?.aborted) {
    await Promise.race([keeper.closed, sleep(1000)]);
    if (ended) return;
    const themeId = await wantedTheme(host, env);
    if (!themeId) {
      await keeper.teardown().catch(() => {});
      return;
    }
    if (themeId !== keeper.themeId) await keeper.setTheme(themeId).catch(() => {});
  }
}
