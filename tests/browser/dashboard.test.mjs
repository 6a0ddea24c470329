// The collector's dashboard in Debian's headless Chromium: log in, overview with charts, filter by
// carrier, one report, schools, CSV export, logout; hostile school names shown as text with no
// script run. The collector listens on 127.0.0.1 only; screenshots go to ARTIFACT_DIR/screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openChromium } from './chromium.mjs';
import { reportBody, startCollector, submitReport } from './collector.mjs';
import { parseCsv } from './csv.mjs';

const artifacts = process.env.ARTIFACT_DIR;
const shots = join(artifacts, 'screenshots');
const password = 'Browser-test password 密码 "1"';
const scriptSchool = '<script>alert(1)</script>';
const quoteSchool = `"'><img src=x onerror=alert(2)> 李"四'中学`;

const tmp = mkdtempSync(join(tmpdir(), 'netcheck-dashboard-browser-'));
let collector;
let baseUrl;
let context;
let page;
const dialogs = [];
const pageErrors = [];
const consoleErrors = [];

function report(school, c4, extra = {}) {
  return reportBody({
    school,
    local_ip: '192.168.1.23',
    public_ip: '127.0.0.1',
    configured_dns: '192.168.1.1',
    interfaces_info: 'en0|192.168.1.23|192.168.1.1;utun4|10.8.0.2|192.168.1.1',
    routes: 'Routing tables\n\nInternet:\nDestination        Gateway            Flags  Netif\n' +
      'default            192.168.1.1        UGScg    en0\n',
    outbound_if: 'en0 (192.168.1.23)',
    c4_result: c4,
    ...extra,
  });
}

async function startDashboardCollector() {
  const passwordFile = join(tmp, 'admin-password');
  writeFileSync(passwordFile, password + '\n', { mode: 0o600 });
  const ranges = join(tmp, 'carriers.txt');
  writeFileSync(ranges, '127.0.0.0/8 联通\n');
  ({ process: collector, baseUrl } = await startCollector([
    '--db', `sqlite:${join(tmp, 'reports.db')}`,
    '--admin-password-file', passwordFile, '--carrier-ranges', ranges, '--rate-limit', '0',
  ], 'inherit'));
}

const submit = (body) => submitReport(baseUrl, body);

async function shot(name) {
  const path = join(shots, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

async function schoolCells() {
  return page.locator('td.school').allTextContents();
}

// No dialog opened, no script error, and the only scripts in the page are our own file.
async function assertNoScriptRan() {
  assert.deepEqual(dialogs, []);
  assert.deepEqual(pageErrors, []);
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.src || s.text));
  assert.deepEqual(scripts, [`${baseUrl}/static/dashboard.js`]);
  assert.equal(await page.locator('img').count(), 0);
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  await startDashboardCollector();
  await submit(report('第一中学', '218.0.0.189 (电信)'));
  await submit(report('第二中学', '1.2.3.4 (联通)'));
  await submit(report(scriptSchool, '218.0.0.189 (电信), 1.2.3.4 (联通)'));
  await submit(report(quoteSchool, '解析失败: timeout', { routes: '无法获取路由表', public_ip: '' }));
  await submit(report('第一中学', '218.0.0.189 (电信)', { configured_dns: '' }));

  const profile = join(tmp, 'chromium-profile');
  ({ context, page } = await openChromium(profile, dialogs, pageErrors));
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
});

after(async () => {
  await context?.close();
  collector?.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
});

test('agents reach the open endpoints without logging in', async () => {
  const res = await fetch(`${baseUrl}/api/ip`);
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { ip: '127.0.0.1' });
});

test('a page asks for the login first; a wrong password is refused', async () => {
  await page.goto(`${baseUrl}/reports`);
  assert.match(page.url(), /\/login$/);
  await page.fill('input[name=name]', 'admin');
  await page.fill('input[name=password]', 'not the password');
  await page.click('button[type=submit]');
  await page.waitForLoadState();
  assert.equal(await page.locator('p.error').textContent(), '用户名或密码错误。');
  console.log(`screenshot: ${await shot('login')}`);
});

test('logging in shows the overview with its counts and charts', async () => {
  await page.fill('input[name=name]', 'admin');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForURL(`${baseUrl}/`), page.click('button[type=submit]')]);
  assert.equal(await page.locator('#report-count').textContent(), '5');
  assert.equal(await page.locator('#school-count').textContent(), '4');
  const charts = page.locator('figure.chart');
  assert.equal(await charts.count(), 3);
  const captions = await page.locator('figure.chart figcaption').allTextContents();
  assert.deepEqual(captions, ['各 DNS 运营商的报告数', '各标记的报告数', '每日报告数（最近 60 天）']);
  // Carriers: 电信 in three reports, 联通 in two, one report without a carrier.
  const carrierBars = await charts.nth(0).locator('rect.bar title').allTextContents();
  assert.deepEqual(carrierBars, ['电信：3', '联通：2', '无（探测失败或无答案）：1']);
  const flagBars = await charts.nth(1).locator('rect.bar title').allTextContents();
  assert.ok(flagBars.includes('探测失败：1'), flagBars.join());
  assert.ok(flagBars.includes('DNS 运营商不符：3'), flagBars.join());
  const dayBars = await charts.nth(2).locator('rect.bar title').allTextContents();
  assert.equal(dayBars.length, 1);
  assert.match(dayBars[0], /^\d{4}-\d{2}-\d{2}：5$/);
  // The style sheet applied: bars are filled by the CSS file, not by inline styles.
  const fill = await charts.nth(0).locator('rect.bar').first().evaluate((r) => getComputedStyle(r).fill);
  assert.equal(fill, 'rgb(47, 119, 184)');
  console.log(`screenshot: ${await shot('overview')}`);
  await assertNoScriptRan();
});

