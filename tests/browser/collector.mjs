// The collector under test (COLLECTOR_BINARY): started on a free loopback port, and sent reports
// as the agent sends them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

// The report's field keys in their order, from the list that record_test checks against the
// record's field table.
export const reportKeys = JSON.parse(
  readFileSync(new URL('../../common/record/fields.json', import.meta.url), 'utf8'),
);

// A report with every field in order: the values given, and '' for the others. A key that is no
// field of the report throws.
export function reportBody(values) {
  const unknown = Object.keys(values).filter((key) => !reportKeys.includes(key));
  if (unknown.length > 0) {
    throw new Error(`not a field of the report: ${unknown.join(', ')}`);
  }
  return Object.fromEntries(reportKeys.map((key) => [key, values[key] ?? '']));
}

// Starts it with `args` and waits for its "listening on" line; resolves to { process, baseUrl }.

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

// Uploads one report body (an object) to the collector at `baseUrl`; it must be accepted.
export async function submitReport(baseUrl, body) {
  const res = await fetch(`${baseUrl}/api/client_submit`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.text());
}
