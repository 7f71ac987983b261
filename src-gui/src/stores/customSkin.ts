// A picture of the user's own becomes a skin: picked or dropped, named, handed
// to the backend as a temporary file, made into a theme by the engine's
// `create`, and applied. Needs a sign-in first; waits for one when there is none.

import { computed, effectScope, reactive, watch } from 'vue'
import { bytesToBase64, errorText } from '../bridge'
import type { CloudAccount } from './cloudAccount'
import type { Flows } from './flows'
import type { PageShell } from './pageShell'

export const ACCEPTED_PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/jpg', 'image/webp']
export const CHOOSER_FILTER = 'image/png,image/jpeg,image/webp'

/** What the page needs of a picked file; a DOM File is one. */
export interface PickedFile {
  readonly name: string
  readonly type: string
  arrayBuffer(): Promise<ArrayBuffer>
}

export function isAcceptedPicture(file: PickedFile): boolean {
  const type = file.type ?? ''
  return ACCEPTED_PICTURE_TYPES.some((t) => type.includes(t))
}

/** The file name without its last extension: sunset.png → sunset, my.skin.webp → my.skin. */
export function nameFromFile(fileName: string): string {
  return fileName.replace(/\.[^.]+$/, '')
}

/** The temporary file's extension: the text after the last ".", or "png" without one. */
export function uploadExtension(fileName: string): string {
  const dot = fileName.lastIndexOf('.')
  return dot < 0 ? 'png' : fileName.slice(dot + 1)
}

export function createCustomSkin(shell: PageShell, flows: Flows, account: CloudAccount) {
  const { cmds, appendLog, setBusy } = shell
  const page = shell.state
  const acct = account.state

  const state = reactive({
    uploadFile: null as PickedFile | null,
    uploadName: '',
    dragOver: false,
  })

  const canCreate = computed(() => !page.busy && state.uploadFile !== null && state.uploadName.trim() !== '')
  const scope = effectScope(true)

  function pickFile(file: PickedFile | null | undefined): void {
    if (!file) return
    if (!isAcceptedPicture(file)) {
      appendLog('请选择 PNG、JPG 或 WebP 格式的图片', 'error')
      return
    }
    state.uploadFile = file
    state.uploadName = nameFromFile(file.name)
  }

  function drop(file: PickedFile | null | undefined): void {
    state.dragOver = false
    pickFile(file)
  }

  async function createCustomSkinNow(): Promise<void> {
    const file = state.uploadFile
    const typed = state.uploadName
    const name = typed.trim()
    if (!file || name === '') {
      appendLog('请选择图片并输入名称', 'error')
      return
    }
    if (!account.signedIn.value) {
      account.openLogin('创建自定义皮肤需要先登录', null, true)
      return
    }
    const host = shell.selectedHost.value
    setBusy(true, '正在创建自定义皮肤…')
    appendLog('创建自定义皮肤：' + typed, 'info')
    try {
      const data = bytesToBase64(new Uint8Array(await file.arrayBuffer()))
      const path = await cmds.writeTempFileBase64(data, uploadExtension(file.name))
      appendLog('临时文件已写入：' + path, 'info')
      const answer = await cmds.runCli('create', ['--image', path, '--name', name], host.id)
      const created = JSON.parse(answer) as { id?: unknown } | null
      const id = typeof created?.id === 'string' ? created.id : ''
      if (id !== '') {
        appendLog('自定义皮肤已创建：' + id, 'success')
        await flows.applyTheme(id, name)
      }
      page.customSkinOpen = false
      state.uploadFile = null
      state.uploadName = ''
    } catch (err) {
      appendLog('创建自定义皮肤失败：' + errorText(err), 'error')
    } finally {
      setBusy(false)
    }
  }

  function start(): void {
    scope.run(() => {
      // A creation that waited for sign-in goes on by itself, with the pick and host as they are now.
      watch(
        () => [acct.cloudToken, acct.pendingCustomCreate] as const,
        ([token, pending]) => {
          if (!token || !pending) return
          acct.pendingCustomCreate = false
          void createCustomSkinNow()
        },
      )
    })
  }

  return {
    state,
    canCreate,
    pickFile,
    drop,
    setDragOver: (over: boolean) => void (state.dragOver = over),
    createCustomSkin: createCustomSkinNow,
    start,
    dispose: () => scope.stop(),
  }
}

export type CustomSkin = ReturnType<typeof createCustomSkin>
