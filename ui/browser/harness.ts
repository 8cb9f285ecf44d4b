// What the real-browser tests share: one loopback server for the built page and the launcher API it
// fetches from, a fake native side injected before the page's script runs, and Debian's Chromium.

import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

import { type Browser, chromium, type Page } from 'playwright-core';

export const root = fileURLToPath(new URL('..', import.meta.url));
export const dist = join(root, 'dist');
export const shots = join(root, 'test-results');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export const NEWS = {
  posts: [
    {
      id: 'n1',
      title: 'Server maintenance on Tuesday',
      body: 'The login servers restart at 10:00 UTC.\nExpect about twenty minutes of downtime.',
      publishedAt: '2025-03-11T09:30:00Z',
    },
    { id: 'patch-notes-0.0.1', title: 'Patch Notes v0.0.1', body: 'hidden', publishedAt: '2025-03-10T09:30:00Z' },
  ],
};

/** Pages served beside the built ones, by path: the built page with something added (see pageWithFakeNative). */
export const extraPages = new Map<string, string>();

export function serve(): Promise<Server> {
  const s = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    const extra = extraPages.get(url.pathname);
    if (extra !== undefined) {
      res.writeHead(200, { 'content-type': TYPES['.html'] }).end(extra);
      return;
    }
    if (url.pathname === '/api/launcher/news') {
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(NEWS));
      return;
    }
    if (url.pathname === '/api/launcher/channels/live') {
      res.writeHead(200, { 'content-type': 'application/json' }).end('{"version":"1.4.0"}');
      return;
    }
    const file = normalize(join(dist, url.pathname === '/' ? 'index.html' : url.pathname));
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
  });
  return new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve(s)));
}

export interface FakeConfig {
  apiBase: string;
  installDir: string;
  session: { displayName: string; username: string } | null;
}

// Runs in the page before its script: the shell's message handler, answering the start commands at once and
// leaving every other command pending until the test settles it through window.__fake.
export function installFakeNative(cfg: FakeConfig) {
  type Settle = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const fake = {
    calls: [] as string[],
    handlers: {} as Record<string, number>,
    pending: {} as Record<string, Settle>,
    emit(event: string, payload: unknown) {
      (window as any).__zelkor.dispatch(fake.handlers[event], { event, id: 1, payload });
    },
  };
  (window as any).__fake = fake;
  (window as any).webkit = {
    messageHandlers: {
      zelkor: {
        postMessage({ cmd, args }: { cmd: string; args: Record<string, unknown> }) {
          fake.calls.push(cmd);
          if (cmd === 'get_api_base') return Promise.resolve(cfg.apiBase);
          if (cmd === 'get_install_dir') return Promise.resolve(cfg.installDir);
          if (cmd === 'get_session') return Promise.resolve(cfg.session);
          if (cmd === 'plugin:event|listen') {
            fake.handlers[args.event as string] = args.handler as number;
            return Promise.resolve(7);
          }
          if (cmd === 'plugin:event|unlisten') return Promise.resolve(null);
          return new Promise((resolve, reject) => {
            fake.pending[cmd] = { resolve, reject };
          });
        },
      },
    },
  };
}

/**
 * The built index.html with the fake native side installed by a classic script ahead of the page's module
 * script, for browsers that cannot run a script before a page's own (WebDriver has no such command).
 */
export function pageWithFakeNative(cfg: FakeConfig): string {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const script = `<script>(${installFakeNative.toString()})(${JSON.stringify(cfg)});</script>`;
  return html.replace('<head>', `<head>${script}`);
}

export async function openPage(
  browser: Browser,
  origin: string,
  width: number,
  height: number,
  over: Partial<FakeConfig> = {},
  prepare?: (page: Page) => Promise<unknown>,
): Promise<Page> {
  // A context of its own: axe-core's builder needs one.
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  // Its context goes with it; when the browser is closing already, there is nothing left to close.
  page.on('close', () => context.close().catch(() => {}));
  await prepare?.(page);
  const cfg: FakeConfig = {
    apiBase: origin,
    installDir: '/home/player/.local/share/zelkor-launcher/game',
    session: { displayName: 'Ada Quill', username: 'ada' },
    ...over,
  };
  await page.addInitScript(installFakeNative, cfg);
  await page.goto(`${origin}/`);
  await page.getByText('live → 1.4.0').waitFor();
  await page.getByText(`API: ${cfg.apiBase}`).waitFor();
  return page;
}

export async function box(page: Page, selector: string) {
  const b = await page.locator(selector).boundingBox();
  if (!b) throw new Error(`${selector} is not shown`);
  return b;
}

/** The server and the browser of one test file. */
export interface Setup {
  server: Server;
  origin: string;
  browser: Browser;
}

export async function startSetup(): Promise<Setup> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('build the page first (npm run build)');
  mkdirSync(shots, { recursive: true });
  const server = await serve();
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return { server, origin, browser };
}

export async function stopSetup(setup: Setup | undefined): Promise<void> {
  await setup?.browser.close();
  await new Promise((r) => setup?.server.close(r));
}
