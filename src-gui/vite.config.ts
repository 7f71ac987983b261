import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The shell embeds exactly the entry, one script, one style sheet and the two
// pictures, so the build must never split code or emit extra chunks. Relative
// paths keep the same files working under velmo://app/ and a plain http server.
export default defineConfig({
  base: './',
  plugins: [vue()],
  // Every component is a <script setup> one: the Options API can go.
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    target: 'es2020',
    outDir: 'dist',
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: true,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
})
