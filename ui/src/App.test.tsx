import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import App from './App';
import { DEFAULT_API_BASE, type PatchProgress } from './launcher';
import type { NativeEvent } from './native';

const native = vi.hoisted(() => ({ invoke: vi.fn(), listen: vi.fn(), openFolder: vi.fn() }));
vi.mock('./native', () => native);

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

// The fake native side: one handler per command; a handler that throws or rejects fails the command.
let handlers: Record<string, Handler>;
let progressListener: ((event: NativeEvent<PatchProgress>) => void) | null;
let unlisten: ReturnType<typeof vi.fn>;

// The fake launcher API: one answer per address.
type ApiAnswer = { status?: number; body: unknown } | 'unreachable';
let api: Record<string, ApiAnswer>;

const ADA = { displayName: 'Ada', username: 'ada' };

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function newsAt(base: string) {
  return `${base}/api/launcher/news?limit=10`;
}
function channelAt(base: string) {
  return `${base}/api/launcher/channels/live`;
}

beforeEach(() => {
  vi.clearAllMocks();
  handlers = {
    get_api_base: () => DEFAULT_API_BASE,
    get_install_dir: () => '/games/zelkor',
    get_session: () => null,
  };
  native.invoke.mockImplementation(async (cmd: string, args: Args = {}) => {
    const handler = handlers[cmd];
    if (!handler) throw `no fake for ${cmd}`;
    return handler(args);
  });
  progressListener = null;
  unlisten = vi.fn(async () => {});
  native.listen.mockImplementation(async (_event: string, fn: (event: NativeEvent<PatchProgress>) => void) => {
    progressListener = fn;
    return unlisten;
  });
  native.openFolder.mockResolvedValue(null);

  api = {};
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      const isNews = url.includes('/news');
      const answer = api[url] ?? (isNews ? { body: { posts: [] } } : { status: 404, body: { error: 'not found' } });
      if (answer === 'unreachable') throw new TypeError('Failed to fetch');
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      return new Response(text, { status: answer.status ?? 200 });
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
});

function commandsSent(): string[] {
  return native.invoke.mock.calls.map((call) => call[0] as string);
}

function lastCall(cmd: string): Args | undefined {
  const calls = native.invoke.mock.calls.filter((call) => call[0] === cmd);
  return calls.length ? ((calls[calls.length - 1][1] as Args | undefined) ?? {}) : undefined;
}

/** Lets every pending promise and timer-free task run. */
async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

async function startPage() {
  const user = userEvent.setup();
  const view = render(<App />);
  await settle();
  return { user, ...view };
}

function emit(payload: Partial<PatchProgress>) {
  const record: PatchProgress = {
    phase: 'download',
    message: '',
    bytesDone: 0,
    bytesTotal: 0,
    fraction: 0,
    ...payload,
  };
  act(() => progressListener!({ event: 'patch-progress', id: 1, payload: record }));
}

const button = (name: string) => screen.getByRole('button', { name });
const queryButton = (name: string) => screen.queryByRole('button', { name });
const footerButtons = () =>
  within(document.querySelector('footer')!)
    .getAllByRole('button')
    .map((b) => b.textContent);
const barWidth = () => (document.querySelector('.progress > div') as HTMLElement).style.width;
const statusLine = () => Array.from(document.querySelectorAll('.statusline span')).map((s) => s.textContent);
const errorLine = () => document.querySelector('.error')?.textContent ?? null;

async function signIn(user: ReturnType<typeof userEvent.setup>) {
  handlers.login = () => ADA;
  await user.type(screen.getByLabelText('Username'), 'ada');
  await user.type(screen.getByLabelText('Password'), 'secret');
  await user.click(button('Log in'));
}

