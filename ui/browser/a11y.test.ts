// The built page in Chromium as players who do not use a mouse, a screen or the default colours meet it:
// axe-core in every state of a session, the accessibility tree as a screen reader reads it, and the layout
// under texts that are long enough to break it.

import { join } from 'node:path';

import { AxeBuilder } from '@axe-core/playwright';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { openPage, type Setup, shots, startSetup, stopSetup } from './harness';

let setup: Setup;
let origin: string;
let browser: Browser;

beforeAll(async () => {
  setup = await startSetup();
  ({ origin, browser } = setup);
});

afterAll(() => stopSetup(setup));

// What deep game folders and a repair of a damaged install produce as a matter of course.
const LONG_PATH_ERROR =
  'install Zelkor/Content/Localization/Game/' +
  'de-DE/Subtitles/Cinematics/Chapter03_TheDrownedMonastery/SequenceBank_Cinematic_Chapter03_Monastery_Part2/' +
  'VO_Cinematic_Chapter03_Monastery_Part2_Abbess_Line0042_Variant_B_Localized.locres: ' +
  'No space left on device (os error 28)';
const REPAIR_ERROR =
  'Repair finished with issues: missing [] mismatched [' +
  Array.from({ length: 40 }, (_, i) => `"Zelkor/Content/Paks/pakchunk${i}-WindowsClient.pak"`).join(', ') +
  ']';

const DOWNLOADING = {
  phase: 'download',
  message: 'Downloading…',
  bytesDone: 2 * 1024 * 1024,
  bytesTotal: 3 * 1024 * 1024,
  fraction: 0.5,
};

// The fake native side, from the test: an event, and the answer to a pending command.
const emit = (page: Page, payload: object) =>
  page.evaluate((p) => (window as any).__fake.emit('patch-progress', p), payload);
const settle = (page: Page, cmd: string, how: 'resolve' | 'reject', value: unknown) =>
  page.evaluate(([c, h, v]) => (window as any).__fake.pending[c as string][h as string](v), [cmd, how, value]);

async function failInstall(page: Page, error: string) {
  await page.getByRole('button', { name: 'Install / Update' }).click();
  await emit(page, DOWNLOADING);
  await settle(page, 'update_game', 'reject', error);
  await page.locator('.error').waitFor();
}

async function failRepair(page: Page) {
  await page.getByRole('button', { name: 'Repair' }).click();
  for (const [phase, fraction] of [
    ['fetch', 0.02],
    ['manifest', 0.05],
    ['repair', 0.1],
  ] as const)
    await emit(page, { phase, message: '', bytesDone: 0, bytesTotal: 0, fraction });
  await settle(page, 'repair_game', 'reject', REPAIR_ERROR);
  await page.locator('.error').waitFor();
}

// The states a player meets, each reached from a fresh page the way a player reaches it.
const STATES: [string, boolean, (page: Page) => Promise<void>][] = [
  ['signed out', false, async (page) => void (await page.getByText('Not signed in').waitFor())],
  [
    'sign-in failed',
    false,
    async (page) => {
      await page.getByLabel('Username').fill('ada');
      await page.getByLabel('Password').fill('wrong');
      await page.getByLabel('Password').press('Enter');
      await settle(page, 'login', 'reject', 'Invalid username or password');
      await page.locator('.error').waitFor();
    },
  ],
  ['signed in, idle', true, async (page) => void (await page.getByText('Ada Quill').waitFor())],
  [
    'downloading',
    true,
    async (page) => {
      await page.getByRole('button', { name: 'Install / Update' }).click();
      await emit(page, DOWNLOADING);
      await page.getByText('2.0 MB / 3.0 MB').waitFor();
    },
  ],
  [
    'paused',
    true,
    async (page) => {
      await page.getByRole('button', { name: 'Install / Update' }).click();
      await emit(page, DOWNLOADING);
      await page.getByRole('button', { name: 'Pause' }).click();
      await settle(page, 'pause_patch', 'resolve', null);
      await emit(page, { ...DOWNLOADING, message: 'Paused' });
      await page.getByRole('button', { name: 'Resume' }).waitFor();
    },
  ],
  ['install failed on a long path', true, (page) => failInstall(page, LONG_PATH_ERROR)],
  ['repair found mismatched files', true, failRepair],
  [
    'playing',
    true,
    async (page) => {
      await page.getByRole('button', { name: 'Play' }).click();
      await page.waitForFunction(() => (window as any).__fake.pending.play_game !== undefined);
      await settle(page, 'play_game', 'resolve', null);
      await page.getByText('Game launched').waitFor();
    },
  ],
];

