// The build writes the page's first frame into index.html, so the window
// shows the real layout while the script still loads and starts, instead of
// an empty dark square. It is rendered from the same components, with an
// empty store and a backend that is never asked; the live page replaces it
// when it mounts, so nothing here needs to match later states.

import { createSSRApp } from 'vue'
import { renderToString } from 'vue/server-renderer'
import App from './App.vue'
import { createMockBridge } from './bridge'
import type { PageEnv } from './env'
import { createPage, PAGE_KEY } from './stores/page'

const APP_ROOT = '<div id="app"></div>'

function emptyEnv(): PageEnv {
  return {
    storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
    clipboardWrite: () => Promise.reject(new Error('no clipboard while building')),
    execCopy: () => false,
    nextFrame: () => {},
    openWindow: () => {},
    navigatorPlatform: '',
    userAgent: '',
  }
}

export function renderFirstFrame(): Promise<string> {
  const page = createPage(createMockBridge(), emptyEnv())
  return renderToString(createSSRApp(App).provide(PAGE_KEY, page))
}

/**
 * index.html with the frame inside the app root. The root is inert until the
 * live page takes it over: a click on the still picture would otherwise be
 * lost without a trace.
 */
export function withFirstFrame(indexHtml: string, frame: string): string {
  const at = indexHtml.indexOf(APP_ROOT)
  if (at < 0 || indexHtml.indexOf(APP_ROOT, at + 1) >= 0) {
    throw new Error(`index.html must hold exactly one empty ${APP_ROOT}`)
  }
  return indexHtml.slice(0, at) + `<div id="app" inert>${frame}</div>` + indexHtml.slice(at + APP_ROOT.length)
}
