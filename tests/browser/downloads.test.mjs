// The public download page /get in Debian's headless Chromium, as the computers, phones and chat
// programs of a school see it: the right path first, a copy button that puts exactly the shown line
// on the clipboard, never a Linux line for Windows, the Content-Security-Policy kept (nothing
// blocked, nothing inline), and no request to any other host. The collector listens on 127.0.0.1
// only; its release folder holds made-up files; screenshots go to ARTIFACT_DIR/screenshots.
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
const contact = '区电教馆 王老师 <0571> & "网管群"';
const tmp = mkdtempSync(join(tmpdir(), 'netcheck-downloads-browser-'));
const chrome = 'AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
const agents = {
  macSafari: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 '
    + '(KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  macChrome: `Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) ${chrome}`,
  windowsEdge: `Mozilla/5.0 (Windows NT 10.0; Win64; x64) ${chrome} Edg/120.0.0.0`,
  windowsChrome: `Mozilla/5.0 (Windows NT 10.0; Win64; x64) ${chrome}`,
  uos: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/101.0.4951.64 Safari/537.36 UOSBrowser/6.0',
  kylinArm: 'Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/108.0.5359.125 Safari/537.36',
  android: 'Mozilla/5.0 (Linux; Android 13; V2227A) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/116.0.0.0 Mobile Safari/537.36',
  iphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 '
    + '(KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1',
  wechatWindows: 'Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/81.0.4044.138 Safari/537.36 NetType/WIFI MicroMessenger/7.0.20.1781(0x6700143B) '
    + 'WindowsWechat(0x63090a13)',
  dingtalkMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 '
    + '(KHTML, like Gecko) DingTalk/7.0.40 Channel/201200',
  qqAndroid: 'Mozilla/5.0 (Linux; Android 12; PGT-AN10) AppleWebKit/537.36 Chrome/89.0.4389.72 '
    + 'MQQBrowser/6.2 TBS/046613 Mobile Safari/537.36 V1_AND_SQ_8.9.28 QQ/8.9.28.10155',
};
const get = (route) => `${publicUrl}/get/${route}`;
const lines = {
  macos: `rm -f ~/netcheck-agent; curl -fsSLo ~/netcheck-agent ${get('macos')} && `
    + 'chmod +x ~/netcheck-agent && ~/netcheck-agent',
  linux: `if command -v curl >/dev/null; then curl -fsSLo ~/netcheck-linux.sh ${get('linux.sh')}; `
    + `else wget -nv -O ~/netcheck-linux.sh ${get('linux.sh')}; fi && sh ~/netcheck-linux.sh`,
  windows: `cmd /k "curl.exe -fsSLo %TEMP%\\netcheck-agent.exe ${get('windows-x86_64.exe')} && `
    + '%TEMP%\\netcheck-agent.exe"',
};
const releaseFiles = ['netcheck-agent-macos', 'netcheck-agent-macos.zip',
  'netcheck-agent-linux-x86_64', 'netcheck-agent-linux-arm64', 'netcheck-linux.sh',
  'netcheck-agent-windows-x86_64.exe', '使用说明.txt'];

let collector;
let baseUrl;
let browser;

