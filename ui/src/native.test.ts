import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { invoke, listen, openFolder } from './native';

type Message = { cmd: string; args: Record<string, unknown> };

let answer: (message: Message) => Promise<unknown>;
let postMessage: ReturnType<typeof vi.fn<(message: Message) => Promise<unknown>>>;

beforeEach(() => {
  answer = async () => null;
  postMessage = vi.fn((message: Message) => answer(message));
  window.webkit = { messageHandlers: { zelkor: { postMessage } } };
});

afterEach(() => {
  delete window.webkit;
  delete window.__zelkor;
});

describe('invoke', () => {
  it('posts the command with its arguments and resolves with the answer', async () => {
    answer = async () => ({ displayName: 'Ada', username: 'ada' });
    await expect(invoke('login', { username: 'ada', password: 'pw' })).resolves.toEqual({
      displayName: 'Ada',
      username: 'ada',
    });
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'login', args: { username: 'ada', password: 'pw' } });
  });

  it('sends an empty argument object by default', async () => {
    await invoke('get_session');
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'get_session', args: {} });
  });

  it('rejects with the plain error text of the channel, as it is', async () => {
    answer = () => Promise.reject('No active download');
    await expect(invoke('pause_patch')).rejects.toBe('No active download');
  });

  it('rejects with a text when there is no channel', async () => {
    delete window.webkit;
    await expect(invoke('get_session')).rejects.toEqual(expect.any(String));
  });
});

describe('listen', () => {
  it('registers a callback, receives its events and removes both sides on unlisten', async () => {
    answer = async (m) => (m.cmd === 'plugin:event|listen' ? 41 : null);
    const seen: unknown[] = [];
    const unlisten = await listen<{ phase: string }>('patch-progress', (e) => seen.push(e));

    const [{ args }] = postMessage.mock.calls[0];
    expect(postMessage.mock.calls[0][0].cmd).toBe('plugin:event|listen');
    expect(args.event).toBe('patch-progress');
    expect(typeof args.handler).toBe('number');
    const handler = args.handler as number;
    expect(window.__zelkor!.callbacks.has(handler)).toBe(true);

    const event = { event: 'patch-progress', id: 41, payload: { phase: 'download' } };
    window.__zelkor!.dispatch(handler, event);
    expect(seen).toEqual([event]);

    await unlisten();
    expect(postMessage).toHaveBeenLastCalledWith({
      cmd: 'plugin:event|unlisten',
      args: { event: 'patch-progress', eventId: 41 },
    });
    window.__zelkor!.dispatch(handler, event);
    expect(seen).toHaveLength(1);

    await unlisten();
    expect(postMessage).toHaveBeenCalledTimes(2);
  });

  it('gives each listener its own callback id', async () => {
    let next = 1;
    answer = async () => next++;
    const a: unknown[] = [];
    const b: unknown[] = [];
    await listen('one', (e) => a.push(e.payload));
    await listen('two', (e) => b.push(e.payload));
    const [h1, h2] = postMessage.mock.calls.map((c) => c[0].args.handler as number);
    expect(h1).not.toBe(h2);
    window.__zelkor!.dispatch(h2, { event: 'two', id: 2, payload: 'x' });
    expect(a).toEqual([]);
    expect(b).toEqual(['x']);
  });

  it('drops its callback when the subscription is refused', async () => {
    answer = () => Promise.reject('Command plugin:event|listen not allowed by ACL');
    await expect(listen('patch-progress', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    expect(window.__zelkor!.callbacks.size).toBe(0);
  });

  it('ignores an event for a callback id that is not registered', () => {
    void listen('x', () => {});
    expect(() => window.__zelkor!.dispatch(999, { event: 'x', id: 1, payload: null })).not.toThrow();
  });
});

describe('openFolder', () => {
  it.each([
    ['/home/ada/Games', '/home/ada/Games'],
    [null, null],
  ])('asks for one folder and answers %s', async (picked, expected) => {
    answer = async () => picked;
    await expect(openFolder()).resolves.toBe(expected);
    expect(postMessage).toHaveBeenCalledWith({
      cmd: 'plugin:dialog|open',
      args: { options: { directory: true, multiple: false } },
    });
  });
});
