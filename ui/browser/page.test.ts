// The built page in Debian's Chromium, with a fake native side injected before the page's script runs.
// The page and the launcher API it fetches from are served by one loopback server.

import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

import { type Browser, chromium, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const root = fileURLToPath(new URL('..', import.meta.url));
const dist = join(root, 'dist');
const shots = join(root, 'test-results');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

const NEWS = {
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

let server: Server;
let origin: string;
let browser: Browser;

function serve(): Promise<Server> {
  const s = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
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

interface FakeConfig {
  apiBase: string;
  installDir: string;
  session: { displayName: string; username: string } | null;
}

// Runs in the page before its script: the shell's message handler, answering the start commands at once and
// leaving every other command pending until the test settles it through window.__fake.
function installFakeNative(cfg: FakeConfig) {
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

async function openPage(width: number, height: number, over: Partial<FakeConfig> = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: { width, height } });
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

async function box(page: Page, selector: string) {
  const b = await page.locator(selector).boundingBox();
  if (!b) throw new Error(`${selector} is not shown`);
  return b;
}

beforeAll(async () => {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('build the page first (npm run build)');
  mkdirSync(shots, { recursive: true });
  server = await serve();
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await chromium.launch({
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
});

afterAll(async () => {
  await browser?.close();
  await new Promise((r) => server?.close(r));
});

describe('the built page in Chromium', () => {
  it('loads exactly the built script and stylesheet', async () => {
    const page = await browser.newPage();
    const requested: string[] = [];
    page.on('request', (r) => requested.push(new URL(r.url()).pathname));
    await page.addInitScript(installFakeNative, { apiBase: origin, installDir: '', session: null });
    await page.goto(`${origin}/`);
    await page.getByText('Not signed in').waitFor();
    expect(await page.title()).toBe('Zelkor Launcher');
    const assets = requested.filter((p) => p.startsWith('/assets/'));
    expect(assets).toHaveLength(2);
    expect(assets.find((p) => p.endsWith('.js'))).toMatch(/^\/assets\/index-[\w-]+\.js$/);
    expect(assets.find((p) => p.endsWith('.css'))).toMatch(/^\/assets\/index-[\w-]+\.css$/);
    await page.close();
  });

  it('lays the panels side by side at 1100 x 720 in the 1.4 : 0.9 ratio', async () => {
    const page = await openPage(1100, 720);
    const left = await box(page, 'section.panel >> nth=0');
    const right = await box(page, 'section.panel >> nth=1');
    expect(Math.abs(left.y - right.y)).toBeLessThan(1);
    expect(right.x).toBeGreaterThan(left.x + left.width);
    expect(left.width / right.width).toBeCloseTo(1.4 / 0.9, 1);
    // Header, main area and footer fill the window without scrolling it.
    const footer = await box(page, 'footer.bottom');
    expect(footer.y + footer.height).toBeCloseTo(720, 0);
    expect(await page.evaluate(() => document.documentElement.scrollHeight)).toBe(720);
    // The last news post has no rule under it; the release notes follow with their own.
    const lastPost = page.locator('article.news-item').last();
    expect(await lastPost.evaluate((e) => getComputedStyle(e).borderBottomStyle)).toBe('none');
    // The brand's product word is upper-cased by the stylesheet only.
    expect(await page.locator('.brand').evaluate((e) => getComputedStyle(e).textTransform)).toBe('uppercase');
    expect(await page.locator('.brand span').evaluate((e) => getComputedStyle(e).textTransform)).toBe('none');
    await page.screenshot({ path: join(shots, 'layout-1100x720.png') });
    await page.close();
  });

  it.each([
    [980, true],
    [981, false],
  ])('at %i px of width the panels stack: %s', async (width, stacked) => {
    const page = await openPage(width, 720);
    const left = await box(page, 'section.panel >> nth=0');
    const right = await box(page, 'section.panel >> nth=1');
    if (stacked) {
      expect(right.y).toBeGreaterThanOrEqual(left.y + left.height);
      expect(right.x).toBeCloseTo(left.x, 0);
      expect(right.width).toBeCloseTo(left.width, 0);
      await page.screenshot({ path: join(shots, 'stacked-980.png'), fullPage: true });
    } else {
      expect(Math.abs(left.y - right.y)).toBeLessThan(1);
    }
    await page.close();
  });

  it('disables Play and Log in while signed out and breaks a long path inside the panel', async () => {
    const longDir = '/home/player/' + 'very-long-folder-name-without-spaces-'.repeat(6) + 'game';
    const page = await openPage(1100, 720, { session: null, installDir: longDir });
    await page.getByText('Not signed in').waitFor();
    const play = page.getByRole('button', { name: 'Play' });
    const logIn = page.getByRole('button', { name: 'Log in' });
    expect(await play.isDisabled()).toBe(true);
    expect(await logIn.isDisabled()).toBe(true);
    expect(await play.evaluate((e) => getComputedStyle(e).opacity)).toBe('0.45');
    expect(await play.evaluate((e) => getComputedStyle(e).cursor)).toBe('not-allowed');
    expect(await page.getByRole('button', { name: 'Repair' }).isEnabled()).toBe(true);

    await page.getByLabel('Username').fill('ada');
    await page.getByLabel('Password').fill('pw');
    expect(await logIn.isEnabled()).toBe(true);

    const panel = page.locator('section.panel >> nth=1');
    expect(await panel.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    const path = page.getByText(longDir);
    expect((await path.boundingBox())!.height).toBeGreaterThan(30);
    await page.screenshot({ path: join(shots, 'signed-out.png') });
    await page.close();
  });

  it('shows the progress bar at the download share and the patch controls while updating', async () => {
    const page = await openPage(1100, 720);
    await page.getByRole('button', { name: 'Install / Update' }).click();
    for (const name of ['Play', 'Install / Update', 'Repair', 'Log out', 'Choose folder']) {
      expect(await page.getByRole('button', { name }).isDisabled()).toBe(true);
    }
    await page.evaluate(() =>
      (window as any).__fake.emit('patch-progress', {
        phase: 'download',
        message: 'Downloading chunks',
        bytesDone: 2 * 1024 * 1024,
        bytesTotal: 3 * 1024 * 1024,
        fraction: 0.2,
      }),
    );
    await page.getByText('2.0 MB / 3.0 MB').waitFor();
    // Wait for the width animation to end, then compare the bar with its track.
    await page.waitForFunction(() => {
      const inner = document.querySelector('.progress > div') as HTMLElement;
      return inner.getAnimations().length === 0 && inner.style.width === '67%';
    });
    const track = await box(page, '.progress');
    const bar = await box(page, '.progress > div');
    expect(bar.width / track.width).toBeCloseTo(0.67, 2);
    const buttons = await page.locator('footer button').allTextContents();
    expect(buttons).toEqual(['Play', 'Install / Update', 'Pause', 'Cancel', 'Repair']);
    expect(await page.getByRole('button', { name: 'Pause' }).isEnabled()).toBe(true);
    await page.screenshot({ path: join(shots, 'downloading.png') });

    await page.evaluate(() => (window as any).__fake.pending.update_game.reject('error decoding response body'));
    await page.locator('.error').getByText('error decoding response body').waitFor();
    expect(await page.locator('.error').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(226, 109, 109)');
    expect(await page.getByRole('button', { name: 'Install / Update' }).isEnabled()).toBe(true);
    await page.screenshot({ path: join(shots, 'update-failed.png') });
    await page.close();
  });
});
