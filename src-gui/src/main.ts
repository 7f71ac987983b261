import { createApp } from 'vue'
import App from './App.vue'
import { selectBridge } from './bridge'
import { browserEnv } from './env'
import { createPage, PAGE_KEY } from './stores/page'
import './styles.css'

// The bridge must exist (and window.__velmoBridge with it) before the first call.
const bridge = selectBridge(window as unknown as Parameters<typeof selectBridge>[0])
const page = createPage(bridge, browserEnv(window))
// The root holds the build's still first frame, which takes no input; mounting
// replaces it with the live page.
const root = document.getElementById('app')!
root.removeAttribute('inert')
createApp(App).provide(PAGE_KEY, page).mount(root)
page.start()