describe('start', () => {
  it('shows the signed-out page before and after the start answers', async () => {
    handlers.get_install_dir = () => '';
    await startPage();
    expect(screen.getByText('Not signed in')).toHaveClass('path');
    expect(screen.getByRole('heading', { level: 2, name: 'Sign in' })).toBeInTheDocument();
    expect(screen.getByText('No install folder selected')).toBeInTheDocument();
    expect(screen.getByText('No live channel published yet')).toBeInTheDocument();
    expect(screen.getByText(`API: ${DEFAULT_API_BASE}`)).toBeInTheDocument();
    expect(
      screen.getByText('No live news posts yet — backend announcements appear here when published.'),
    ).toBeInTheDocument();
    expect(statusLine()).toEqual(['Ready', '']);
    expect(barWidth()).toBe('0%');
    expect(button('Play')).toBeDisabled();
    expect(footerButtons()).toEqual(['Play', 'Install / Update', 'Repair']);
    expect(errorLine()).toBeNull();
    expect(document.querySelector('.brand')!.textContent).toBe('Zelkor Launcher v0.0.1');
  });

  it('sends the start commands one after another and shows their answers', async () => {
    const base = deferred<string>();
    handlers.get_api_base = () => base.promise;
    handlers.get_session = () => ADA;
    await startPage();
    expect(commandsSent()).toEqual(['get_api_base']);
    expect(fetch).toHaveBeenCalledWith(newsAt(DEFAULT_API_BASE));
    expect(fetch).toHaveBeenCalledWith(channelAt(DEFAULT_API_BASE));

    await act(async () => base.resolve('http://127.0.0.1:8787'));
    await settle();
    expect(commandsSent()).toEqual(['get_api_base', 'get_install_dir', 'get_session']);
    expect(screen.getByText('API: http://127.0.0.1:8787')).toBeInTheDocument();
    expect(screen.getByText('/games/zelkor')).toBeInTheDocument();
    expect(screen.getByText('Ada')).toHaveClass('ok');
    expect(screen.getByRole('heading', { level: 2, name: 'Account' })).toBeInTheDocument();
    expect(screen.queryByLabelText('Username')).toBeNull();
    expect(button('Play')).toBeEnabled();
    // A changed base asks news and channel again, at the new address.
    expect(vi.mocked(fetch).mock.calls.map((c) => c[0])).toEqual([
      newsAt(DEFAULT_API_BASE),
      channelAt(DEFAULT_API_BASE),
      newsAt('http://127.0.0.1:8787'),
      channelAt('http://127.0.0.1:8787'),
    ]);
  });

  it.each([
    ['get_api_base', ['get_api_base']],
    ['get_install_dir', ['get_api_base', 'get_install_dir']],
    ['get_session', ['get_api_base', 'get_install_dir', 'get_session']],
  ])('stops at the first failure (%s) and only logs it', async (failing, sent) => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    handlers.get_api_base = () => 'http://127.0.0.1:1';
    handlers.get_session = () => ADA;
    handlers[failing] = () => {
      throw 'unknown path';
    };
    await startPage();
    expect(commandsSent()).toEqual(sent);
    expect(consoleError).toHaveBeenCalledWith('unknown path');
    expect(errorLine()).toBeNull();
    expect(statusLine()[0]).toBe('Ready');
    expect(screen.getByText('Not signed in')).toBeInTheDocument();
  });
});

