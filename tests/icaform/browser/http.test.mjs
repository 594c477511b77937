// icaform run as a CGI program by lighttpd, for POST requests made by curl:
// the response carries the application/x-ica type and the document.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startServer, testPaths } from './server.mjs';

const CURL = '/usr/bin/curl';
let server;
let work;

before(async () => {
  if (!fs.existsSync(CURL))
    throw new Error(`${CURL} is missing: run scripts/setup (it installs curl)`);
  server = await startServer(testPaths());
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'icaform-curl-'));
});

after(async () => {
  if (server) await server.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// One request through curl; body is sent byte for byte.
function request(method, body, urlPath = '/cgi-bin/icaform') {
  const bodyFile = path.join(work, 'body');
  const headFile = path.join(work, 'head');
  const outFile = path.join(work, 'out');
  const args = ['-sS', '--max-time', '60', '-X', method, '-D', headFile, '-o', outFile];
  if (body !== undefined) {
    fs.writeFileSync(bodyFile, body);
    args.push('-H', 'Content-Type: application/x-www-form-urlencoded', '--data-binary', `@${bodyFile}`);
  }
  args.push(`${server.url}${urlPath}`);
  execFileSync(CURL, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const head = fs.readFileSync(headFile, 'latin1');
  return {
    status: Number(head.split(' ')[1]),
    type: (/^content-type:\s*(.*?)\r?$/im.exec(head) || [])[1],
    body: fs.readFileSync(outFile),
  };
}

const doc = (...lines) => Buffer.from(['[dummy header]', ...lines].map((l) => `${l}\r\n`).join(''), 'latin1');

test('a posted form comes back as an application/x-ica document', () => {
  const r = request('POST', 'a=1&b=2');
  assert.equal(r.status, 200);
  assert.equal(r.type, 'application/x-ica');
  assert.deepEqual(r.body, Buffer.from('[dummy header]\r\na=1\r\nb=2\r\n'));
});

test('the form encoding is decoded once, then split', () => {
  const rows = [
    ['a=&b=2', doc('b=2')],
    ['x=hello+world&y=%41%62c&z=%2b', doc('x=hello world', 'y=Abc', 'z=+')],
    ['a=b=c&x=1%262=3', doc('a=b=c', 'x=1', '2=3')],
    ['a=1&&b=2', doc('a=1', '&b=2')],
    ['t=one%0D%0Atwo&u=%C3%A9', doc('t=one\r\r\ntwo', 'u=\xc3\xa9')],
    [`n=${'v'.repeat(51)}&m=${'v'.repeat(52)}`, doc(`n=${'v'.repeat(51)}`)],
  ];
  for (const [form, expected] of rows) {
    const r = request('POST', form);
    assert.equal(r.type, 'application/x-ica', form);
    assert.deepEqual(r.body, expected, form);
  }
});

test('raw CR LF in the body is read in text mode', () => {
  // The server announces 6 bytes; text mode delivers 5, then the input ends.
  const r = request('POST', 't=a\r\nb');
  assert.deepEqual(r.body, doc('t=a\r\nb'));
});

test('forms beyond the limit and requests without a body give no fields', () => {
  let r = request('POST', `a=1&b=${'x'.repeat(996)}`);
  assert.equal(r.type, 'application/x-ica');
  assert.deepEqual(r.body, doc());
  r = request('GET');
  assert.equal(r.status, 200);
  assert.equal(r.type, 'application/x-ica');
  assert.deepEqual(r.body, doc());
});

test('the example configuration serves the form page and runs icaform alone', () => {
  const page = request('GET', undefined, '/icaform/');
  assert.equal(page.status, 200);
  assert.match(page.body.toString('utf8'), /<form [^>]*method="post" action="\/cgi-bin\/icaform"/);
  // Nothing else under /cgi-bin/ is mapped, and the page's folder is not
  // run as programs.
  assert.equal(request('GET', undefined, '/cgi-bin/').status, 404);
  assert.equal(request('GET', undefined, '/cgi-bin/icaform.html').status, 404);
  const html = request('POST', 'a=1', '/icaform/index.html');
  assert.notEqual(html.type, 'application/x-ica');
});

test('icaform writes nothing on its standard error', () => {
  const log = fs.existsSync(server.cgiErrorLog) ? fs.readFileSync(server.cgiErrorLog, 'latin1') : '';
  assert.equal(log, '');
});
