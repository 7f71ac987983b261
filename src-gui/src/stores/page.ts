// Wires the page's stores together and hands them to the components.

import { inject, type InjectionKey } from 'vue'
import type { Bridge } from '../bridge'
import type { PageEnv } from '../env'
import { createCloudAccount } from './cloudAccount'
import { createCloudGallery } from './cloudGallery'
import { createCustomSkin } from './customSkin'
import { createFlows } from './flows'
import { createOpacity } from './opacity'
import { createPageShell } from './pageShell'

export function createPage(bridge: Bridge, env: PageEnv) {
  const shell = createPageShell(bridge, env)
  const flows = createFlows(shell, env)
  const opacity = createOpacity(shell)
  const account = createCloudAccount(bridge, shell, env)
  const gallery = createCloudGallery(bridge, shell, flows, account)
  const custom = createCustomSkin(shell, flows, account)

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
    gallery.start()
    custom.start()
    void account.start()
  }

  function dispose(): void {
    shell.dispose()
    opacity.dispose()
    account.dispose()
    gallery.dispose()
    custom.dispose()
  }

  return { shell, flows, opacity, account, gallery, custom, start, dispose }
}

export type Page = ReturnType<typeof createPage>

export const PAGE_KEY: InjectionKey<Page> = Symbol('velmo-page')

export function usePage(): Page {
  const page = inject(PAGE_KEY)
  if (!page) throw new Error('page stores are not provided')
  return page
}
