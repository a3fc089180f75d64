// Starts a host with an extension on a free loopback port and resolves with
// its base URL once it says where it listens: isapi-host itself, or httpd
// with mod_isapi_host through the Python harness (httpd_serve.py).
'use strict';
const path = require('node:path');
const { spawn } = require('node:child_process');

const hosts = {
  'isapi-host': (extension, mount) => [process.env.ISAPI_HOST,
    ['--extension', extension, '--listen', '127.0.0.1:0', '--mount', mount]],
  httpd: (extension, mount) => [process.env.E2E_PYTHON || 'python3',
    [path.join(__dirname, '..', 'httpd_serve.py'), mount, extension]],
};

// Which hosts this machine can run: httpd needs the built module and root.
function availableHosts() {
  const list = ['isapi-host'];
  const fs = require('node:fs');
  if (process.env.MOD_ISAPI_HOST && fs.existsSync(process.env.MOD_ISAPI_HOST) &&
      fs.existsSync(process.env.APACHE2 || '/usr/sbin/apache2') && process.getuid() === 0) {
    list.push('httpd');
  }
  return list;
}

function startHost(extension, mount = '/prjTarvel', kind = 'isapi-host') {
  return new Promise((resolve, reject) => {
    const [program, args] = hosts[kind](extension, mount);
    const proc = spawn(program, args, { stdio: ['pipe', 'ignore', 'pipe'] });
    let stderr = '';
    const timer = setTimeout(() => { proc.kill(); reject(new Error(`${kind} did not start: ` + stderr)); }, 15000);
    proc.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /listening on (http:\/\/\S+?)\/\n/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve({
          base: m[1],
          stop: () => new Promise((done) => { proc.once('exit', (code) => done(code)); proc.kill('SIGTERM'); }),
        });
      }
    });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${kind} exited ${code}: ${stderr}`)); });
  });
}

module.exports = { startHost, availableHosts };
