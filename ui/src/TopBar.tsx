import { ActionButton } from './ActionButton';
import type { SessionInfo } from './launcher';
import { ReleaseNotes } from './releaseNotes';

interface TopBarProps {
  session: SessionInfo | null;
  busy: boolean;
  onLogOut: () => void;
}

/** The header: the brand (the page's one level-one heading), and who is signed in. */
export function TopBar({ session, busy, onLogOut }: TopBarProps) {
  return (
    <header className="topbar" data-focus-area="header">
      <h1 className="brand">
        Zelkor <span>Launcher v{ReleaseNotes.version}</span>
      </h1>
      <div className="row">
        {session ? (
          <>
            <span className="ok" id="account-name" tabIndex={-1}>
              {session.displayName}
            </span>
            <ActionButton className="ghost" busy={busy} onPress={onLogOut}>
              Log out
            </ActionButton>
          </>
        ) : (
          <span className="path">Not signed in</span>
        )}
      </div>
    </header>
  );
}
