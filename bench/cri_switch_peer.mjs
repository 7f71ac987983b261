// The peer of cdp_switch_bench: the same theme switch done by chrome-remote-interface (list targets,
// connect, Runtime.evaluate, close), timed per switch; or, with "floor", one new TCP connection and a tiny
// HTTP exchange from Node. Prints one JSON object with the samples in ms.
//   node bench/cri_switch_peer.mjs PORT RUNS [local|defaults|floor]
import CDP from 'chrome-remote-interface';
import net from 'node:net';
import { performance } from 'node:perf_hooks';

function snippet(themeId) {
  return "(function(){var a=window.__velmoCodexSkin;if(!a||typeof a.setTheme!=='function')return 'no-api';" +
    `try{a.setTheme(${JSON.stringify(themeId)})}catch(e){return 'error:'+e}` +
    "return document.documentElement.dataset.velmoCodexSkin||'';})()";
}

async function switchTheme(port, local, themeId) {
  const client = await CDP({ host: '127.0.0.1', port, local });
  try {
    const { result } = await client.Runtime.evaluate({ expression: snippet(themeId), returnByValue: true });
    if (result.value !== themeId) throw new Error(`theme not applied: ${result.value}`);
  } finally {
    await client.close();
  }
}

// GET /json/version on a fresh connection, read up to the end of the declared body.
function floorExchange(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port, noDelay: true });
    let response = Buffer.alloc(0);
    socket.on('connect', () => {
      socket.write(`GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
    });
    socket.on('data', (chunk) => {
      response = Buffer.concat([response, chunk]);
      const headEnd = response.indexOf('\r\n\r\n');
      if (headEnd < 0) return;
      const length = Number(/content-length:\s*(\d+)/i.exec(response.subarray(0, headEnd).toString())?.[1] ?? 0);
      if (response.length >= headEnd + 4 + length) {
        socket.destroy();
        resolve();
      }
    });
    socket.on('error', reject);
  });
}

export async function main(argv = process.argv.slice(2)) {
  const port = Number(argv[0]);
  const runs = Number(argv[1] ?? 200);
  const mode = argv[2] ?? 'defaults';
  const once = mode === 'floor'
    ? () => floorExchange(port)
    : (i) => switchTheme(port, mode === 'local', i % 2 ? 'peer-a' : 'peer-b');
  for (let i = 0; i < 10; ++i) await once(i);
  const samples = [];
  for (let i = 0; i < runs; ++i) {
    const start = performance.now();
    await once(i);
    samples.push(performance.now() - start);
  }
  process.stdout.write(JSON.stringify({ samples }) + '\n');
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main().catch((error) => {
    process.stderr.write(`${error.stack ?? error}\n`);
    process.exitCode = 1;
  });
}
