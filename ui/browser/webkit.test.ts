// The built page in WebKitGTK, the engine of the launcher's window, driven from the keyboard alone through
// WebKitWebDriver (Debian's webkit2gtk-driver) and its MiniBrowser, on an X display of the test's own.

import { type ChildProcess, spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:net';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { extraPages, pageWithFakeNative, type Setup, startSetup, stopSetup } from './harness';

const DRIVER = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const MINIBROWSER = process.env.WEBKIT_MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// W3C WebDriver key values.
const KEY = {
  Tab: '\uE004',
  Enter: '\uE007',
  Shift: '\uE008',
  PageDown: '\uE00F',
  End: '\uE010',
  Home: '\uE011',
  ArrowUp: '\uE013',
} as const;

let setup: Setup;
let xvfb: ChildProcess;
let driver: ChildProcess;
let base: string;
let session: string;

function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

async function startDisplay(): Promise<string> {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  for await (const piece of xvfb.stdio[3] as NodeJS.ReadableStream) {
    text += piece.toString();
    if (text.includes('\n')) break;
  }
  return `:${text.trim()}`;
}

async function call(method: string, path: string, body?: unknown): Promise<any> {
  const answer = await fetch(`${base}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = (await answer.json()) as { value: any };
  if (!answer.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const run = (script: string, ...args: unknown[]) => call('POST', `/session/${session}/execute/sync`, { script, args });

async function press(...keys: string[]) {
  const actions = keys.flatMap((value) => [
    { type: 'keyDown', value },
    { type: 'keyUp', value },
  ]);
  await call('POST', `/session/${session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
}

async function shiftTab() {
  await call('POST', `/session/${session}/actions`, {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: KEY.Shift },
          { type: 'keyDown', value: KEY.Tab },
          { type: 'keyUp', value: KEY.Tab },
          { type: 'keyUp', value: KEY.Shift },
        ],
      },
    ],
  });
}

const type = (text: string) => press(...[...text]);

