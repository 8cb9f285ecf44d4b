// The page's state and what its controls do. App calls this once and hands each
// region the parts it draws; nothing here is kept between runs.

import { useEffect, useState } from 'react';

import {
  type ChannelInfo,
  DEFAULT_API_BASE,
  fetchNewsAndChannel,
  type NewsPost,
  patchControlsShown,
  type PatchProgress,
  progressPercent,
  type SessionInfo,
} from './launcher';
import { invoke, listen, type NativeEvent, openFolder } from './native';

const CHANNEL = 'live';

/** The page's actions that can fail visibly. */
export type Action =
  'logIn' | 'createAccount' | 'sendResetLink' | 'installOrUpdate' | 'repair' | 'pauseOrResume' | 'cancel' | 'play';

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

export function useLauncher() {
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
  // The action whose failure the error line shows, so that the fields it is about can point to it.
  const [errorFrom, setErrorFrom] = useState<Action | null>(null);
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

  const showError = (action: Action, failure: unknown) => {
    setErrorText(failureText(failure));
    setErrorFrom(action);
  };

  async function guarded(action: Action, steps: () => Promise<void>, onEnd?: () => void): Promise<void> {
    setErrorText(null);
    setBusy(true);
    try {
      await steps();
    } catch (failure) {
      showError(action, failure);
    } finally {
      onEnd?.();
      setBusy(false);
    }
  }

  const logIn = () =>
    guarded('logIn', async () => {
      const answer = await invoke<SessionInfo>('login', { username, password });
      setSession(answer);
      setPassword('');
      setStatusText(`Logged in as ${answer?.displayName || username}`);
    });

  const createAccount = () =>
    guarded('createAccount', async () => {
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
    guarded('sendResetLink', async () => {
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
      'installOrUpdate',
      async () => {
        setPaused(false);
        setLastProgress(UPDATE_START);
        setStatusText(await invoke<string>('update_game', { channel: CHANNEL }));
      },
      () => setPaused(false),
    );

  const repair = () =>
    guarded('repair', async () => {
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
      showError('pauseOrResume', failure);
    }
  };

  const cancel = async () => {
    setErrorText(null);
    try {
      await invoke('cancel_patch');
      setPaused(false);
      setStatusText('Download cancelled');
    } catch (failure) {
      showError('cancel', failure);
    }
  };

  const play = () =>
    guarded('play', async () => {
      const current = await invoke<SessionInfo | null>('get_session');
      if (current === null || current === undefined) {
        setSession(null);
        throw new Error('Session expired — please log in again');
      }
      await invoke('play_game');
      setStatusText('Game launched');
    });

  return {
    apiBase,
    news,
    liveChannel,
    session,
    username,
    setUsername,
    password,
    setPassword,
    displayName,
    setDisplayName,
    inviteCode,
    setInviteCode,
    registerMode,
    installDir,
    busy,
    errorText,
    errorFrom,
    statusText,
    lastProgress,
    paused,
    email,
    setEmail,
    forgotOpen,
    percent,
    showPatchControls,
    logIn,
    createAccount,
    toggleRegisterMode,
    toggleForgot,
    sendResetLink,
    logOut,
    chooseFolder,
    installOrUpdate,
    repair,
    pauseOrResume,
    cancel,
    play,
  };
}