// WCAG 2.1 A and AA and axe's best practices. Colour contrast is the theme's (its colours are fixed), so it
// is reported apart and does not fail the page.
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

describe('axe-core in every state a player meets', () => {
  it.each(STATES)('%s: no serious or critical violation', async (name, signedIn, reach) => {
    const page = await openPage(browser, origin, 1100, 720, signedIn ? {} : { session: null });
    await reach(page);
    const results = await new AxeBuilder({ page }).withTags(TAGS).disableRules(['color-contrast']).analyze();
    const grave = results.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    expect(grave, name).toEqual([]);
    await page.close();
  });
});

interface AxNode {
  role?: { value: string };
  name?: { value: string };
  value?: { value: unknown };
  properties?: { name: string; value: { value: unknown } }[];
}

// The tree as Chromium hands it to a screen reader.
async function accessibilityTree(page: Page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = (await cdp.send('Accessibility.getFullAXTree')) as { nodes: AxNode[] };
  await cdp.detach();
  const property = (n: AxNode, key: string) => n.properties?.find((p) => p.name === key)?.value.value;
  const withRole = (role: string) =>
    nodes
      .filter((n) => n.role?.value === role)
      .map((n) => ({
        name: n.name?.value ?? '',
        live: property(n, 'live'),
        min: property(n, 'valuemin'),
        max: property(n, 'valuemax'),
        now: n.value?.value,
      }));
  return { withRole };
}

describe('the accessibility tree', () => {
  it('holds a status region, a progressbar that follows the percent and, after a failure, an alert', async () => {
    const page = await openPage(browser, origin, 1100, 720);
    await page.getByRole('button', { name: 'Install / Update' }).click();
    await emit(page, DOWNLOADING);
    await page.getByText('2.0 MB / 3.0 MB').waitFor();
    let tree = await accessibilityTree(page);
    expect(tree.withRole('status')).toMatchObject([{ live: 'polite' }]);
    expect(tree.withRole('progressbar')).toEqual([{ name: 'Progress', live: undefined, min: 0, max: 100, now: 67 }]);
    // Chromium's protocol leaves the value text out of its tree; the attribute is what it exposes.
    const bar = page.getByRole('progressbar');
    expect(await bar.getAttribute('aria-valuetext')).toBe('67% (2.0 MB / 3.0 MB)');
    expect(tree.withRole('alert')).toEqual([]);

    await emit(page, { ...DOWNLOADING, bytesDone: 3 * 1024 * 1024 });
    await page.getByText('3.0 MB / 3.0 MB').waitFor();
    tree = await accessibilityTree(page);
    expect(tree.withRole('progressbar')).toMatchObject([{ now: 100 }]);
    expect(await bar.getAttribute('aria-valuetext')).toBe('100% (3.0 MB / 3.0 MB)');

    await settle(page, 'update_game', 'reject', 'error decoding response body');
    await page.locator('.error').waitFor();
    tree = await accessibilityTree(page);
    expect(tree.withRole('alert')).toMatchObject([{ live: 'assertive' }]);
    expect(await page.getByRole('alert').textContent()).toBe('error decoding response body');
    expect(await page.getByRole('status').textContent()).toBe('Downloading…');
    // The panels are named regions; the brand is the one level-one heading.
    expect(await page.getByRole('region', { name: 'News' }).count()).toBe(1);
    expect(await page.getByRole('region', { name: 'Account' }).count()).toBe(1);
    expect(await page.getByRole('heading', { level: 1 }).allTextContents()).toEqual(['Zelkor Launcher v0.0.1']);
    await page.close();
  });
});

describe('the panels from the keyboard in Chromium', () => {
  it.each([
    [1100, 720, ['News']],
    [980, 640, ['News', 'Account']],
  ])('at %i x %i the panels that scroll are Tab stops and scroll: %j', async (w, h, scrolling) => {
    const page = await openPage(browser, origin, w, h);
    const stops: string[] = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      const region = await page.evaluate(() => {
        const e = document.activeElement!;
        if (e.tagName !== 'SECTION') return null;
        return document.getElementById(e.getAttribute('aria-labelledby') ?? '')?.textContent ?? '(no name)';
      });
      if (!region) continue;
      if (stops.includes(region)) break;
      stops.push(region);
      await page.keyboard.press('End');
      await page.waitForFunction(() => {
        const e = document.activeElement!;
        return e.scrollTop > 0 && e.scrollTop >= e.scrollHeight - e.clientHeight - 1;
      });
    }
    expect(stops).toEqual(scrolling);
    await page.close();
  });
});

