// A real browser: headless Chromium, driven by playwright-core, opens the
// service information page, follows the IwsTarvel link and its WSDL link,
// and opens the /wsdl listing. The screenshot of the page is kept.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startHost } = require('./host');

const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const skip = (!process.env.PRJTARVEL && 'prjTarvel.so is not built') ||
  (!fs.existsSync(executablePath) && `${executablePath} is not installed`);
let host;
let browser;
let profile;

before(async () => {
  if (skip) return;
  host = await startHost(process.env.PRJTARVEL);
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvel-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  browser = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args,
    // Chromium refuses to start its sandbox as root; only then is it turned off.
    chromiumSandbox: process.getuid() !== 0,
    timeout: 60000,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (host) assert.strictEqual(await host.stop(), 0);
});

test('info page, IwsTarvel detail, its WSDL, the listing', { skip, timeout: 120000 }, async () => {
  const page = await browser.newPage();
  const response = await page.goto(host.base + '/');
  assert.strictEqual(response.status(), 200);
  assert.strictEqual(await page.title(), 'prjTarvel');
  assert.match(await page.locator('td.h1Style').innerText(), /prjTarvel - Service Info Page/);
  const artifacts = process.env.E2E_ARTIFACTS || path.join(__dirname, 'artifacts');
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'service-info-page.png'), fullPage: true });

  await page.locator('a.IntfName', { hasText: 'IwsTarvel' }).click();
  await page.waitForURL(/\?intf=IwsTarvel$/);
  assert.match(await page.locator('span.Namespace').innerText(), /urn:wsTarvelIntf-IwsTarvel/);
  assert.match(await page.content(), /fncRetotnaValor/);

  const [wsdlResponse] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/wsdl/IwsTarvel')),
    page.locator('a.WSDL', { hasText: 'WSDL' }).click(),
  ]);
  assert.strictEqual(wsdlResponse.headers()['content-type'], 'text/xml');
  await page.waitForURL(/\/wsdl\/IwsTarvel$/);
  // Chromium shows the XML as a tree; its text holds the service element.
  assert.match(await wsdlResponse.text(), /<service name="IwsTarvelservice">/);
  assert.match(await page.locator('html > body').innerText(), /IwsTarvelservice/);

  await page.goto(host.base + '/wsdl');
  const links = await page.locator('a').evaluateAll((as) => as.map((a) => a.href));
  assert.ok(links.includes(host.base + '/wsdl/IwsTarvel'), links.join(' '));
  assert.ok(links.includes(host.base + '/wsdl/IWSDLPublish'), links.join(' '));
});
