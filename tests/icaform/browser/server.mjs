// Starts Debian's lighttpd on a free loopback port, serving the sample
// form page and running the built icaform as /cgi-bin/icaform.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const LIGHTTPD = '/usr/sbin/lighttpd';

// The arguments every test script gets from CTest.
export function testPaths() {
  const [icaform, www] = process.argv.slice(2);
  if (!icaform || !www)
    throw new Error('usage: node <test> ICAFORM_BIN WWW_DIR');
  return { icaform, www };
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

// Resolves to { url, stop() }. Fails with a clear message when lighttpd is
// missing or does not come up.
export async function startServer({ icaform, www }) {
  if (!fs.existsSync(LIGHTTPD))
    throw new Error(`${LIGHTTPD} is missing: run scripts/setup (it installs lighttpd)`);
  if (!fs.existsSync(icaform))
    throw new Error(`${icaform} is missing: build the project first`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'icaform-web-'));
  let lastError = '';
  // A port found free may be taken before lighttpd binds it: try again.
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = path.join(dir, 'lighttpd.conf');
    const log = path.join(dir, 'error.log');
    const cgiLog = path.join(dir, 'cgi-stderr.log');
    fs.writeFileSync(conf, [
      `server.modules = ("mod_alias", "mod_cgi")`,
      `server.bind = "127.0.0.1"`,
      `server.port = ${port}`,
      `server.document-root = "${path.resolve(www)}"`,
      `server.errorlog = "${log}"`,
      // Whatever a CGI program writes on its standard error lands here.
      `server.breakagelog = "${cgiLog}"`,
      `index-file.names = ("index.html")`,
      `mimetype.assign = (".html" => "text/html; charset=utf-8")`,
      `alias.url = ("/cgi-bin/icaform" => "${path.resolve(icaform)}")`,
      `$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }`,
      '',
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
        return { url: `http://127.0.0.1:${port}`, stop, cgiErrorLog: cgiLog };
      }
      await sleep(100);
    }
    if (!exited) proc.kill('SIGKILL');
    lastError = stderr + (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error(`lighttpd did not start:\n${lastError}`);
}
