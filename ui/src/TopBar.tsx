import type { SessionInfo } from './launcher';
import { ReleaseNotes } from './releaseNotes';

interface TopBarProps {
  session: SessionInfo | null;
  busy: boolean;
  onLogOut: () => void;
}

/** The header: the brand, and who is signed in. */
export function TopBar({ session, busy, onLogOut }: TopBarProps) {
  return (
    <header className="topbar">
      <div className="brand">
        Zelkor <span>Launcher v{ReleaseNotes.version}</span>
      </div>
      <div className="row">
        {session ? (
          <>
            <span className="ok">{session.displayName}</span>
            <button className="ghost" disabled={busy} onClick={onLogOut}>
              Log out
            </button>
          </>
        ) : (
          <span className="path">Not signed in</span>
        )}
      </div>
    </header>
  );
}