describe('the layout under long texts', () => {
  const LONG_WORD = 'Pneumonoultramicroscopicsilicovolcanoconiosis'.repeat(3);

  it.each([
    [1100, 720, 'the long unbroken error', (page: Page) => failInstall(page, LONG_PATH_ERROR)],
    [1024, 640, 'the long unbroken error', (page: Page) => failInstall(page, LONG_PATH_ERROR)],
    [1100, 720, 'the 40-file repair error', failRepair],
    [1024, 640, 'the 40-file repair error', failRepair],
  ])('at %i x %i with %s: no sideways scroll, every footer button shown, panels kept', async (w, h, what, fail) => {
    const player = await openPage(
      browser,
      origin,
      w,
      h,
      { session: { displayName: `Sir_${LONG_WORD}`, username: 'ada' } },
      (page) =>
        page.route('**/api/launcher/news*', (route) =>
          route.fulfill({
            contentType: 'application/json',
            body: JSON.stringify({
              posts: [{ id: 'n1', title: `Patch ${LONG_WORD}`, body: LONG_WORD, publishedAt: '2025-03-11T09:30:00Z' }],
            }),
          }),
        ),
    );
    const panelHeights = () =>
      player.locator('section.panel').evaluateAll((panels) => panels.map((p) => p.getBoundingClientRect().height));
    const before = await panelHeights();
    await fail(player);

    const sizes = await player.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      window: innerWidth,
      height: innerHeight,
      footer: [...document.querySelectorAll('footer button')].map((b) => b.getBoundingClientRect().toJSON()),
      wide: [...document.querySelectorAll('header, .panel, footer, .news-item h3, .error')]
        .filter((e) => e.scrollWidth > e.clientWidth + 1)
        .map((e) => e.className || e.tagName),
    }));
    expect(sizes.page, what).toBeLessThanOrEqual(sizes.window);
    expect(sizes.wide).toEqual([]);
    for (const b of sizes.footer) {
      expect(b.left).toBeGreaterThanOrEqual(0);
      expect(b.right).toBeLessThanOrEqual(sizes.window);
      expect(b.bottom).toBeLessThanOrEqual(sizes.height);
    }
    const after = await panelHeights();
    after.forEach((height, i) => expect(height).toBeGreaterThanOrEqual(before[i] / 3));
    await player.screenshot({ path: join(shots, `long-error-${w}x${h}-${what.split(' ')[1]}.png`) });
    await player.close();
  });
});

describe('forced colours and the focus', () => {
  it.each(['none', 'active'] as const)(
    'forced colours %s: the bar fills over a visible track and a focused field shows an outline',
    async (forcedColors) => {
      const page = await openPage(browser, origin, 1100, 720, { session: null });
      await page.emulateMedia({ forcedColors });
      await emit(page, { phase: 'apply', message: 'Applying files…', bytesDone: 0, bytesTotal: 0, fraction: 0.5 });
      await page.waitForFunction(() => {
        const fill = document.querySelector('.progress > div') as HTMLElement;
        return fill.style.width === '50%' && fill.getAnimations().length === 0;
      });
      const bar = await page.evaluate(() => {
        const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
        const track = style('.progress');
        const fill = style('.progress > div');
        return {
          fillImage: fill.backgroundImage,
          fillColor: fill.backgroundColor,
          trackColor: track.backgroundColor,
          trackBorder: track.borderTopStyle,
        };
      });
      // A colour that covers what is under it: at least half opaque.
      const opaque = (colour: string) => {
        const alpha = /rgba\(.*, ([\d.]+)\)$/.exec(colour);
        return colour !== 'transparent' && (!alpha || parseFloat(alpha[1]) >= 0.5);
      };
      const fillShows = bar.fillImage !== 'none' || (opaque(bar.fillColor) && bar.fillColor !== bar.trackColor);
      expect(fillShows, JSON.stringify(bar)).toBe(true);
      if (forcedColors === 'active') expect(bar.trackBorder, JSON.stringify(bar)).not.toBe('none');

      // From the keyboard, into the first field.
      await page.keyboard.press('Tab');
      for (let i = 0; i < 5 && (await page.evaluate(() => document.activeElement?.id)) !== 'username'; i++)
        await page.keyboard.press('Tab');
      const outline = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement!);
        return { id: document.activeElement!.id, style: style.outlineStyle, width: style.outlineWidth };
      });
      expect(outline.id).toBe('username');
      expect(outline.style).not.toBe('none');
      expect(parseFloat(outline.width)).toBeGreaterThanOrEqual(2);
      await page.screenshot({ path: join(shots, `forced-colors-${forcedColors}.png`) });
      await page.close();
    },
  );
});
