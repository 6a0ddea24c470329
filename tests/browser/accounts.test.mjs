// The team's accounts in Debian's headless Chromium: an administrator adds a district viewer on
// /accounts and reads its first password there once; the viewer logs in, must change that password
// first, finds neither the accounts page nor the audit trail, sees only its district's schools on
// /coverage and cannot open a school of another district; the administrator disables it,
// which ends its session at once, and reads and exports who did what on /audit. The collector
// listens on 127.0.0.1 only; screenshots go to ARTIFACT_DIR/screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { openChromium } from './chromium.mjs';
import { reportBody, startCollector, submitReport } from './collector.mjs';
import { parseCsv } from './csv.mjs';

const artifacts = process.env.ARTIFACT_DIR;
const shots = join(artifacts, 'screenshots');
const password = 'Accounts browser test 账号';
const viewerPassword = 'Marigold-Lantern-4827-Osprey';

const tmp = mkdtempSync(join(tmpdir(), 'netcheck-accounts-browser-'));
let collector;
let baseUrl;
let admin;
let viewer;
let firstPassword;
const dialogs = [];
const pageErrors = [];

async function shot(page, name) {
  const path = join(shots, `accounts-${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

async function login(page, name, secret, landing) {
  await page.goto(`${baseUrl}/login`);
  await page.fill('input[name=name]', name);
  await page.fill('input[name=password]', secret);
  await Promise.all([page.waitForURL(landing), page.click('form[action="/login"] button')]);
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  const passwordFile = join(tmp, 'admin-password');
  writeFileSync(passwordFile, password + '\n', { mode: 0o600 });
  // Two districts of the roster, a school of each reported, and a report of no roster school.
  const db = `sqlite:${join(tmp, 'reports.db')}`;
  const roster = join(tmp, 'roster.csv');
  writeFileSync(roster, '学校,区县\n东风小学,城东区\n东方中学,城东区\n西湖小学,城西区\n西山中学,城西区\n');
  execFileSync(process.env.COLLECTOR_BINARY, ['roster', 'import', roster, '--db', db]);
  ({ process: collector, baseUrl } = await startCollector([
    '--db', db, '--admin-password-file', passwordFile, '--rate-limit', '0',
  ], 'inherit'));
  for (const school of ['东风小学', '西湖小学', '名单外学校']) {
    await submitReport(baseUrl, reportBody({ school, public_ip: '127.0.0.1' }));
  }
  admin = await openChromium(join(tmp, 'admin-profile'), dialogs, pageErrors);
  viewer = await openChromium(join(tmp, 'viewer-profile'), dialogs, pageErrors);
  await login(admin.page, 'admin', password, `${baseUrl}/`);
});

after(async () => {
  await admin?.context.close();
  await viewer?.context.close();
  collector?.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
});

test('an administrator adds a district viewer and sees its first password once', async () => {
  const page = admin.page;
  await Promise.all([page.waitForURL(`${baseUrl}/accounts`), page.click('nav a[href="/accounts"]')]);
  await page.fill('#add-account input[name=name]', 'east');
  await page.fill('#add-account input[name=display_name]', '城东区 王老师');
  await page.selectOption('#add-account select[name=role]', 'viewer');
  await page.fill('#add-account input[name=districts]', '城东区');
  await Promise.all([page.waitForURL(`${baseUrl}/accounts/add`), page.click('#add-account button')]);
  firstPassword = await page.locator('#first-password').textContent();
  assert.match(firstPassword, /^[A-Za-z0-9]{20}$/);
  const row = page.locator('tr.account[data-name="east"]');
  assert.equal(await row.locator('input[name=districts]').inputValue(), '城东区');
  console.log(`screenshot: ${await shot(page, 'added')}`);

  await page.goto(`${baseUrl}/accounts`);
  assert.equal(await page.locator('#first-password').count(), 0);
  assert.ok(!(await page.content()).includes(firstPassword));
});

test('the viewer changes its first password and finds no administrator page', async () => {
  const page = viewer.page;
  await login(page, 'east', firstPassword, `${baseUrl}/password`);
  await page.fill('input[name=current]', firstPassword);
  await page.fill('input[name=new]', viewerPassword);
  await page.fill('input[name=repeat]', viewerPassword);
  await Promise.all([page.waitForURL(`${baseUrl}/`), page.click('form[action="/password"] button')]);
  for (const path of ['/accounts', '/audit', '/audit/export.csv']) {
    const response = await page.goto(`${baseUrl}${path}`);
    assert.equal(response.status(), 404, path);
  }
});

test("the viewer sees only its district's schools and cannot open another's", async () => {
  const schoolsOn = (page, table) => page.locator(`#${table} td.school`).allTextContents();
  await admin.page.goto(`${baseUrl}/coverage`);
  const west = await admin.page.locator('#reported td.school a', { hasText: '西湖小学' })
    .getAttribute('href');
  assert.match(west, /^\/schools\/\d+$/);

  const page = viewer.page;
  await page.goto(`${baseUrl}/coverage`);
  assert.deepEqual(await schoolsOn(page, 'reported'), ['东风小学']);
  assert.deepEqual(await schoolsOn(page, 'missing'), ['东方中学']);
  assert.deepEqual(await page.locator('#districts tbody tr').evaluateAll(
    (trs) => trs.map((r) => r.cells[0].textContent)), ['城东区']);
  console.log(`screenshot: ${await shot(page, 'viewer-coverage')}`);
  await Promise.all([page.waitForURL(/\/schools\/\d+$/),
    page.locator('#reported td.school a', { hasText: '东风小学' }).click()]);
  assert.notEqual(page.url(), `${baseUrl}${west}`);
  assert.equal((await page.goto(`${baseUrl}${west}`)).status(), 404);
  assert.equal((await page.goto(`${baseUrl}/unmatched`)).status(), 404);
});

