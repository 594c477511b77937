// Starts Debian's lighttpd on a free loopback port with the example
// configuration of docs/ (the sample form page at /icaform/, icaform at
// /cgi-bin/icaform), its installed paths replaced by the build's.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const LIGHTTPD = '/usr/sbin/lighttpd';

// The arguments every test script gets from CTest.
export function testPaths() {
  const [icaform, www, example] = process.argv.slice(2);
  if (!icaform || !www || !example)
    throw new Error('usage: node <test> ICAFORM_BIN WWW_DIR LIGHTTPD_EXAMPLE');
  return { icaform, www, example };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.on('connect', () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The example as an administrator installs it, pointed at the build: each
// installed path must occur in it, so that a change of the example that
// the tests no longer follow fails here.
function exampleConfig(example, icaform, www) {
  let text = fs.readFileSync(example, 'utf8');
  const paths = [
    ['"/usr/bin/icaform"', `"${path.resolve(icaform)}"`],
    ['"/usr/share/dorv/icaform/"', `"${path.resolve(www)}/"`],
  ];
  for (const [installed, built] of paths) {
    if (!text.includes(installed))
      throw new Error(`${example} no longer names ${installed}: update tests/icaform/browser/server.mjs`);
    text = text.replaceAll(installed, built);
  }
  return text;
}

// Resolves to { url, stop() }. Fails with a clear message when lighttpd is
// missing or does not come up.
export async function startServer({ icaform, www, example }) {
  if (!fs.existsSync(LIGHTTPD))
    throw new Error(`${LIGHTTPD} is missing: run scripts/setup (it installs lighttpd)`);
  if (!fs.existsSync(icaform))
    throw new Error(`${icaform} is missing: build the project first`);
  const site = exampleConfig(example, icaform, www);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'icaform-web-'));
  // An empty document root: the page is reached through the example's alias.
  const root = path.join(dir, 'htdocs');
  fs.mkdirSync(root);
  let lastError = '';
  // A port found free may be taken before lighttpd binds it: try again.
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = path.join(dir, 'lighttpd.conf');
    const log = path.join(dir, 'error.log');
    const cgiLog = path.join(dir, 'cgi-stderr.log');
    // What a Debian lighttpd.conf sets, then the example.
    fs.writeFileSync(conf, [
      `server.modules = ("mod_indexfile", "mod_access", "mod_alias")`,
      `server.bind = "127.0.0.1"`,
      `server.port = ${port}`,
      `server.document-root = "${root}"`,
      `server.errorlog = "${log}"`,
      // Whatever a CGI program writes on its standard error lands here.
      `server.breakagelog = "${cgiLog}"`,
      `index-file.names = ("index.html")`,
      `mimetype.assign = (".html" => "text/html; charset=utf-8")`,
      site,
    ].join('\n'));
    const proc = spawn(LIGHTTPD, ['-D', '-f', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    let exited = false;
    proc.on('exit', () => { exited = true; });
    for (let waited = 0; waited < 20000 && !exited; waited += 100) {
      if (await canConnect(port)) {
        const stop = async () => {
          if (!exited) {
            const gone = new Promise((r) => proc.once('exit', r));
            proc.kill('SIGTERM');
            await Promise.race([gone, sleep(5000)]);
            if (!exited) proc.kill('SIGKILL');
          }
          fs.rmSync(dir, { recursive: true, force: true });
        };
        process.once('exit', () => { if (!exited) proc.kill('SIGKILL'); });
        return { url: `http://127.0.0.1:${port}`, formUrl: `http://127.0.0.1:${port}/icaform/`,
                 stop, cgiErrorLog: cgiLog };
      }
      await sleep(100);
    }
    if (!exited) proc.kill('SIGKILL');
    lastError = stderr + (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error(`lighttpd did not start:\n${lastError}`);
}