async function until(script: string, what: string) {
  for (let i = 0; i < 200; i++) {
    if (await run(script)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`waited in vain for ${what}`);
}

// What has the focus, as a player would name it: the element's role or tag, and its name or text.
const FOCUSED = `
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  const label = e.getAttribute('aria-labelledby');
  const name = label ? document.getElementById(label).textContent : e.id || e.textContent;
  return (e.getAttribute('role') || e.tagName.toLowerCase()) + ': ' + name.slice(0, 40);`;

const focused = (): Promise<string> => run(FOCUSED);

// Tabs (forwards, or backwards) until the focus is on the wanted stop, at most ten times, checking at every
// stop that the focus is on something and not on the page body.
async function tabTo(wanted: string, backwards = false): Promise<string[]> {
  const stops: string[] = [];
  for (let i = 0; i < 10; i++) {
    await (backwards ? shiftTab() : press(KEY.Tab));
    const now = await focused();
    stops.push(now);
    expect(now, `after ${stops.join(' → ')}`).not.toBe('body');
    if (now === wanted) return stops;
  }
  throw new Error(`${wanted} not reached: ${stops.join(' → ')}`);
}

const settle = (cmd: string, how: 'resolve' | 'reject', value: unknown) =>
  run(`window.__fake.pending[arguments[0]][arguments[1]](arguments[2]); return 1;`, cmd, how, value);

beforeAll(async () => {
  setup = await startSetup();
  const display = await startDisplay();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  driver = spawn('dbus-run-session', ['--', DRIVER, `--port=${port}`], {
    env: { ...process.env, DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' },
    stdio: 'ignore',
    detached: true,
  });
  for (let i = 0; ; i++) {
    try {
      await fetch(`${base}/status`);
      break;
    } catch (failure) {
      if (i > 100) throw failure;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const created = await call('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
    },
  });
  session = created.sessionId;
  await call('POST', `/session/${session}/window/rect`, { width: 1100, height: 720 });
});

afterAll(async () => {
  if (session) await call('DELETE', `/session/${session}`).catch(() => {});
  if (driver?.pid) process.kill(-driver.pid, 'SIGTERM');
  if (xvfb && xvfb.exitCode === null) {
    xvfb.kill();
    await once(xvfb, 'exit');
  }
  await stopSetup(setup);
});

describe('the built page in WebKitGTK, from the keyboard alone', () => {
  it('reads and scrolls the news, signs in, installs, cancels and logs out', async () => {
    extraPages.set(
      '/keyboard.html',
      pageWithFakeNative({ apiBase: setup.origin, installDir: '/home/player/Zelkor/Game', session: null }),
    );
    await call('POST', `/session/${session}/url`, { url: `${setup.origin}/keyboard.html` });
    await until(`return document.body.textContent.includes('live → 1.4.0');`, 'the page');

    // The news panel is a Tab stop that the keys scroll.
    const stops = await tabTo('section: News');
    const scroll = () =>
      run(`const p = document.querySelector('section.panel'); return [p.scrollTop, p.scrollHeight - p.clientHeight];`);
    const [top, room] = await scroll();
    expect(top).toBe(0);
    expect(room).toBeGreaterThan(0);
    await press(KEY.PageDown);
    await until(`return document.querySelector('section.panel').scrollTop > 0;`, 'PageDown to scroll the news');
    await press(KEY.End);
    await until(
      `const p = document.querySelector('section.panel'); return p.scrollTop >= p.scrollHeight - p.clientHeight - 1;`,
      'End to reach the last of the news',
    );
    await press(KEY.ArrowUp);
    await until(
      `const p = document.querySelector('section.panel'); return p.scrollTop < p.scrollHeight - p.clientHeight - 1;`,
      'an arrow key to scroll back',
    );
    await press(KEY.Home);
    await until(`return document.querySelector('section.panel').scrollTop === 0;`, 'Home to go back to the top');
    expect(await focused()).toBe('section: News');

    // Sign in: the user name, the password, Enter; the focus moves to the account once the form goes.
    await tabTo('input: username');
    await type('ada');
    await press(KEY.Tab);
    expect(await focused()).toBe('input: password');
    await type('secret');
    await press(KEY.Enter);
    await until(`return !!window.__fake.pending.login;`, 'the login command');
    await settle('login', 'resolve', { displayName: 'Ada Quill', username: 'ada' });
    await until(
      `return document.activeElement && document.activeElement.id === 'account-name';`,
      'focus on the account',
    );

    // Install: the busy button keeps the focus; Pause and Cancel follow it in the Tab order.
    await tabTo('button: Install / Update');
    await press(KEY.Enter);
    await until(`return !!window.__fake.pending.update_game;`, 'the update command');
    expect(await focused()).toBe('button: Install / Update');
    await run(
      `window.__fake.emit('patch-progress', { phase: 'download', message: 'Downloading…', bytesDone: 1048576, bytesTotal: 4194304, fraction: 0.3 }); return 1;`,
    );
    await until(`return document.body.textContent.includes('1.0 MB / 4.0 MB');`, 'the download');
    expect(await focused()).toBe('button: Install / Update');

    // Cancel: its job ends, the button goes, the focus goes to the result.
    await tabTo('button: Cancel');
    await press(KEY.Enter);
    await until(`return !!window.__fake.pending.cancel_patch;`, 'the cancel command');
    await settle('cancel_patch', 'resolve', null);
    await settle('update_game', 'reject', 'Download cancelled');
    await until(`return !!document.querySelector('.error');`, 'the job to end');
    expect(await focused()).toBe('alert: error-line');

    // Log out, back through the page; the focus goes to the user name.
    await tabTo('button: Log out', true);
    await press(KEY.Enter);
    await until(`return !!window.__fake.pending.logout;`, 'the logout command');
    await settle('logout', 'resolve', null);
    await until(`return document.body.textContent.includes('Not signed in');`, 'the sign-out');
    expect(await focused()).toBe('input: username');
    expect(stops.at(-1)).toBe('section: News');
  });
});
