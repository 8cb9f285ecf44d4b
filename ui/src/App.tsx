import { type KeyboardEvent, useEffect, useState } from 'react';

import {
  type ChannelInfo,
  DEFAULT_API_BASE,
  fetchNewsAndChannel,
  formatBytes,
  type NewsPost,
  patchControlsShown,
  type PatchProgress,
  progressPercent,
  type SessionInfo,
} from './launcher';
import { invoke, listen, type NativeEvent, openFolder } from './native';
import { ReleaseNotes } from './releaseNotes';

const CHANNEL = 'live';

const UPDATE_START: PatchProgress = {
  phase: 'start',
  message: 'Checking for updates…',
  bytesDone: 0,
  bytesTotal: 0,
  fraction: 0,
};

function failureText(failure: unknown): string {
  // A command rejects with its error text; an Error raised by the page reads "Error: <message>".
  return String(failure);
}

function reportUncaught(failure: unknown): void {
  console.error(failure);
}

function localDateTime(text: string): string {
  return new Date(text).toLocaleString();
}

function localDate(text: string): string {
  return new Date(text).toLocaleDateString();
}

interface FieldProps {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  autoComplete?: string;
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
}

function Field({ id, label, value, onChange, type = 'text', autoComplete, onKeyDown }: FieldProps) {
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        autoComplete={autoComplete}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}

