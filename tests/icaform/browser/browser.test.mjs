// The sample form filled in and submitted by headless Chromium, so that the
// browser's own form encoding reaches icaform through lighttpd; the
// document the browser receives is checked byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { startServer, testPaths } from './server.mjs';

const CHROMIUM = '/usr/bin/chromium';
let server;
let context;
let profile;

before(async () => {
  if (!fs.existsSync(CHROMIUM))
    throw new Error(`${CHROMIUM} is missing: run scripts/setup (it installs chromium)`);
  let chromium;
  try {
    ({ chromium } = createRequire(import.meta.url)('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is missing: run scripts/setup (npm ci in ${path.dirname(new URL(import.meta.url).pathname)})\n${e}`);
  }
  server = await startServer(testPaths());
  // A fresh profile for every run; playwright passes it as --user-data-dir.
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'icaform-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    timeout: 120000,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  context.setDefaultTimeout(60000);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (server) await server.stop();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

test('the sample form submitted by Chromium comes back as a launch document', async () => {
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(server.formUrl);
  await page.fill('input[name=host]', 'alpha beta');
  await page.fill('input[name=command]', 'run a+b');
  // "user" stays empty: no line for it.
  await page.fill('input[name=directory]', 'x=y');
  await page.fill('input[name=title]', 'Café €');
  await page.fill('input[name=options]', 'one&two=2');
  // A line break pasted into a single-line field never reaches the form
  // data (here it becomes a blank), so no field can add a line of its own
  // to the document.
  await page.fill('input[name=notes]', 'line1\nline2');

  // The document is not something the browser shows: it arrives as a download.
  const responseSeen = page.waitForResponse((r) => r.url().endsWith('/cgi-bin/icaform'));
  const downloadSeen = page.waitForEvent('download');
  await page.click('button[type=submit]');
  const response = await responseSeen;
  const download = await downloadSeen;

  // What the browser sent: its own encoding of spaces, "+", "=", "&",
  // non-ASCII characters; the notes field arrives without a line break.
  const sent = response.request().postData();
  assert.equal(sent,
    'host=alpha+beta&command=run+a%2Bb&user=&directory=x%3Dy&title=Caf%C3%A9+%E2%82%AC' +
    '&options=one%26two%3D2&notes=line1+line2');

  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'application/x-ica');

  const file = await download.path();
  assert.ok(file, `download failed: ${await download.failure()}`);
  const body = fs.readFileSync(file);
  // Decoding comes before the split: the encoded "&" and "=" of the options
  // field separate a field "two=2" of their own.
  const expected = Buffer.concat([
    Buffer.from('[dummy header]\r\n' +
      'host=alpha beta\r\n' +
      'command=run a+b\r\n' +
      'directory=x=y\r\n' +
      'title='),
    Buffer.from('Café €', 'utf8'),
    Buffer.from('\r\n' +
      'options=one\r\n' +
      'two=2\r\n' +
      'notes=line1 line2\r\n'),
  ]);
  assert.deepEqual(body, expected);
});
