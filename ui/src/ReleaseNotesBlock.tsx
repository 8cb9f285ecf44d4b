import { ReleaseNotes } from './releaseNotes';

function localDate(text: string): string {
  return new Date(text).toLocaleDateString();
}

/** The built-in notes of this release, under the news. */
export function ReleaseNotesBlock() {
  return (
    <div className="patch-notes-block">
      <h2 className="subsection">Patch Notes</h2>
      <article className="patch-notes-release">
        <div className="meta">
          v{ReleaseNotes.version} · {localDate(ReleaseNotes.publishedAt)}
        </div>
        <h3>{ReleaseNotes.title}</h3>
        <p className="patch-summary">{ReleaseNotes.summary}</p>
        {ReleaseNotes.sections.map((section) => (
          <div className="patch-section" key={section.title}>
            <h4>{section.title}</h4>
            <ul>
              {section.items.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
          </div>
        ))}
      </article>
    </div>
  );
}