describe('progress subscription', () => {
  it('follows patch-progress events and unsubscribes when the page goes away', async () => {
    const { unmount } = await startPage();
    expect(native.listen).toHaveBeenCalledWith('patch-progress', expect.any(Function));

    emit({ phase: 'download', message: 'Downloading 3 of 9 chunks', bytesDone: 1536, bytesTotal: 3072 });
    expect(statusLine()).toEqual(['Downloading 3 of 9 chunks', '1.5 KB / 3.0 KB']);
    expect(barWidth()).toBe('50%');

    emit({ phase: 'apply', message: '', fraction: 0.25 });
    expect(statusLine()).toEqual(['apply', '']);
    expect(barWidth()).toBe('25%');

    unmount();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('removes a subscription that is confirmed only after the page went away', async () => {
    const confirmed = deferred<typeof unlisten>();
    native.listen.mockImplementation(() => confirmed.promise);
    const { unmount } = render(<App />);
    unmount();
    await act(async () => confirmed.resolve(unlisten));
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe('news and channel', () => {
  it('shows the posts in order with their line breaks, and the live version', async () => {
    api[newsAt(DEFAULT_API_BASE)] = {
      body: {
        posts: [
          {
            id: 'n1',
            title: 'Server maintenance',
            body: 'Tuesday 10:00\nabout an hour',
            publishedAt: '2025-03-01T10:00:00Z',
          },
          { id: 'patch-notes-0.0.1', title: 'Release', body: '', publishedAt: '2025-03-01T10:00:00Z' },
          { id: 'n2', title: 'Season one', body: 'Soon.', publishedAt: '2025-03-02T10:00:00Z' },
        ],
      },
    };
    api[channelAt(DEFAULT_API_BASE)] = { body: { version: '1.4.0' } };
    await startPage();
    await screen.findByText('Server maintenance');

    const items = document.querySelectorAll('article.news-item');
    expect(Array.from(items).map((a) => a.querySelector('h3')!.textContent)).toEqual([
      'Server maintenance',
      'Season one',
    ]);
    expect(items[0].querySelector('p')!.textContent).toBe('Tuesday 10:00\nabout an hour');
    expect(items[0].querySelector('.meta')!.textContent).toBe(new Date('2025-03-01T10:00:00Z').toLocaleString());
    expect(screen.queryByText(/No live news posts yet/)).toBeNull();
    expect(screen.getByText('live → 1.4.0')).toBeInTheDocument();
    expect(statusLine()[1]).toBe('Channel live/1.4.0');

    // A byte total takes the right of the status line over from the channel.
    emit({ bytesDone: 512, bytesTotal: 1024 });
    expect(statusLine()[1]).toBe('512 B / 1.0 KB');
  });

  it.each<[string, ApiAnswer]>([
    ['cannot be sent', 'unreachable'],
    ['is not JSON', { body: '<html>busy</html>' }],
    ['is JSON null', { body: 'null' }],
  ])('keeps the earlier posts and channel when a later news answer %s', async (_name, failing) => {
    const second = 'http://127.0.0.1:8787';
    const base = deferred<string>();
    handlers.get_api_base = () => base.promise;
    api[newsAt(DEFAULT_API_BASE)] = {
      body: { posts: [{ id: 'n1', title: 'Kept post', body: 'b', publishedAt: '2025-03-01T10:00:00Z' }] },
    };
    api[channelAt(DEFAULT_API_BASE)] = { body: { version: '1.4.0' } };
    api[newsAt(second)] = failing;
    api[channelAt(second)] = { body: { version: '9.9.9' } };
    await startPage();
    await screen.findByText('Kept post');

    await act(async () => base.resolve(second));
    await settle();
    expect(fetch).toHaveBeenCalledWith(newsAt(second));
    expect(screen.getByText('Kept post')).toBeInTheDocument();
    expect(screen.getByText('live → 1.4.0')).toBeInTheDocument();
  });
});

describe('account actions', () => {
  it.each([
    ['the display name', ADA, 'Logged in as Ada'],
    ['the typed user name when the answer has no display name', { username: 'ada' }, 'Logged in as ada'],
  ])('logs in and greets with %s', async (_name, answer, status) => {
    const { user } = await startPage();
    expect(button('Log in')).toBeDisabled();
    handlers.login = () => answer;
    await user.type(screen.getByLabelText('Username'), 'ada');
    expect(button('Log in')).toBeDisabled();
    await user.type(screen.getByLabelText('Password'), 'secret');
    await user.click(button('Log in'));
    expect(lastCall('login')).toEqual({ username: 'ada', password: 'secret' });
    expect(statusLine()[0]).toBe(status);
    expect(screen.queryByText('Not signed in')).toBeNull();
    expect(button('Play')).toBeEnabled();

    // The password was cleared, the user name kept.
    handlers.logout = () => null;
    await user.click(button('Log out'));
    expect(screen.getByLabelText('Username')).toHaveValue('ada');
    expect(screen.getByLabelText('Password')).toHaveValue('');
  });

  it('runs a guarded action: clears the old error, disables controls while busy, shows the failure text', async () => {
    const { user } = await startPage();
    handlers.login = () => {
      throw 'invalid username or password';
    };
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.type(screen.getByLabelText('Password'), 'wrong');
    await user.click(button('Log in'));
    expect(errorLine()).toBe('invalid username or password');
    expect(screen.getByLabelText('Password')).toHaveValue('wrong');
    expect(screen.getByText('Not signed in')).toBeInTheDocument();

    const pending = deferred();
    handlers.login = () => pending.promise;
    await user.click(button('Log in'));
    expect(errorLine()).toBeNull();
    // Busy buttons stay in the focus order, marked disabled for assistive technology, and do nothing;
    // Play is disabled outright since no one is signed in.
    expect(button('Log in')).toHaveFocus();
    for (const name of ['Log in', 'Create account', 'Forgot password', 'Choose folder', 'Install / Update', 'Repair']) {
      expect(button(name)).toHaveAttribute('aria-disabled', 'true');
      expect(button(name)).toBeEnabled();
    }
    expect(button('Play')).toBeDisabled();
    const sent = native.invoke.mock.calls.length;
    for (const name of ['Log in', 'Install / Update', 'Repair', 'Forgot password']) await user.click(button(name));
    expect(native.invoke.mock.calls.length).toBe(sent);
    expect(screen.queryByLabelText('Email')).toBeNull();
    expect(screen.getByLabelText('Username')).toBeEnabled();
    await user.type(screen.getByLabelText('Username'), 'x');
    expect(screen.getByLabelText('Username')).toHaveValue('adax');

    await act(async () => pending.resolve(ADA));
    expect(button('Install / Update')).not.toHaveAttribute('aria-disabled');
    expect(button('Log out')).not.toHaveAttribute('aria-disabled');
  });

  it('creates an account in register mode and returns to sign-in mode', async () => {
    const { user } = await startPage();
    await user.click(button('Create account'));
    expect(screen.getByRole('heading', { level: 2, name: 'Create account' })).toBeInTheDocument();
    expect(screen.getByLabelText('Password')).toHaveAttribute('autocomplete', 'new-password');
    expect(screen.getByLabelText('Display name')).toHaveAttribute('autocomplete', 'nickname');
    expect(queryButton('Forgot password')).toBeNull();

    const create = () =>
      screen.getAllByRole('button', { name: 'Create account' }).find((b) => b.className === 'primary')!;
    await user.type(screen.getByLabelText('Display name'), 'Ada');
    await user.type(screen.getByLabelText('Invite code'), 'ZK-1');
    await user.type(screen.getByLabelText('Username'), 'ada');
    expect(create()).toBeDisabled();
    await user.type(screen.getByLabelText('Password'), 'secret');
    expect(create()).toBeEnabled();

    handlers.register = () => ({ username: 'ada' });
    await user.click(create());
    expect(lastCall('register')).toEqual({
      username: 'ada',
      password: 'secret',
      displayName: 'Ada',
      inviteCode: 'ZK-1',
    });
    expect(statusLine()[0]).toBe('Account created — welcome, ada');

    handlers.logout = () => null;
    await user.click(button('Log out'));
    expect(screen.getByRole('heading', { level: 2, name: 'Sign in' })).toBeInTheDocument();
    expect(screen.getByLabelText('Username')).toHaveValue('ada');
    expect(screen.getByLabelText('Password')).toHaveValue('');
    await user.click(button('Create account'));
    expect(screen.getByLabelText('Display name')).toHaveValue('Ada');
    expect(screen.getByLabelText('Invite code')).toHaveValue('ZK-1');
  });

  it('toggles register mode, closing the reset form and clearing the error', async () => {
    const { user } = await startPage();
    handlers.login = () => {
      throw 'boom';
    };
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.type(screen.getByLabelText('Password'), 'pw');
    await user.click(button('Log in'));
    await user.click(button('Forgot password'));
    expect(screen.getByLabelText('Email')).toBeInTheDocument();
    expect(errorLine()).toBe('boom');

    await user.click(button('Create account'));
    expect(errorLine()).toBeNull();
    expect(screen.queryByLabelText('Email')).toBeNull();
    await user.click(button('Have an account? Sign in'));
    expect(screen.queryByLabelText('Email')).toBeNull();
    expect(screen.getByLabelText('Password')).toHaveAttribute('autocomplete', 'current-password');
  });

  it('sends a reset link from the forgot-password form', async () => {
    const { user } = await startPage();
    await user.click(button('Forgot password'));
    expect(button('Send reset link')).toBeDisabled();
    expect((screen.getByLabelText('Email').parentElement!.parentElement as HTMLElement).style.marginTop).toBe('14px');
    await user.type(screen.getByLabelText('Email'), 'ada@example.com');
    handlers.forgot_password = () => null;
    await user.click(button('Send reset link'));
    expect(lastCall('forgot_password')).toEqual({ email: 'ada@example.com' });
    expect(statusLine()[0]).toBe('If that email exists, a reset link was sent.');
    expect(screen.queryByLabelText('Email')).toBeNull();

    await user.click(button('Forgot password'));
    handlers.forgot_password = () => {
      throw 'error sending request for url (https://api.zelkor.gg/api/auth/forgot-password)';
    };
    await user.click(button('Send reset link'));
    expect(errorLine()).toBe('error sending request for url (https://api.zelkor.gg/api/auth/forgot-password)');
    expect(screen.getByLabelText('Email')).toHaveValue('ada@example.com');
  });

  it('logs out', async () => {
    handlers.get_session = () => ADA;
    const { user } = await startPage();
    handlers.logout = () => null;
    await user.click(button('Log out'));
    expect(native.invoke).toHaveBeenLastCalledWith('logout');
    expect(screen.getByText('Not signed in')).toBeInTheDocument();
    expect(statusLine()[0]).toBe('Logged out');
    expect(button('Play')).toBeDisabled();
  });

  it.each([
    ['while signed out, with empty fields', false, 'login', {}],
    ['in register mode', true, 'register', { displayName: '', inviteCode: '' }],
  ])('Enter in the password field submits %s', async (_name, register, cmd, extra) => {
    const { user } = await startPage();
    if (register) await user.click(button('Create account'));
    handlers[cmd] = () => ADA;
    await user.type(screen.getByLabelText('Password'), '{Enter}');
    expect(lastCall(cmd)).toEqual({ username: '', password: '', ...extra });
    expect(screen.getByText('Ada')).toBeInTheDocument();
  });

  it('Enter in the password field logs in even while another action is busy', async () => {
    const { user } = await startPage();
    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    await user.click(button('Install / Update'));
    expect(button('Log in')).toBeDisabled();
    handlers.login = () => ADA;
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.type(screen.getByLabelText('Password'), 'pw{Enter}');
    expect(lastCall('login')).toEqual({ username: 'ada', password: 'pw' });
    await act(async () => update.resolve('Up to date'));
  });
});

describe('install folder', () => {
  it('shows and saves a chosen folder; a cancelled picker changes nothing', async () => {
    const { user } = await startPage();
    native.openFolder.mockResolvedValueOnce(null);
    await user.click(button('Choose folder'));
    expect(lastCall('set_install_dir')).toBeUndefined();
    expect(screen.getByText('/games/zelkor')).toBeInTheDocument();

    handlers.set_install_dir = () => null;
    native.openFolder.mockResolvedValueOnce('/mnt/fast/Zelkor');
    await user.click(button('Choose folder'));
    await settle();
    expect(screen.getByText('/mnt/fast/Zelkor')).toBeInTheDocument();
    expect(lastCall('set_install_dir')).toEqual({ path: '/mnt/fast/Zelkor' });
  });

  it('keeps showing the chosen folder when saving it fails, without an error line', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { user } = await startPage();
    handlers.set_install_dir = () => {
      throw 'Permission denied (os error 13)';
    };
    native.openFolder.mockResolvedValueOnce('/root/locked');
    await user.click(button('Choose folder'));
    await settle();
    expect(screen.getByText('/root/locked')).toBeInTheDocument();
    expect(errorLine()).toBeNull();
    expect(consoleError).toHaveBeenCalledWith('Permission denied (os error 13)');
  });
});

describe('update and repair', () => {
  it('drives the bar, the status line and the patch controls through an update', async () => {
    const { user } = await startPage();
    emit({ phase: 'done', message: 'old job', bytesDone: 10, bytesTotal: 10 });
    expect(barWidth()).toBe('100%');

    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    await user.click(button('Install / Update'));
    expect(lastCall('update_game')).toEqual({ channel: 'live' });
    expect(barWidth()).toBe('0%');
    expect(statusLine()).toEqual(['old job', '']);
    expect(footerButtons()).toEqual(['Play', 'Install / Update', 'Repair']);

    const steps: [Partial<PatchProgress>, string, string[]][] = [
      [{ phase: 'fetch', message: 'Fetching channel', fraction: 0.02 }, '2%', ['Pause', 'Cancel']],
      [{ phase: 'manifest', message: 'Reading manifest', fraction: 0.05 }, '5%', ['Pause', 'Cancel']],
      [{ phase: 'plan', message: 'Planning', fraction: 0.1 }, '10%', ['Pause', 'Cancel']],
      [
        { phase: 'download', message: 'Downloading', bytesDone: 0, bytesTotal: 3, fraction: 0.1 },
        '0%',
        ['Pause', 'Cancel'],
      ],
      [{ phase: 'download', message: 'Downloading', bytesDone: 2, bytesTotal: 3 }, '67%', ['Pause', 'Cancel']],
      [{ phase: 'download', message: 'Downloading', bytesDone: 4, bytesTotal: 3 }, '100%', ['Pause', 'Cancel']],
      [{ phase: 'apply', message: 'Applying', fraction: 0.9 }, '90%', []],
      [{ phase: 'done', message: 'Done', fraction: 1 }, '100%', []],
    ];
    for (const [event, width, controls] of steps) {
      emit(event);
      expect(barWidth()).toBe(width);
      expect(statusLine()[0]).toBe(event.message);
      expect(footerButtons()).toEqual(['Play', 'Install / Update', ...controls, 'Repair']);
      for (const name of controls) expect(button(name)).toBeEnabled();
    }

    await act(async () => update.resolve('Updated to 1.4.0'));
    expect(statusLine()[0]).toBe('Updated to 1.4.0');
    expect(barWidth()).toBe('100%');
    expect(button('Install / Update')).toBeEnabled();
  });

  it('pauses, resumes and cancels the running download', async () => {
    const { user } = await startPage();
    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    handlers.pause_patch = () => null;
    handlers.resume_patch = () => null;
    handlers.cancel_patch = () => null;
    await user.click(button('Install / Update'));
    emit({ phase: 'download', message: 'Downloading', bytesDone: 1, bytesTotal: 4 });

    await user.click(button('Pause'));
    expect(commandsSent().at(-1)).toBe('pause_patch');
    await user.click(button('Resume'));
    expect(commandsSent().at(-1)).toBe('resume_patch');
    await user.click(button('Pause'));
    // Events do not change the paused state.
    emit({ phase: 'download', message: 'Paused', bytesDone: 1, bytesTotal: 4 });
    expect(button('Resume')).toBeInTheDocument();

    await user.click(button('Cancel'));
    expect(commandsSent().at(-1)).toBe('cancel_patch');
    expect(statusLine()[0]).toBe('Download cancelled');
    expect(button('Pause')).toBeInTheDocument();

    await act(async () => update.reject('Download cancelled'));
    expect(errorLine()).toBe('Download cancelled');
  });

  it.each([
    ['Pause', 'pause_patch', 'Pause'],
    ['Cancel', 'cancel_patch', 'Pause'],
  ])('shows the failure of %s and keeps the paused state', async (control, cmd, after) => {
    const { user } = await startPage();
    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    handlers[cmd] = () => {
      throw 'No active download';
    };
    await user.click(button('Install / Update'));
    emit({ phase: 'plan', message: 'Planning' });
    await user.click(button(control));
    expect(errorLine()).toBe('No active download');
    expect(button(after)).toBeInTheDocument();
    expect(statusLine()[0]).toBe('Planning');
    await act(async () => update.resolve('Up to date'));
  });

  it('resets the paused state when an update ends, and shows its failure', async () => {
    const { user } = await startPage();
    handlers.pause_patch = () => null;
    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    await user.click(button('Install / Update'));
    emit({ phase: 'download', message: 'Downloading', bytesDone: 1, bytesTotal: 4 });
    await user.click(button('Pause'));
    expect(button('Resume')).toBeInTheDocument();
    await act(async () => update.reject('error decoding response body'));
    expect(errorLine()).toBe('error decoding response body');
    expect(barWidth()).toBe('25%');

    // The failed download's record still shows the controls during a later guarded action; the flag was reset.
    const repair = deferred<string>();
    handlers.repair_game = () => repair.promise;
    await user.click(button('Repair'));
    expect(footerButtons()).toEqual(['Play', 'Install / Update', 'Pause', 'Cancel', 'Repair']);
    await act(async () => repair.resolve('Repaired 0 files'));
  });

  it('shows the patch controls through the repair phases and keeps the last record afterwards', async () => {
    const { user } = await startPage();
    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    await user.click(button('Install / Update'));
    emit({ phase: 'download', message: 'Downloading', bytesDone: 1, bytesTotal: 2 });
    await act(async () => update.resolve('Updated'));

    const repair = deferred<string>();
    handlers.repair_game = () => repair.promise;
    await user.click(button('Repair'));
    expect(lastCall('repair_game')).toEqual({ channel: 'live' });
    // Repair does not reset the record: the download's record shows the controls at once.
    expect(barWidth()).toBe('50%');
    expect(footerButtons()).toEqual(['Play', 'Install / Update', 'Pause', 'Cancel', 'Repair']);

    emit({ phase: 'fetch', message: 'Fetching channel', fraction: 0.01 });
    expect(footerButtons()).toContain('Cancel');
    emit({ phase: 'manifest', message: 'Reading manifest', fraction: 0.02 });
    expect(footerButtons()).toContain('Cancel');
    emit({ phase: 'repair', message: 'Repairing', fraction: 0.05 });
    expect(footerButtons()).toEqual(['Play', 'Install / Update', 'Repair']);
    expect(barWidth()).toBe('5%');

    await act(async () => repair.resolve('Repaired 2 files'));
    expect(statusLine()[0]).toBe('Repaired 2 files');
    expect(barWidth()).toBe('5%');
  });
});

describe('play', () => {
  it.each<[string, Handler, Handler, string, string | null, string]>([
    ['launches the game', () => ADA, () => null, 'Game launched', null, 'Ada'],
    [
      'clears an expired session',
      () => null,
      () => null,
      'Logged in as Ada',
      'Error: Session expired — please log in again',
      'Not signed in',
    ],
    [
      'shows a native launch failure and keeps the session',
      () => ADA,
      () => {
        throw 'game executable not found';
      },
      'Logged in as Ada',
      'game executable not found',
      'Ada',
    ],
  ])('%s', async (_name, session, playGame, status, error, header) => {
    const { user } = await startPage();
    await signIn(user);
    handlers.get_session = session;
    handlers.play_game = playGame;
    await user.click(button('Play'));
    expect(statusLine()[0]).toBe(status);
    expect(errorLine()).toBe(error);
    expect(within(document.querySelector('header')!).getByText(header)).toBeInTheDocument();
    expect(commandsSent().includes('play_game')).toBe(session({}) !== null);
  });

  it('shows the patch controls during Play while the last record is a download', async () => {
    const { user } = await startPage();
    await signIn(user);
    emit({ phase: 'download', message: 'Downloading', bytesDone: 1, bytesTotal: 2 });
    const check = deferred();
    handlers.get_session = () => check.promise;
    handlers.play_game = () => null;
    await user.click(button('Play'));
    expect(footerButtons()).toEqual(['Play', 'Install / Update', 'Pause', 'Cancel', 'Repair']);
    await act(async () => check.resolve(ADA));
    expect(footerButtons()).toEqual(['Play', 'Install / Update', 'Repair']);
  });
});

describe('following the page without a mouse or a screen', () => {
  const active = () => document.activeElement;

  it('moves the focus on purpose where its control goes away, and keeps it on a busy button', async () => {
    const { user } = await startPage();
    // Sign in from the keyboard: Enter in the user name submits; the form goes, the focus goes to the account.
    handlers.login = () => ADA;
    await user.type(screen.getByLabelText('Password'), 'secret');
    await user.type(screen.getByLabelText('Username'), 'ada{Enter}');
    expect(lastCall('login')).toEqual({ username: 'ada', password: 'secret' });
    expect(active()).toBe(within(document.querySelector('header')!).getByText('Ada'));
    // From there the next stop is Log out, not the control after the form that went.
    await user.tab();
    expect(active()).toBe(button('Log out'));

    // A busy button keeps the focus while its job runs; the job's Cancel, once gone, hands it to the result.
    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    handlers.cancel_patch = () => null;
    await user.click(button('Install / Update'));
    expect(active()).toBe(button('Install / Update'));
    emit({ phase: 'download', message: 'Downloading', bytesDone: 1, bytesTotal: 4 });
    await user.click(button('Cancel'));
    await act(async () => update.reject('Download cancelled'));
    expect(active()).toBe(screen.getByRole('alert'));
    expect(screen.getByRole('alert')).toHaveTextContent('Download cancelled');

    // Without an error the result is the status line.
    const repair = deferred<string>();
    handlers.repair_game = () => repair.promise;
    await user.click(button('Repair'));
    await user.click(button('Cancel'));
    await act(async () => repair.resolve('Repaired to 1.4.0'));
    expect(active()).toBe(screen.getByRole('status'));

    // Log out goes away with the session: the focus goes to the user name.
    handlers.logout = () => null;
    await user.click(button('Log out'));
    expect(active()).toBe(screen.getByLabelText('Username'));

    // The reset link sent, its form closes and the focus returns to its toggle.
    handlers.forgot_password = () => null;
    await user.click(button('Forgot password'));
    await user.type(screen.getByLabelText('Email'), 'ada@example.com{Enter}');
    expect(lastCall('forgot_password')).toEqual({ email: 'ada@example.com' });
    expect(screen.queryByLabelText('Email')).toBeNull();
    expect(active()).toBe(button('Forgot password'));
  });

  it('hands the focus of a Play that lost its session to the error, and leaves a focus the player moved alone', async () => {
    const { user } = await startPage();
    await signIn(user);
    handlers.get_session = () => null;
    await user.click(button('Play'));
    expect(button('Play')).toBeDisabled();
    expect(active()).toBe(screen.getByRole('alert'));

    // Focus the player put on the news panel stays there whatever the page renders.
    const news = screen.getByRole('region', { name: 'News' });
    news.tabIndex = 0;
    act(() => news.focus());
    emit({ phase: 'download', message: 'Downloading', bytesDone: 1, bytesTotal: 4 });
    expect(active()).toBe(news);
  });

  it.each([
    ['Username, signing in', false, 'Username', 'login'],
    ['Display name, creating an account', true, 'Display name', 'register'],
    ['Invite code, creating an account', true, 'Invite code', 'register'],
  ])('Enter in %s submits the block with whatever it holds', async (_name, register, field, cmd) => {
    const { user } = await startPage();
    if (register) await user.click(button('Create account'));
    handlers[cmd] = () => ADA;
    await user.type(screen.getByLabelText(field), 'x{Enter}');
    expect(commandsSent()).toContain(cmd);
  });

  it('Enter in Email sends the reset link only as its button would: not empty, not while busy', async () => {
    const { user } = await startPage();
    handlers.forgot_password = () => null;
    await user.click(button('Forgot password'));
    await user.type(screen.getByLabelText('Email'), '{Enter}');
    const update = deferred<string>();
    handlers.update_game = () => update.promise;
    await user.click(button('Install / Update'));
    await user.type(screen.getByLabelText('Email'), 'ada@example.com{Enter}');
    expect(commandsSent()).not.toContain('forgot_password');
    await act(async () => update.resolve('Up to date'));
    expect(screen.getByLabelText('Email')).toHaveAttribute('autocomplete', 'email');
  });

  it('ties a sign-in failure to the fields it is about, and no other failure', async () => {
    const { user } = await startPage();
    handlers.login = () => {
      throw 'Invalid username or password';
    };
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.type(screen.getByLabelText('Password'), 'wrong{Enter}');
    for (const field of ['Username', 'Password'])
      expect(screen.getByLabelText(field)).toHaveAccessibleDescription('Invalid username or password');

    handlers.update_game = () => {
      throw 'error decoding response body';
    };
    await user.click(button('Install / Update'));
    expect(errorLine()).toBe('error decoding response body');
    expect(screen.getByLabelText('Username')).not.toHaveAttribute('aria-describedby');
  });

  it('exposes the status, the error and the bar with its percent and bytes', async () => {
    await startPage();
    const bar = screen.getByRole('progressbar', { name: 'Progress' });
    expect(bar).toHaveAttribute('aria-valuenow', '0');
    emit({ phase: 'download', message: 'Downloading…', bytesDone: 2 * 1024 * 1024, bytesTotal: 3 * 1024 * 1024 });
    expect(bar).toHaveAttribute('aria-valuenow', '67');
    expect(bar).toHaveAttribute('aria-valuetext', '67% (2.0 MB / 3.0 MB)');
    // The fraction's branch is not capped: the bar's value keeps inside its range.
    emit({ phase: 'apply', message: '', fraction: 1.5 });
    expect(bar).toHaveAttribute('aria-valuenow', '100');
    expect(bar).toHaveAttribute('aria-valuetext', '150%');
    expect(screen.getByRole('status')).toHaveTextContent('apply');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Zelkor Launcher v0.0.1');
  });
});