function ReleaseNotesBlock() {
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

export default function App() {
  const [apiBase, setApiBase] = useState(DEFAULT_API_BASE);
  const [news, setNews] = useState<NewsPost[]>([]);
  const [liveChannel, setLiveChannel] = useState<ChannelInfo | null>(null);
  const [session, setSession] = useState<SessionInfo | null>(null);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [inviteCode, setInviteCode] = useState('');
  const [registerMode, setRegisterMode] = useState(false);
  const [installDir, setInstallDir] = useState('');
  const [busy, setBusy] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [statusText, setStatusText] = useState('Ready');
  const [lastProgress, setLastProgress] = useState<PatchProgress | null>(null);
  const [paused, setPaused] = useState(false);
  const [email, setEmail] = useState('');
  const [forgotOpen, setForgotOpen] = useState(false);

  const percent = progressPercent(lastProgress);
  const showPatchControls = patchControlsShown(busy, lastProgress);

  // Start commands: each waits for the one before; the first failure ends the sequence.
  useEffect(() => {
    void (async () => {
      try {
        setApiBase(await invoke<string>('get_api_base'));
        setInstallDir(await invoke<string>('get_install_dir'));
        setSession(await invoke<SessionInfo | null>('get_session'));
      } catch (failure) {
        console.error(failure);
      }
    })();
  }, []);

  // Progress of a running update or repair.
  useEffect(() => {
    let gone = false;
    let unlisten: (() => Promise<void>) | null = null;
    listen<PatchProgress>('patch-progress', (event: NativeEvent<PatchProgress>) => {
      const progress = event.payload;
      setLastProgress(progress);
      setStatusText(progress.message ? progress.message : progress.phase);
    }).then((remove) => {
      if (gone) remove().catch(reportUncaught);
      else unlisten = remove;
    }, reportUncaught);
    return () => {
      gone = true;
      unlisten?.().catch(reportUncaught);
    };
  }, []);

  // News and live channel, again whenever the API base changes. A failed run keeps the earlier values;
  // runs are not cancelled, so whichever finishes last wins.
  useEffect(() => {
    fetchNewsAndChannel(apiBase).then(
      (loaded) => {
        setNews(loaded.news);
        setLiveChannel(loaded.liveChannel);
      },
      () => {},
    );
  }, [apiBase]);

  async function guarded(steps: () => Promise<void>, onEnd?: () => void): Promise<void> {
    setErrorText(null);
    setBusy(true);
    try {
      await steps();
    } catch (failure) {
      setErrorText(failureText(failure));
    } finally {
      onEnd?.();
      setBusy(false);
    }
  }

  const logIn = () =>
    guarded(async () => {
      const answer = await invoke<SessionInfo>('login', { username, password });
      setSession(answer);
      setPassword('');
      setStatusText(`Logged in as ${answer?.displayName || username}`);
    });

  const createAccount = () =>
    guarded(async () => {
      const answer = await invoke<SessionInfo>('register', { username, password, displayName, inviteCode });
      setSession(answer);
      setPassword('');
      setRegisterMode(false);
      setStatusText(`Account created — welcome, ${answer?.displayName || username}`);
    });

  const toggleRegisterMode = () => {
    setRegisterMode(!registerMode);
    setForgotOpen(false);
    setErrorText(null);
  };

  const toggleForgot = () => setForgotOpen(!forgotOpen);

  const sendResetLink = () =>
    guarded(async () => {
      await invoke('forgot_password', { email });
      setStatusText('If that email exists, a reset link was sent.');
      setForgotOpen(false);
    });

  const logOut = () => {
    invoke('logout')
      .then(() => {
        setSession(null);
        setStatusText('Logged out');
      })
      .catch(reportUncaught);
  };

  const chooseFolder = () => {
    void (async () => {
      const path = await openFolder();
      if (!path) return;
      setInstallDir(path);
      await invoke('set_install_dir', { path });
    })().catch(reportUncaught);
  };

  const installOrUpdate = () =>
    guarded(
      async () => {
        setPaused(false);
        setLastProgress(UPDATE_START);
        setStatusText(await invoke<string>('update_game', { channel: CHANNEL }));
      },
      () => setPaused(false),
    );

  const repair = () =>
    guarded(async () => {
      setStatusText(await invoke<string>('repair_game', { channel: CHANNEL }));
    });

  const pauseOrResume = async () => {
    setErrorText(null);
    try {
      if (paused) {
        await invoke('resume_patch');
        setPaused(false);
      } else {
        await invoke('pause_patch');
        setPaused(true);
      }
    } catch (failure) {
      setErrorText(failureText(failure));
    }
  };

  const cancel = async () => {
    setErrorText(null);
    try {
      await invoke('cancel_patch');
      setPaused(false);
      setStatusText('Download cancelled');
    } catch (failure) {
      setErrorText(failureText(failure));
    }
  };

  const play = () =>
    guarded(async () => {
      const current = await invoke<SessionInfo | null>('get_session');
      if (current === null || current === undefined) {
        setSession(null);
        throw new Error('Session expired — please log in again');
      }
      await invoke('play_game');
      setStatusText('Game launched');
    });

  const onPasswordKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    void (registerMode ? createAccount() : logIn());
  };

  const progressBytes =
    lastProgress && lastProgress.bytesTotal > 0
      ? `${formatBytes(lastProgress.bytesDone)} / ${formatBytes(lastProgress.bytesTotal)}`
      : liveChannel?.version != null
        ? `Channel live/${liveChannel.version}`
        : '';

  return (
    <div className="app">
      <header className="topbar">
        <div className="brand">
          Zelkor <span>Launcher v{ReleaseNotes.version}</span>
        </div>
        <div className="row">
          {session ? (
            <>
              <span className="ok">{session.displayName}</span>
              <button className="ghost" disabled={busy} onClick={logOut}>
                Log out
              </button>
            </>
          ) : (
            <span className="path">Not signed in</span>
          )}
        </div>
      </header>

      <main className="main">
        <section className="panel">
          <h2>News</h2>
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

        <section className="panel">
          <h2>{session ? 'Account' : registerMode ? 'Create account' : 'Sign in'}</h2>
          {!session && (
            <>
              {registerMode && (
                <>
                  <Field
                    id="display-name"
                    label="Display name"
                    value={displayName}
                    onChange={setDisplayName}
                    autoComplete="nickname"
                  />
                  <Field id="invite-code" label="Invite code" value={inviteCode} onChange={setInviteCode} />
                </>
              )}
              <Field id="username" label="Username" value={username} onChange={setUsername} autoComplete="username" />
              <Field
                id="password"
                label="Password"
                type="password"
                value={password}
                onChange={setPassword}
                autoComplete={registerMode ? 'new-password' : 'current-password'}
                onKeyDown={onPasswordKey}
              />
              <div className="row">
                {registerMode ? (
                  <button
                    className="primary"
                    disabled={busy || !username || !password || !displayName || !inviteCode}
                    onClick={() => void createAccount()}
                  >
                    Create account
                  </button>
                ) : (
                  <button className="primary" disabled={busy || !username || !password} onClick={() => void logIn()}>
                    Log in
                  </button>
                )}
                <button className="ghost" disabled={busy} onClick={toggleRegisterMode}>
                  {registerMode ? 'Have an account? Sign in' : 'Create account'}
                </button>
                {!registerMode && (
                  <button className="ghost" disabled={busy} onClick={toggleForgot}>
                    Forgot password
                  </button>
                )}
              </div>
              {forgotOpen && !registerMode && (
                <div style={{ marginTop: 14 }}>
                  <Field id="email" label="Email" type="email" value={email} onChange={setEmail} />
                  <button disabled={busy || !email} onClick={() => void sendResetLink()}>
                    Send reset link
                  </button>
                </div>
              )}
            </>
          )}

          <h2 style={{ marginTop: 22 }}>Install</h2>
          <p className="path">{installDir || 'No install folder selected'}</p>
          <div className="row" style={{ marginTop: 10 }}>
            <button className="ghost" disabled={busy} onClick={chooseFolder}>
              Choose folder
            </button>
          </div>

          <h2 style={{ marginTop: 22 }}>Version</h2>
          <p className="path">{liveChannel ? `live → ${liveChannel.version}` : 'No live channel published yet'}</p>
          <p className="path" style={{ marginTop: 6 }}>
            API: {apiBase}
          </p>
        </section>
      </main>

      <footer className="bottom">
        <div className="progress">
          <div style={{ width: `${percent}%` }} />
        </div>
        <div className="statusline">
          <span>{statusText}</span>
          <span>{progressBytes}</span>
        </div>
        <div className="row">
          <button className="primary" disabled={busy || !session} onClick={() => void play()}>
            Play
          </button>
          <button disabled={busy} onClick={() => void installOrUpdate()}>
            Install / Update
          </button>
          {showPatchControls && (
            <>
              <button className="ghost" disabled={!busy} onClick={() => void pauseOrResume()}>
                {paused ? 'Resume' : 'Pause'}
              </button>
              <button className="ghost" disabled={!busy} onClick={() => void cancel()}>
                Cancel
              </button>
            </>
          )}
          <button className="ghost" disabled={busy} onClick={() => void repair()}>
            Repair
          </button>
        </div>
        {errorText ? <div className="error">{errorText}</div> : null}
      </footer>
    </div>
  );
}
