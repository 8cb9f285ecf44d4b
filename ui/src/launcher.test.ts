import { afterEach, describe, expect, it, vi } from 'vitest';

import { fetchNewsAndChannel, formatBytes, patchControlsShown, type PatchProgress, progressPercent } from './launcher';

const progress = (over: Partial<PatchProgress>): PatchProgress => ({
  phase: 'download',
  message: '',
  bytesDone: 0,
  bytesTotal: 0,
  fraction: 0,
  ...over,
});

describe('formatBytes', () => {
  it.each([
    [undefined, '0 B'],
    [0, '0 B'],
    [1, '1 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1280, '1.3 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2 * 1024 ** 4, '2.0 TB'],
    [3 * 1024 ** 5, '3072.0 TB'],
  ])('%s gives %s', (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe('progressPercent', () => {
  it.each([
    ['no record', null, 0],
    ['fraction of a record without total', progress({ fraction: 0.5 }), 50],
    ['fraction rounds halves up', progress({ fraction: 0.125 }), 13],
    ['missing fraction', progress({ fraction: undefined }), 0],
    ['fraction above one is not capped', progress({ fraction: 1.5 }), 150],
    ['bytes over total', progress({ bytesDone: 2, bytesTotal: 3, fraction: 0.9 }), 67],
    ['bytes above total are capped', progress({ bytesDone: 500, bytesTotal: 100 }), 100],
    ['bytes win over fraction', progress({ bytesDone: 0, bytesTotal: 10, fraction: 0.8 }), 0],
    ['bytes round halves up', progress({ bytesDone: 1, bytesTotal: 8 }), 13],
  ])('%s', (_name, record, expected) => {
    expect(progressPercent(record)).toBe(expected);
  });
});

describe('patchControlsShown', () => {
  it.each([
    [true, 'download', true],
    [true, 'manifest', true],
    [true, 'plan', true],
    [true, 'fetch', true],
    [true, 'start', false],
    [true, 'apply', false],
    [true, 'repair', false],
    [true, 'done', false],
    [false, 'download', false],
  ])('busy %s, phase %s: %s', (busy, phase, shown) => {
    expect(patchControlsShown(busy, progress({ phase }))).toBe(shown);
  });

  it('is hidden without a record', () => {
    expect(patchControlsShown(true, null)).toBe(false);
  });
});

type Answer = { status?: number; body: string } | 'unreachable';

function stubApi(news: Answer, channel: Answer) {
  const fetchMock = vi.fn(async (url: string) => {
    const answer = url.includes('/news') ? news : channel;
    if (answer === 'unreachable') throw new TypeError('Failed to fetch');
    return new Response(answer.body, { status: answer.status ?? 200 });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

const post = (id: string, title: string) => ({ id, title, body: 'text', publishedAt: '2025-01-01T00:00:00Z' });
const CHANNEL = { body: '{"version":"1.2.3"}' };

describe('fetchNewsAndChannel', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('asks both addresses under the base and drops the release-note posts', async () => {
    const posts = [
      post('a', 'Server maintenance'),
      post('patch-notes-001', 'Anything'),
      post('b', 'The PATCH NOTES v0.0.1 are out'),
      post('patch-notes', 'Kept: no dash after the prefix'),
      post('c', 'Patch notes v0.0.2'),
    ];
    const fetchMock = stubApi({ body: JSON.stringify({ posts }) }, CHANNEL);
    const loaded = await fetchNewsAndChannel('http://127.0.0.1:9');
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual([
      'http://127.0.0.1:9/api/launcher/news?limit=10',
      'http://127.0.0.1:9/api/launcher/channels/live',
    ]);
    expect(loaded.news.map((p) => p.id)).toEqual(['a', 'patch-notes', 'c']);
    expect(loaded.liveChannel).toEqual({ version: '1.2.3' });
  });

  it.each([
    ['an object without posts', { body: '{"items":[]}' }],
    ['posts null', { body: '{"posts":null}' }],
    ['a number', { body: '7' }],
    ['an error status with a JSON body', { status: 500, body: '{"error":"down"}' }],
  ])('news answer that is %s gives an empty list', async (_name, news) => {
    stubApi(news, CHANNEL);
    expect((await fetchNewsAndChannel('http://x')).news).toEqual([]);
  });

  it.each([
    [404, '{"error":"not found"}'],
    [500, 'not json'],
  ])('channel status %s gives no channel', async (status, body) => {
    stubApi({ body: '{"posts":[]}' }, { status, body });
    expect((await fetchNewsAndChannel('http://x')).liveChannel).toBeNull();
  });

  it.each<[string, Answer, Answer]>([
    ['news unreachable', 'unreachable', CHANNEL],
    ['channel unreachable', { body: '{"posts":[]}' }, 'unreachable'],
    ['news not JSON', { body: '<html>' }, CHANNEL],
    ['news JSON null', { body: 'null' }, CHANNEL],
    ['posts not a list', { body: '{"posts":{"a":1}}' }, CHANNEL],
    ['a post id that is not text', { body: '{"posts":[{"id":1,"title":"t"}]}' }, CHANNEL],
    ['a post title that is not text', { body: '{"posts":[{"id":"patch-notes-1","title":null}]}' }, CHANNEL],
    ['a post that is null', { body: '{"posts":[null]}' }, CHANNEL],
    ['channel 200 but not JSON', { body: '{"posts":[]}' }, { body: 'oops' }],
  ])('fails on %s', async (_name, news, channel) => {
    stubApi(news, channel);
    await expect(fetchNewsAndChannel('http://x')).rejects.toBeDefined();
  });
});

describe('ReleaseNotes', () => {
  it('has the shape the page renders', async () => {
    const { ReleaseNotes } = await import('./releaseNotes');
    expect(ReleaseNotes.version).toBe('0.0.1');
    expect(ReleaseNotes.publishedAt).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(new Date(ReleaseNotes.publishedAt).toISOString()).toBe(ReleaseNotes.publishedAt);
    expect(ReleaseNotes.sections.map((s) => s.items.length)).toEqual([8, 6, 6, 7, 7, 5, 5, 7]);
    const lines = [ReleaseNotes.title, ...ReleaseNotes.sections.flatMap((s) => [s.title, ...s.items])];
    expect(lines.filter((l) => l.includes('\n') || l.trim() === '')).toEqual([]);
    // Items are list keys: they must be unique within their section.
    for (const s of ReleaseNotes.sections) expect(new Set(s.items).size).toBe(s.items.length);
  });
});
