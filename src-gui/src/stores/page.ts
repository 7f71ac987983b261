// Wires the page's stores together and hands them to the components.

import { inject, type InjectionKey } from 'vue'
import type { Bridge } from '../bridge'
import type { PageEnv } from '../env'
import { createFlows } from './flows'
import { createOpacity } from './opacity'
import { createPageShell } from './pageShell'

export function createPage(bridge: Bridge, env: PageEnv) {
  const shell = createPageShell(bridge, env)
  const flows = createFlows(shell, env)
  const opacity = createOpacity(shell)

  shell.onProductChanged(() => {
    void flows.readPersistence()
    opacity.readHostValues()
  })
  shell.onPortStored(() => opacity.readHostValues())

  let started = false
  function start(): void {
    if (started) return
    started = true
    shell.startUp()
    void flows.readPersistence()
  }

  function dispose(): void {
    shell.dispose()
    opacity.dispose()
  }

  return { shell, flows, opacity, start, dispose }
}

export type Page = ReturnType<typeof createPage>

export const PAGE_KEY: InjectionKey<Page> = Symbol('velmo-page')

export function usePage(): Page {
  const page = inject(PAGE_KEY)
  if (!page) throw new Error('page stores are not provided')
  return page
}
