// What the page needs from the web view besides the backend: local storage,
// the clipboard, display frames and a browser window. The stores receive
// these as one object so that tests can hand in their own.

/** Any method may throw: storage can be switched off or full. */
export interface KeyValueStore {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export interface PageEnv {
  storage: KeyValueStore
  /** The web view's clipboard interface; rejects when it refuses. */
  clipboardWrite(text: string): Promise<void>
  /** The old copy route through a hidden text field; answers the copy command's verdict. */
  execCopy(text: string): boolean
  nextFrame(fn: () => void): void
  /** A new browser window without a way back to this page, brought to the front. */
  openWindow(url: string): void
}

/** Reads a key; null when absent, undefined when the store itself fails. */
export function readStored(storage: KeyValueStore, key: string): string | null | undefined {
  try {
    return storage.getItem(key)
  } catch {
    return undefined
  }
}

export function writeStored(storage: KeyValueStore, key: string, value: string | null): void {
  try {
    if (value === null) storage.removeItem(key)
    else storage.setItem(key, value)
  } catch {
    // a store that refuses to write keeps the page working without it
  }
}

export function browserEnv(win: Window): PageEnv {
  const storage: KeyValueStore = {
    getItem: (key) => win.localStorage.getItem(key),
    setItem: (key, value) => win.localStorage.setItem(key, value),
    removeItem: (key) => win.localStorage.removeItem(key),
  }
  return {
    storage,
    async clipboardWrite(text) {
      const clip = win.navigator.clipboard
      if (!clip) throw new Error('clipboard unavailable')
      await clip.writeText(text)
    },
    execCopy(text) {
      const doc = win.document
      const field = doc.createElement('textarea')
      field.value = text
      field.setAttribute('readonly', '')
      field.style.position = 'fixed'
      field.style.top = '0'
      field.style.left = '0'
      field.style.opacity = '0'
      field.style.pointerEvents = 'none'
      doc.body.appendChild(field)
      try {
        field.select()
        return doc.execCommand('copy')
      } catch {
        return false
      } finally {
        field.remove()
      }
    },
    nextFrame(fn) {
      win.requestAnimationFrame(() => fn())
    },
    openWindow(url) {
      const opened = win.open('', '_blank')
      if (!opened) return
      opened.opener = null
      opened.location.href = url
      opened.focus()
    },
  }
}
