import { useScrolls } from './focus';
import type { NewsPost } from './launcher';
import { ReleaseNotesBlock } from './ReleaseNotesBlock';

function localDateTime(text: string): string {
  return new Date(text).toLocaleString();
}

interface NewsPanelProps {
  news: NewsPost[];
}

/** The left panel: the news posts in the order received, then the release notes. */
export function NewsPanel({ news }: NewsPanelProps) {
  const [ref, scrolls] = useScrolls<HTMLElement>();
  return (
    <section className="panel" ref={ref} aria-labelledby="news-heading" tabIndex={scrolls ? 0 : undefined}>
      <h2 id="news-heading">News</h2>
      {news.length === 0 && (
        <p className="path">No live news posts yet — backend announcements appear here when published.</p>
      )}
      {news.map((post, index) => (
        <article className="news-item" key={index}>
          <div className="meta">{localDateTime(post.publishedAt)}</div>
          <h3>{post.title}</h3>
          <p>{typeof post.body === 'string' ? post.body : ''}</p>
        </article>
      ))}
      <ReleaseNotesBlock />
    </section>
  );
}
