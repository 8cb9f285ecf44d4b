/*
 * The page's only way to the native shell. Nothing else in the page knows the
 * channel below; tests replace this module as a whole.
 *
 * The channel, as the shell implements it:
 *
 * - A command is sent with
 *     window.webkit.messageHandlers.zelkor.postMessage({ cmd, args })
 *   which returns a Promise. It resolves with the command's JSON answer (a JS
 *   value; null for commands that answer nothing) and rejects with the
 *   command's error text as a plain string (no prefix, no error object), which
 *   invoke() passes on as it is.
 *
 * - Facility commands are named "plugin:<facility>|<command>". The page uses:
 *     "plugin:event|listen"   args { event, handler }  -> listener id (number)
 *         handler is a numeric callback id registered in
 *         window.__zelkor.callbacks before the request is sent;
 *     "plugin:event|unlisten" args { event, eventId }  -> null
 *     "plugin:dialog|open"    args { options: { directory: true, multiple: false } }
 *         -> the chosen folder's path (string), or null when cancelled.
 *
 * - The shell delivers an event by evaluating, in the page,
 *     window.__zelkor.dispatch(handler, { event, id, payload })
 *   where handler is the callback id given to "plugin:event|listen" and id the
 *   listener id it answered. A dispatch for a callback id that is no longer
 *   registered (a listener removed while an event was on its way) is ignored.
 */

export type NativeArgs = Record<string, unknown>;

/** One event as the shell delivers it. */
export interface NativeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: NativeEvent<T>) => void;

/** Removes a listener; resolves once the shell has dropped it too. */
export type UnlistenFn = () => Promise<void>;

interface MessageHandler {
  postMessage(message: { cmd: string; args: NativeArgs }): Promise<unknown>;
}

export interface CallbackRegistry {
  callbacks: Map<number, (event: NativeEvent<unknown>) => void>;
  nextId: number;
  dispatch(handler: number, event: NativeEvent<unknown>): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zelkor?: MessageHandler } };
    __zelkor?: CallbackRegistry;
  }
}

function registry(): CallbackRegistry {
  if (!window.__zelkor) {
    const reg: CallbackRegistry = {
      callbacks: new Map(),
      nextId: 1,
      dispatch(handler, event) {
        reg.callbacks.get(handler)?.(event);
      },
    };
    window.__zelkor = reg;
  }
  return window.__zelkor;
}

/** Sends one command; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args: NativeArgs = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.zelkor;
  if (!handler) return Promise.reject('The native channel is not available');
  return handler.postMessage({ cmd, args }) as Promise<T>;
}

/** Subscribes to a shell event; resolves with the function that removes the subscription. */
export async function listen<T>(event: string, fn: EventCallback<T>): Promise<UnlistenFn> {
  const reg = registry();
  const handler = reg.nextId++;
  reg.callbacks.set(handler, fn as (e: NativeEvent<unknown>) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, handler });
  } catch (e) {
    reg.callbacks.delete(handler);
    throw e;
  }
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    reg.callbacks.delete(handler);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/** Opens the shell's folder picker: the chosen folder, or null when cancelled. */
export async function openFolder(): Promise<string | null> {
  const chosen = await invoke<string | null>('plugin:dialog|open', { options: { directory: true, multiple: false } });
  return typeof chosen === 'string' ? chosen : null;
}
