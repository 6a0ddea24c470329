// The public download page /get in Debian's headless Chromium, as a school's Mac and Linux
// computers see it: the line for the browser's computer, a copy button that puts exactly that line
// on the clipboard, the Content-Security-Policy kept (nothing blocked, nothing inline), and no
// request to any other host. The collector listens on 127.0.0.1 only; its release folder holds
// made-up files; screenshots go to ARTIFACT_DIR/screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startCollector } from './collector.mjs';

const shots = join(process.env.ARTIFACT_DIR, 'screenshots');
const publicUrl = 'https://netcheck.example.edu.cn';
const tmp = mkdtempSync(join(tmpdir(), 'netcheck-downloads-browser-'));
const agents = {
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/120.0.0.0 Safari/537.36',
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/120.0.0.0 Safari/537.36',
  arm: 'Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/101.0.4951.64 Safari/537.36 UOSBrowser/6.0',
};
const line = (route) => `curl -fsSLo ~/netcheck-agent ${publicUrl}/get/${route} && `
  + 'chmod +x ~/netcheck-agent && ~/netcheck-agent';

let collector;
let baseUrl;
let browser;

function writeRelease(folder) {
  mkdirSync(folder);
  let manifest = `# netcheck release\nversion 0.1.0\nserver_url ${publicUrl}\n`;
  for (const name of ['netcheck-agent-macos', 'netcheck-agent-macos.zip',
    'netcheck-agent-linux-x86_64', '使用说明.txt']) {
    const bytes = Buffer.from(`made-up ${name}\n`);
    writeFileSync(join(folder, name), bytes);
    manifest += `file ${name} ${createHash('sha256').update(bytes).digest('hex')} ${bytes.length}\n`;
  }
  writeFileSync(join(folder, 'manifest.txt'), manifest);
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  const release = join(tmp, 'release');
  writeRelease(release);
  ({ process: collector, baseUrl } = await startCollector([
    '--db', `sqlite:${join(tmp, 'reports.db')}`,
    '--downloads', release, '--public-url', publicUrl,
  ]));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  collector?.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
});

// A page as a browser with this User-Agent sees it, every request and CSP report recorded.
async function openAs(userAgent) {
  const context = await browser.newContext({ userAgent, viewport: { width: 1100, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl });
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  // Failed loads are told apart by their address below (the browser's own /favicon.ico is one).
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(message.text());
    }
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !response.url().endsWith('/favicon.ico')) {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
  // Runs before the page's own script, outside the page's policy.
  await page.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener('securitypolicyviolation',
      (event) => window.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
  });
  return { context, page, requests, problems };
}

async function checkPage(userAgent, path, route, shotName) {
  const { context, page, requests, problems } = await openAs(userAgent);
  try {
    const response = await page.goto(`${baseUrl}${path}`);
    assert.equal(response.status(), 200);
    const csp = response.headers()['content-security-policy'];
    assert.match(csp ?? '', /default-src 'none'; script-src 'self'/);
    assert.equal(response.headers()['set-cookie'], undefined);
    const shown = page.locator('#agent-line');
    assert.equal(await shown.textContent(), line(route));
    // The button is shown by the script, so this also proves the script ran under the policy.
    const button = page.locator('.copyable:has(#agent-line) button.copy');
    await button.click();
    await page.waitForFunction(() => document.querySelector(
      '.copyable:has(#agent-line) button.copy').textContent === '已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), line(route));
    console.log(`screenshot: ${join(shots, `${shotName}.png`)}`);
    await page.screenshot({ path: join(shots, `${shotName}.png`), fullPage: true });
    assert.deepEqual(await page.evaluate(() => window.cspViolations), []);
    assert.deepEqual(problems, []);
    assert.deepEqual(requests.filter((url) => !url.startsWith(`${baseUrl}/`)), []);
    assert.ok(requests.includes(`${baseUrl}/static/get.js`), requests.join());
    assert.ok(requests.includes(`${baseUrl}/static/get.css`), requests.join());
    return page;
  } finally {
    await context.close();
  }
}

test('a Mac gets the macOS line, and the copy button copies exactly it', async () => {
  await checkPage(agents.mac, '/get', 'macos', 'get-macos');
});

test('a Linux computer gets the x86_64 line', async () => {
  await checkPage(agents.linux, '/get', 'linux-x86_64', 'get-linux');
});

test('the choice can be switched to another computer', async () => {
  await checkPage(agents.mac, '/get?os=linux-x86_64', 'linux-x86_64', 'get-switched');
});

test('an arm64 Linux computer whose agent is missing is told so, with no line', async () => {
  const { context, page, requests, problems } = await openAs(agents.arm);
  try {
    await page.goto(`${baseUrl}/get`);
    assert.equal(await page.locator('#agent-line').count(), 0);
    assert.match(await page.locator('p.unavailable').first().textContent(), /arm64.*暂未提供/);
    // The link to the Mac's instructions leads to its line.
    await Promise.all([page.waitForURL(/os=macos$/), page.click('nav.platforms a[href="/get?os=macos"]')]);
    assert.equal(await page.locator('#agent-line').textContent(), line('macos'));
    assert.equal(await page.locator('#zip-link').getAttribute('href'), '/get/macos.zip');
    const sums = await page.locator('table.checksums tbody tr td:first-child').allTextContents();
    assert.deepEqual(sums, ['netcheck-agent-macos', 'netcheck-agent-macos.zip',
      'netcheck-agent-linux-x86_64', '使用说明.txt']);
    assert.deepEqual(await page.evaluate(() => window.cspViolations), []);
    assert.deepEqual(problems, []);
    assert.deepEqual(requests.filter((url) => !url.startsWith(`${baseUrl}/`)), []);
  } finally {
    await context.close();
  }
});
