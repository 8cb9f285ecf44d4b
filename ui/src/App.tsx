import { useRef } from 'react';

import { AccountBlock } from './AccountBlock';
import { BottomBar, ERROR_LINE_ID, STATUS_LINE_ID } from './BottomBar';
import { type FocusedBefore, useFocusRescue, useScrolls } from './focus';
import { InstallBlock } from './InstallBlock';
import { NewsPanel } from './NewsPanel';
import { TopBar } from './TopBar';
import { useLauncher } from './useLauncher';
import { VersionBlock } from './VersionBlock';

// Where the focus goes when the control that had it goes away: after signing in to the account, after
// logging out to the user name, after the reset link went to its toggle, and in the footer (a job's
// controls ending with the job) to the job's result.
function focusAfter(lost: FocusedBefore): string[] {
  switch (lost.area) {
    case 'sign-in':
      return ['account-name', 'username', STATUS_LINE_ID];
    case 'reset':
      return ['forgot-toggle', 'username', STATUS_LINE_ID];
    case 'header':
      return ['username', STATUS_LINE_ID];
    default:
      return [ERROR_LINE_ID, STATUS_LINE_ID];
  }
}

const SIGN_IN_ACTIONS = new Set(['logIn', 'createAccount']);
const RESET_ACTIONS = new Set(['sendResetLink']);

/** The launcher's one screen: header, news and account panels, footer. */
export default function App() {
  const page = useLauncher();
  const signedIn = Boolean(page.session);
  const root = useRef<HTMLDivElement>(null);
  const [accountPanel, accountScrolls] = useScrolls<HTMLElement>();
  useFocusRescue(root, focusAfter);

  const errorShown = Boolean(page.errorText);
  const errorAbout = (actions: Set<string>) =>
    errorShown && page.errorFrom && actions.has(page.errorFrom) ? ERROR_LINE_ID : undefined;

  return (
    <div className="app" ref={root}>
      <TopBar session={page.session} busy={page.busy} onLogOut={page.logOut} />

      <main className="main">
        <NewsPanel news={page.news} />

        <section
          className="panel"
          ref={accountPanel}
          aria-labelledby="account-heading"
          tabIndex={accountScrolls ? 0 : undefined}
        >
          <AccountBlock
            signedIn={signedIn}
            busy={page.busy}
            registerMode={page.registerMode}
            forgotOpen={page.forgotOpen}
            username={page.username}
            onUsername={page.setUsername}
            password={page.password}
            onPassword={page.setPassword}
            displayName={page.displayName}
            onDisplayName={page.setDisplayName}
            inviteCode={page.inviteCode}
            onInviteCode={page.setInviteCode}
            email={page.email}
            onEmail={page.setEmail}
            signInError={errorAbout(SIGN_IN_ACTIONS)}
            resetError={errorAbout(RESET_ACTIONS)}
            onLogIn={page.logIn}
            onCreateAccount={page.createAccount}
            onToggleRegisterMode={page.toggleRegisterMode}
            onToggleForgot={page.toggleForgot}
            onSendResetLink={page.sendResetLink}
          />
          <InstallBlock installDir={page.installDir} busy={page.busy} onChooseFolder={page.chooseFolder} />
          <VersionBlock liveChannel={page.liveChannel} apiBase={page.apiBase} />
        </section>
      </main>

      <BottomBar
        percent={page.percent}
        statusText={page.statusText}
        lastProgress={page.lastProgress}
        liveChannel={page.liveChannel}
        busy={page.busy}
        signedIn={signedIn}
        showPatchControls={page.showPatchControls}
        paused={page.paused}
        errorText={page.errorText}
        onPlay={page.play}
        onInstallOrUpdate={page.installOrUpdate}
        onPauseOrResume={page.pauseOrResume}
        onCancel={page.cancel}
        onRepair={page.repair}
      />
    </div>
  );
}
