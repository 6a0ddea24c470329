// Starts the collector under test (COLLECTOR_BINARY) on a free loopback port with `args` and waits
// for its "listening on" line; resolves to { process, baseUrl }.
import { spawn } from 'node:child_process';

export function startCollector(args, stderr = 'ignore') {
  const collector = spawn(process.env.COLLECTOR_BINARY, ['--listen', '127.0.0.1:0', ...args], {
    stdio: ['ignore', 'pipe', stderr],
  });
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`collector did not start: ${seen}`)), 30000);
    collector.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve({ process: collector, baseUrl: match[1] });
      }
    });
    collector.on('error', reject);
    collector.on('exit', (code) => reject(new Error(`collector exited with ${code}: ${seen}`)));
  });
}