test('the reports table shows hostile school names as text', async () => {
  await page.goto(`${baseUrl}/reports`);
  assert.equal(await page.locator('#match-count').textContent(), '5');
  const schools = await schoolCells();
  assert.deepEqual(schools, ['第一中学', quoteSchool, scriptSchool, '第二中学', '第一中学']);
  console.log(`screenshot: ${await shot('reports')}`);
  await assertNoScriptRan();
});

test('choosing a carrier filters the table', async () => {
  await page.goto(`${baseUrl}/reports`);
  // The select submits the form by itself (dashboard.js), which shows that the script file runs.
  await Promise.all([
    page.waitForURL(/carrier=%E8%81%94%E9%80%9A/),
    page.selectOption('select[name=carrier]', '联通'),
  ]);
  assert.equal(await page.locator('#match-count').textContent(), '2');
  assert.deepEqual(await schoolCells(), [scriptSchool, '第二中学']);
  console.log(`screenshot: ${await shot('reports-carrier')}`);
});

test('one report shows every field readably', async () => {
  await page.goto(`${baseUrl}/reports?carrier=${encodeURIComponent('联通')}`);
  await Promise.all([page.waitForURL(/\/reports\/\d+$/), page.click(`td.school a >> text=${scriptSchool}`)]);
  assert.equal(await page.locator('table.fields tr:has(th:text-is("学校")) td').textContent(), scriptSchool);
  const interfaces = await page.locator('table.interfaces tbody tr').evaluateAll(
    (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(interfaces, [['en0', '192.168.1.23', '192.168.1.1'], ['utun4', '10.8.0.2', '192.168.1.1']]);
  const probe = await page.locator('table.probe tbody tr').evaluateAll(
    (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(probe, [['218.0.0.189', '电信'], ['1.2.3.4', '联通']]);
  assert.match(await page.locator('pre.routes').textContent(), /default {12}192\.168\.1\.1 {8}UGScg/);
  const flags = await page.locator('ul.flags li').allTextContents();
  assert.ok(flags.some((f) => f.startsWith('DNS 运营商不符：')), flags.join());
  console.log(`screenshot: ${await shot('report')}`);
  await assertNoScriptRan();

  await page.goto(`${baseUrl}/reports?flag=probe_failed`);
  await Promise.all([page.waitForURL(/\/reports\/\d+$/), page.locator('td.school a').first().click()]);
  assert.equal(await page.locator('h1').textContent(), await page.title().then((t) => t.split(' - ')[0]));
  assert.equal(await page.locator('table.fields tr:has(th:text-is("学校")) td').textContent(), quoteSchool);
  assert.equal(await page.locator('p.probe').textContent(), '解析失败: timeout');
  console.log(`screenshot: ${await shot('report-quotes')}`);
  await assertNoScriptRan();
});

test('the schools page lists each school once with its count', async () => {
  await page.goto(`${baseUrl}/schools`);
  const rows = await page.locator('table.schools tbody tr').evaluateAll(
    (trs) => trs.map((r) => [r.cells[0].textContent, r.cells[1].textContent]));
  assert.deepEqual(rows, [['第一中学', '2'], [quoteSchool, '1'], [scriptSchool, '1'], ['第二中学', '1']]);
  console.log(`screenshot: ${await shot('schools')}`);
  await assertNoScriptRan();
});

test('the CSV export of the current filter opens with Chinese intact', async () => {
  await page.goto(`${baseUrl}/reports?carrier=${encodeURIComponent('电信')}`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
  const saved = join(artifacts, 'export.csv');
  await download.saveAs(saved);
  const bytes = readFileSync(saved);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const rows = parseCsv(bytes.subarray(3).toString('utf8'));
  const header = rows[0];
  const school = header.indexOf('school');
  assert.ok(school > 0);
  assert.deepEqual(rows.slice(1).map((r) => r[school]), ['第一中学', scriptSchool, '第一中学']);
  assert.ok(rows.slice(1).every((r) => r.length === header.length));
  const routes = rows[1][header.indexOf('routes')];
  assert.match(routes, /^Routing tables\n\nInternet:\n/);
});

test('logging out ends the session', async () => {
  await page.goto(`${baseUrl}/`);
  await Promise.all([page.waitForURL(/\/login$/), page.click('form.logout button')]);
  await page.goto(`${baseUrl}/schools`);
  assert.match(page.url(), /\/login$/);
  assert.deepEqual(dialogs, []);
  // Our own files load under the Content-Security-Policy: nothing was blocked.
  assert.deepEqual(consoleErrors.filter((m) => /Content Security Policy/i.test(m)), []);
});
