import { AccountBlock } from './AccountBlock';
import { BottomBar } from './BottomBar';
import { InstallBlock } from './InstallBlock';
import { NewsPanel } from './NewsPanel';
import { TopBar } from './TopBar';
import { useLauncher } from './useLauncher';
import { VersionBlock } from './VersionBlock';

/** The launcher's one screen: header, news and account panels, footer. */
export default function App() {
  const page = useLauncher();
  const signedIn = Boolean(page.session);

  return (
    <div className="app">
      <TopBar session={page.session} busy={page.busy} onLogOut={page.logOut} />

      <main className="main">
        <NewsPanel news={page.news} />

        <section className="panel">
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