test('disabling the viewer ends its session, and the audit trail says who did what', async () => {
  const page = admin.page;
  await page.goto(`${baseUrl}/accounts`);
  const row = page.locator('tr.account[data-name="east"]');
  await Promise.all([page.waitForURL(`${baseUrl}/accounts/disable`),
    row.locator('form[action="/accounts/disable"] button').click()]);
  assert.match(await page.locator('#notice').textContent(), /已停用账号 east/);

  await viewer.page.goto(`${baseUrl}/password`);
  assert.equal(viewer.page.url(), `${baseUrl}/login`);

  await Promise.all([page.waitForURL(`${baseUrl}/audit`), page.click('nav a[href="/audit"]')]);
  const rows = await page.locator('table.audit tbody tr').evaluateAll(
    (trs) => trs.map((r) => [r.cells[1].textContent, r.cells[3].textContent, r.cells[4].textContent]));
  assert.deepEqual(rows.filter((r) => r[1] === '账号变更').map((r) => [r[0], r[2]]), [
    ['admin', '停用账号 east'],
    ['east', '修改了自己的密码：east'],
    ['admin', '添加账号 east（区县查看者，区县：城东区）'],
  ]);
  // The viewer's first login; the password change goes on without another.
  assert.deepEqual(rows.filter((r) => r[1] === '登录').map((r) => r[0]), ['east', 'admin']);
  console.log(`screenshot: ${await shot(page, 'audit')}`);

  await page.selectOption('select[name=kind]', 'account');
  await Promise.all([page.waitForURL(/kind=account/), page.click('form.filters button')]);
  assert.equal(await page.locator('#audit-total').textContent(), '3');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#audit-export')]);
  const saved = join(artifacts, 'audit-export.csv');
  await download.saveAs(saved);
  const bytes = readFileSync(saved);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const csv = parseCsv(bytes.subarray(3).toString('utf8'));
  assert.deepEqual(csv[0], ['id', 'time_utc', 'account', 'address', 'kind', 'detail', 'count']);
  assert.deepEqual(csv.slice(1).map((r) => r[2]), ['admin', 'east', 'admin']);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(pageErrors, []);
});
