// Starts isapi-host with an extension on a free loopback port and resolves
// with its base URL once it says where it listens.
'use strict';
const { spawn } = require('node:child_process');

function startHost(extension, mount = '/prjTarvel') {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.ISAPI_HOST,
      ['--extension', extension, '--listen', '127.0.0.1:0', '--mount', mount],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    const timer = setTimeout(() => { proc.kill(); reject(new Error('isapi-host did not start: ' + stderr)); }, 10000);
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
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`isapi-host exited ${code}: ${stderr}`)); });
  });
}

module.exports = { startHost };