function writeRelease(folder) {
  mkdirSync(folder);
  let manifest = `# netcheck release\nversion 0.1.0\nserver_url ${publicUrl}\n`;
  for (const name of releaseFiles) {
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
    '--downloads', release, '--public-url', publicUrl, '--contact', contact,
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
async function openAs(userAgent, device = {}) {
  const context = await browser.newContext({
    userAgent, viewport: { width: 1100, height: 900 }, ...device,
  });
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

// The page as USERAGENT sees it at PATH: its line (when EXPECTED names one) shown and copied
// exactly, the notices it shows, nothing blocked, nothing fetched elsewhere. Returns the page's
// visible text.
async function checkPage(userAgent, path, expected, shotName, device = {}) {
  const { context, page, requests, problems } = await openAs(userAgent, device);
  try {
    const response = await page.goto(`${baseUrl}${path}`);
    assert.equal(response.status(), 200);
    const csp = response.headers()['content-security-policy'];
    assert.match(csp ?? '', /default-src 'none'; script-src 'self'/);
    assert.equal(response.headers()['set-cookie'], undefined);
    const shown = page.locator('#agent-line:visible');
    if (expected) {
      assert.equal(await shown.textContent(), expected);
      // The button is shown by the script, so this also proves the script ran under the policy.
      const button = page.locator('.copyable:has(#agent-line) button.copy');
      await button.click();
      await page.waitForFunction(() => document.querySelector(
        '.copyable:has(#agent-line) button.copy').textContent === '已复制');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
    } else {
      // Wait for the script before judging what is visible.
      await page.waitForFunction(() => document.readyState === 'complete');
      assert.equal(await shown.count(), 0);
    }
    console.log(`screenshot: ${join(shots, `${shotName}.png`)}`);
    await page.screenshot({ path: join(shots, `${shotName}.png`), fullPage: true });
    assert.deepEqual(await page.evaluate(() => window.cspViolations), []);
    assert.deepEqual(problems, []);
    assert.deepEqual(requests.filter((url) => !url.startsWith(`${baseUrl}/`)), []);
    assert.ok(requests.includes(`${baseUrl}/static/get.js`), requests.join());
    assert.ok(requests.includes(`${baseUrl}/static/get.css`), requests.join());
    return await page.locator('main').innerText();
  } finally {
    await context.close();
  }
}

// Where a notice first appears in the page's text, before the first step.
function firstOf(text, notice) {
  const at = text.indexOf(notice);
  assert.ok(at >= 0, `no "${notice}" in:\n${text}`);
  const step = text.search(/\n1\. /);
  assert.ok(step < 0 || at < step, `"${notice}" comes after the first step:\n${text}`);
}

test('each computer gets its own line first, and the copy button copies exactly it', async () => {
  const cases = [
    ['macSafari', lines.macos], ['macChrome', lines.macos],
    ['windowsEdge', lines.windows], ['windowsChrome', lines.windows],
    ['uos', lines.linux], ['kylinArm', lines.linux],
  ];
  for (const [name, expected] of cases) {
    const text = await checkPage(agents[name], '/get', expected, `get-${name}`);
    if (expected === lines.windows) {
      assert.doesNotMatch(text, /curl -fsSLo ~\/|sh ~\/netcheck-linux\.sh/, name);
    }
  }
});

test('phones, tablets and chat programs are told what to do before any step', async () => {
  for (const name of ['android', 'iphone']) {
    firstOf(await checkPage(agents[name], '/get', null, `get-${name}`), '手机和平板电脑上不能用');
  }
  // An iPad asks as a Mac; its touch screen tells it apart.
  firstOf(await checkPage(agents.macSafari, '/get', null, 'get-ipad', { hasTouch: true }),
    '手机和平板电脑上不能用');
  const inApp = [['wechatWindows', '微信', lines.windows], ['dingtalkMac', '钉钉', lines.macos],
    ['qqAndroid', 'QQ', null]];
  for (const [name, app, expected] of inApp) {
    const text = await checkPage(agents[name], '/get', expected, `get-${name}`);
    firstOf(text, `您是在${app}里打开的本页`);
    assert.match(text, /在浏览器打开/);
  }
});

test('the choice can be switched, and the contact is shown as written', async () => {
  const text = await checkPage(agents.macSafari, '/get?os=linux', lines.linux, 'get-switched');
  assert.ok(text.includes(`遇到问题时请联系：${contact}`), text);
  // A link handed out before the one Linux line still leads to it.
  await checkPage(agents.windowsEdge, '/get?os=linux-arm64', lines.linux, 'get-old-link');
  const { context, page } = await openAs(agents.uos);
  try {
    await page.goto(`${baseUrl}/get`);
    await Promise.all([page.waitForURL(/os=macos$/), page.click('nav.platforms a[href="/get?os=macos"]')]);
    assert.equal(await page.locator('#agent-line').textContent(), lines.macos);
    assert.equal(await page.locator('a[href="/get/macos.zip"]').count(), 1);
    const sums = await page.locator('table.checksums tbody tr td:first-child').allTextContents();
    assert.deepEqual(sums, releaseFiles);
  } finally {
    await context.close();
  }
});
