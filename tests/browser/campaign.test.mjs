// A campaign in Debian's headless Chromium: upload the roster through the form, assign a reported
// name that matches no school, see the coverage count it, and open the school's history. A
// hostile reported name stays text on every page. The collector listens on 127.0.0.1 only;
// screenshots go to ARTIFACT_DIR/screenshots.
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
const password = 'Campaign browser test 名单';
const scriptSchool = '<script>alert(1)</script>育才';

const tmp = mkdtempSync(join(tmpdir(), 'netcheck-campaign-browser-'));
let collector;
let baseUrl;
let context;
let page;
const dialogs = [];
const pageErrors = [];

function report(school, c4) {
  return reportBody({
    school,
    local_ip: '192.168.1.23',
    public_ip: '127.0.0.1',
    configured_dns: '192.168.1.1',
    interfaces_info: 'en0|192.168.1.23|192.168.1.1',
    routes: 'Routing tables\n\nInternet:\ndefault            192.168.1.1        UGScg    en0\n',
    outbound_if: 'en0 (192.168.1.23)',
    c4_result: c4,
  });
}

const submit = (body) => submitReport(baseUrl, body);

async function shot(name) {
  const path = join(shots, `campaign-${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

async function assertNoScriptRan() {
  assert.deepEqual(dialogs, []);
  assert.deepEqual(pageErrors, []);
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.src || s.text));
  assert.deepEqual(scripts, [`${baseUrl}/static/dashboard.js`]);
}

async function coverageCounts() {
  await page.goto(`${baseUrl}/coverage`);
  return [await page.locator('#reported-count').textContent(),
    await page.locator('#roster-count').textContent()];
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  const passwordFile = join(tmp, 'admin-password');
  writeFileSync(passwordFile, password + '\n', { mode: 0o600 });
  ({ process: collector, baseUrl } = await startCollector([
    '--db', `sqlite:${join(tmp, 'reports.db')}`, '--admin-password-file', passwordFile,
    '--rate-limit', '0',
  ], 'inherit'));
  // A name as the roster has it but for white space (an ideographic one too), two reports of a
  // name that matches no school, and a hostile name.
  await submit(report(' 第一实验小学　', '218.0.0.189 (电信)'));
  await submit(report('育才', '218.0.0.189 (电信)'));
  await submit(report('育才', '1.2.3.4 (联通)'));
  await submit(report(scriptSchool, '218.0.0.189 (电信)'));

  ({ context, page } = await openChromium(join(tmp, 'chromium-profile'), dialogs, pageErrors));

  await page.goto(`${baseUrl}/roster`);
  await page.fill('input[name=name]', 'admin');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForURL(`${baseUrl}/`), page.click('button[type=submit]')]);
});

after(async () => {
  await context?.close();
  collector?.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
});

test('a roster saved by a spreadsheet uploads through the form and exports back', async () => {
  await page.goto(`${baseUrl}/roster`);
  assert.equal(await page.locator('#roster-schools').textContent(), '0');
  const file = join(tmp, '名单.csv');
  writeFileSync(file, '\ufeff学校,区县,代码\r\n第一实验小学,城东区,3301001\r\n育才中学,城西区,\r\n' +
    '=SUM(A1),城西区,\r\n');
  await page.setInputFiles('#roster-upload input[type=file]', file);
  await Promise.all([page.waitForURL(/\/roster\?imported=3$/), page.click('#roster-upload button')]);
  assert.equal(await page.locator('#imported').textContent(), '已导入 3 所学校。');
  assert.equal(await page.locator('#roster-schools').textContent(), '3');
  assert.equal(await page.locator('#roster-districts').textContent(), '2');
  console.log(`screenshot: ${await shot('roster')}`);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#roster-export')]);
  const saved = join(artifacts, 'roster-export.csv');
  await download.saveAs(saved);
  const bytes = readFileSync(saved);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const rows = parseCsv(bytes.subarray(3).toString('utf8'));
  assert.deepEqual(rows.map((r) => r[0]), ['学校', '第一实验小学', '育才中学', "'=SUM(A1)"]);
  await assertNoScriptRan();
});

test('a refused file lists its lines and leaves the roster as it was', async () => {
  await page.goto(`${baseUrl}/roster`);
  const file = join(tmp, 'bad.csv');
  writeFileSync(file, '学校,区县\r\n新学校,城南区\r\n,城南区\r\n');
  await page.setInputFiles('#roster-upload input[type=file]', file);
  await Promise.all([page.waitForLoadState(), page.click('#roster-upload button')]);
  const errors = await page.locator('#roster-errors li').allTextContents();
  assert.deepEqual(errors, ['第 3 行：学校名称为空']);
  await page.goto(`${baseUrl}/roster`);
  assert.equal(await page.locator('#roster-schools').textContent(), '3');
});

test('assigning an unmatched name counts its reports for the school', async () => {
  assert.deepEqual(await coverageCounts(), ['1', '3']);

  await page.goto(`${baseUrl}/unmatched`);
  assert.equal(await page.locator('#unmatched-count').textContent(), '2');
  const rows = await page.locator('table.unmatched tbody tr').evaluateAll(
    (trs) => trs.map((r) => [r.cells[0].textContent, r.cells[1].textContent]));
  assert.deepEqual(rows.map((r) => r[0]).sort(), [scriptSchool, '育才'].sort());
  assert.deepEqual(rows.find((r) => r[0] === '育才'), ['育才', '2']);
  console.log(`screenshot: ${await shot('unmatched')}`);
  await assertNoScriptRan();

  const row = page.locator('table.unmatched tbody tr', { has: page.locator('td.school', { hasText: /^育才$/ }) });
  await Promise.all([
    page.waitForURL(`${baseUrl}/unmatched`),
    row.locator('form.suggestions button', { hasText: '育才中学（城西区）' }).click(),
  ]);
  assert.equal(await page.locator('#unmatched-count').textContent(), '1');
  assert.deepEqual(await page.locator('table.unmatched td.school').allTextContents(), [scriptSchool]);

  assert.deepEqual(await coverageCounts(), ['2', '3']);
  const reported = await page.locator('#reported td.school').allTextContents();
  assert.deepEqual(reported.sort(), ['第一实验小学', '育才中学'].sort());
  console.log(`screenshot: ${await shot('coverage')}`);
  await assertNoScriptRan();
});

test("a school's history lists the reports of every name assigned to it", async () => {
  await page.goto(`${baseUrl}/coverage`);
  await Promise.all([
    page.waitForURL(/\/schools\/\d+$/),
    page.locator('#reported td.school a', { hasText: '育才中学' }).click(),
  ]);
  assert.equal(await page.locator('#history-count').textContent(), '2');
  const names = await page.locator('#history tbody tr').evaluateAll(
    (trs) => trs.map((r) => r.cells[1].textContent));
  assert.deepEqual(names, ['育才', '育才']);
  // The newer report's probe answer and carrier differ from the older one's.
  assert.ok(await page.locator('#history tbody tr').first().locator('.change-mark').count() > 0);
  console.log(`screenshot: ${await shot('history')}`);
  await assertNoScriptRan();
});
