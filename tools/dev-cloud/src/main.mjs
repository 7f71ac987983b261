// `npm start`: the local cloud theme service on loopback, until Ctrl+C.

import { parseArgs } from 'node:util'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { DEFAULTS, startCloud } from './server.mjs'

const USAGE = `Usage: npm start -- [options]

  --port N          port to listen on (default ${DEFAULTS.port}; 0 picks a free one)
  --host ADDR       loopback address to listen on (default ${DEFAULTS.host})
  --themes N        number of themes in the catalogue (default ${DEFAULTS.themes})
  --sms-retry S     seconds before another code may be sent to a number (default ${DEFAULTS.smsRetrySeconds})
  --link-ttl S      seconds a download link stays valid (default ${DEFAULTS.linkTtlSeconds})
  --token-ttl S     seconds a sign-in stays valid (default ${DEFAULTS.tokenTtlSeconds})
  --latency MS      wait this long before answering each request (default 0)
  --cache-dir DIR   where the generated pictures are kept (default tools/dev-cloud/.cache)
  --quiet           print only the address
`

function number(value, name) {
  const n = Number(value)
  if (!Number.isInteger(n) || n < 0) throw new Error(`--${name} needs a whole number, got ${value}`)
  return n
}

export async function main(argv = process.argv.slice(2)) {
  let values
  try {
    ;({ values } = parseArgs({
      args: argv,
      options: {
        port: { type: 'string' },
        host: { type: 'string' },
        themes: { type: 'string' },
        'sms-retry': { type: 'string' },
        'link-ttl': { type: 'string' },
        'token-ttl': { type: 'string' },
        latency: { type: 'string' },
        'cache-dir': { type: 'string' },
        quiet: { type: 'boolean' },
        help: { type: 'boolean' },
      },
    }))
  } catch (err) {
    process.stderr.write(`${err.message}\n\n${USAGE}`)
    process.exitCode = 2
    return
  }
  if (values.help) {
    process.stdout.write(USAGE)
    return
  }
  const options = {}
  try {
    if (values.port !== undefined) options.port = number(values.port, 'port')
    if (values.host !== undefined) options.host = values.host
    if (values.themes !== undefined) options.themes = number(values.themes, 'themes')
    if (values['sms-retry'] !== undefined) options.smsRetrySeconds = number(values['sms-retry'], 'sms-retry')
    if (values['link-ttl'] !== undefined) options.linkTtlSeconds = number(values['link-ttl'], 'link-ttl')
    if (values['token-ttl'] !== undefined) options.tokenTtlSeconds = number(values['token-ttl'], 'token-ttl')
    if (values.latency !== undefined) options.latencyMs = number(values.latency, 'latency')
    if (values['cache-dir'] !== undefined) options.cacheDir = path.resolve(values['cache-dir'])
  } catch (err) {
    process.stderr.write(`${err.message}\n`)
    process.exitCode = 2
    return
  }

  let cloud
  try {
    cloud = await startCloud(options)
  } catch (err) {
    process.stderr.write(`dev-cloud: ${err.message}\n`)
    process.exitCode = 1
    return
  }
  process.stdout.write(`Velmo dev cloud listening on ${cloud.url} (${cloud.themes} themes)\n`)
  if (!values.quiet) {
    process.stdout.write(
      `Point the app at it:  VELMO_CLOUD_SERVER=${cloud.url} build/bin/velmo\n` +
        'Sign-in codes are not texted: the service answers them as devCode and the page fills them in.\n',
    )
  }
  const stop = () => {
    cloud.close().then(() => process.exit(0))
  }
  process.once('SIGINT', stop)
  process.once('SIGTERM', stop)
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main()
}
