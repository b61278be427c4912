// A small WebDriver client for WebKitWebDriver driving the program in automation mode.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import { promisify } from 'node:util';

import { allowFor } from './pace.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// The first element that matches, unless it lies in the router's tree while that one is mounted out
// of sight, about to take over from the page's first tree.
const SHOWN_TREE =
  'return [...document.querySelectorAll(arguments[0])].find((found) => !found.closest(\'[data-tree][inert]\')) ?? null;';

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Whether the process pid is the one listening on the loopback port.
async function listensOn(pid, port) {
  try {
    const { stdout } = await promisify(execFile)('ss', ['-Hltnp', `sport = :${port}`]);
    return stdout.includes(`pid=${pid},`);
  } catch {
    return false;
  }
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ''}`);
    this.name = 'WebDriverError';
    this.error = value?.error;
  }
}

export class Driver {
  // Several test runs may share this machine: a port found free can be taken before the driver
  // binds it, and /status would then answer from another run's driver. Only a driver whose own
  // process holds the listening socket is used.
  static async start({ env = process.env } = {}) {
    for (let attempt = 0; attempt < 5; attempt++) {
      const port = await freePort();
      const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
        env,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      const driver = new Driver(child, `http://127.0.0.1:${port}`);
      let exited = false;
      child.once('exit', () => (exited = true));
      for (const end = Date.now() + allowFor(5000); Date.now() < end && !exited; ) {
        try {
          const reply = await fetch(`${driver.base}/status`);
          if (reply.ok && (await listensOn(child.pid, port))) return driver;
        } catch {
          // not listening yet
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      await driver.stop();
    }
    throw new Error('WebKitWebDriver did not start');
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
    this.log = '';
    child.stdout.on('data', (d) => (this.log += d));
    child.stderr.on('data', (d) => (this.log += d));
  }

  async request(method, path, body) {
    const reply = await fetch(`${this.base}${path}`, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await reply.json().catch(() => ({}));
    if (!reply.ok) throw new WebDriverError(reply.status, json.value);
    return json.value;
  }

  // Starts the program at binary with the given arguments and returns a session.
  async session(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } },
      },
    });
    return new Session(this, value.sessionId);
  }

  // Ends the driver and whatever program it started that is still running, so nothing of this
  // session outlives it (a program left behind would also keep the driver's pipes open).
  async stop() {
    let started = [];
    try {
      const { stdout } = await promisify(execFile)('pgrep', ['-P', String(this.child.pid)]);
      started = stdout.trim().split('\n').filter(Boolean).map(Number);
    } catch {
      // no children
    }
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill();
      await once(this.child, 'exit').catch(() => {});
    }
    for (const pid of started) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    this.child.stdout.destroy();
    this.child.stderr.destroy();
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  request(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  url() {
    return this.request('GET', '/url');
  }

  navigate(url) {
    return this.request('POST', '/url', { url });
  }

  execute(script, ...args) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  executeAsync(script, ...args) {
    return this.request('POST', '/execute/async', { script, args });
  }

  // A re-render between the driver's query and its handle gives "stale element reference" for an
  // element that is there: the query is asked again, a few times.
  async find(css) {
    for (let attempt = 1; ; attempt++) {
      try {
        const value = await this.request('POST', '/element', { using: 'css selector', value: css });
        return value[ELEMENT];
      } catch (error) {
        if (attempt === 5 || error.error !== 'stale element reference') throw error;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }

  // Waits until the element matching css exists and returns its id. A fresh page on a busy machine
  // can take well over ten seconds to show its first screen (allowFor stretches the wait further on a
  // busy machine). The router's tree is waited out until it takes over, as an element found there
  // cannot be reached before.
  async waitFor(css, timeoutMs = 30000) {
    const end = Date.now() + allowFor(timeoutMs);
    let lastError;
    while (Date.now() < end) {
      try {
        const found = await this.execute(SHOWN_TREE, css);
        if (found) return found[ELEMENT];
        lastError = new Error(`no element ${css} in the tree shown`);
        await new Promise((r) => setTimeout(r, 50));
      } catch (error) {
        lastError = error;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    if (lastError) lastError.message += ` (waiting for ${css})`;
    throw lastError ?? new Error(`no element ${css}`);
  }

  text(element) {
    return this.request('GET', `/element/${element}/text`);
  }

  click(element) {
    return this.request('POST', `/element/${element}/click`, {});
  }

  // Finds the element matching css and clicks it; a re-render between the two finds it again.
  async clickOn(css) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.click(await this.find(css));
      } catch (error) {
        if (attempt === 5 || error.error !== 'stale element reference') throw error;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }

  // Types into the element as key presses; "\uE007" is Enter.
  type(element, text) {
    return this.request('POST', `/element/${element}/value`, { text });
  }

  windowHandles() {
    return this.request('GET', '/window/handles');
  }

  async close() {
    await this.driver.request('DELETE', `/session/${this.id}`).catch(() => {});
  }
}
