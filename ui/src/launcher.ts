// Records the page exchanges with the native side and the launcher API, and the
// pure helpers the page derives its display from.

/** Built-in API base, the same value as the settings default. */
export const DEFAULT_API_BASE = 'https://api.zelkor.gg';

export interface SessionInfo {
  displayName: string;
  username: string;
}

export interface PatchProgress {
  phase: string;
  message: string;
  bytesDone: number;
  bytesTotal: number;
  fraction?: number | null;
}

export interface NewsPost {
  id: string;
  title: string;
  body: string;
  publishedAt: string;
}

export interface ChannelInfo {
  version: string;
}

const PATCH_PHASES = new Set(['download', 'manifest', 'plan', 'fetch']);

/** Bar width in per cent for the last progress record. */
export function progressPercent(progress: PatchProgress | null): number {
  if (!progress) return 0;
  if (progress.bytesTotal > 0) return Math.min(100, Math.round((100 * progress.bytesDone) / progress.bytesTotal));
  return Math.round((progress.fraction || 0) * 100);
}

/** Whether Pause/Resume and Cancel are shown. */
export function patchControlsShown(busy: boolean, progress: PatchProgress | null): boolean {
  return busy && progress !== null && PATCH_PHASES.has(progress.phase);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A byte count for the status line: "512 B", "1.5 KB", "1024.0 KB". */
export function formatBytes(count: number | null | undefined): string {
  if (!count) return '0 B';
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[unit]}`;
}

export function newsUrl(apiBase: string): string {
  return `${apiBase}/api/launcher/news?limit=10`;
}

export function channelUrl(apiBase: string): string {
  return `${apiBase}/api/launcher/channels/live`;
}

export interface NewsAndChannel {
  news: NewsPost[];
  liveChannel: ChannelInfo | null;
}

function isHiddenPost(post: NewsPost): boolean {
  return post.id.startsWith('patch-notes-') || post.title.toLowerCase().includes('patch notes v0.0.1');
}

/**
 * Fetches the news list and the live channel at the same time. Rejects when
 * either cannot be had as described (no answer, no JSON, a malformed list), so
 * that the caller keeps what it showed before.
 */
export async function fetchNewsAndChannel(apiBase: string): Promise<NewsAndChannel> {
  const [newsAnswer, channel] = await Promise.all([
    fetch(newsUrl(apiBase)).then((r) => r.json() as Promise<unknown>),
    fetch(channelUrl(apiBase)).then((r) => (r.ok ? (r.json() as Promise<ChannelInfo | null>) : null)),
  ]);
  if (newsAnswer === null) throw new Error('news answer is null');
  const posts = (newsAnswer as { posts?: unknown }).posts ?? [];
  if (!Array.isArray(posts)) throw new Error('news posts is not a list');
  for (const post of posts as unknown[]) {
    const p = post as Partial<Record<keyof NewsPost, unknown>> | null;
    if (typeof p?.id !== 'string' || typeof p.title !== 'string') throw new Error('news post without id or title');
  }
  return { news: (posts as NewsPost[]).filter((p) => !isHiddenPost(p)), liveChannel: channel };
}
