import { createApp } from 'vue'
import App from './App.vue'
import { selectBridge } from './bridge'
import { browserEnv } from './env'
import { createPage, PAGE_KEY } from './stores/page'
import './styles.css'

// The bridge must exist (and window.__velmoBridge with it) before the first call.
const bridge = selectBridge(window as unknown as Parameters<typeof selectBridge>[0])
const page = createPage(bridge, browserEnv(window))
createApp(App).provide(PAGE_KEY, page).mount('#app')
page.start()
