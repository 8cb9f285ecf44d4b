// The built page in Debian's Chromium, with a fake native side injected before the page's script runs.

import { join } from 'node:path';

import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { box, installFakeNative, openPage, type Setup, shots, startSetup, stopSetup } from './harness';

let setup: Setup;
let origin: string;
let browser: Browser;

beforeAll(async () => {
  setup = await startSetup();
  ({ origin, browser } = setup);
});

afterAll(() => stopSetup(setup));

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
    const page = await openPage(browser, origin, 1100, 720);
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
    const page = await openPage(browser, origin, width, 720);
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
    const page = await openPage(browser, origin, 1100, 720, { session: null, installDir: longDir });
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
    const page = await openPage(browser, origin, 1100, 720);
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
