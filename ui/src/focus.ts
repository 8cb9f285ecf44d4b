// Keeping the keyboard focus on the page: panels that scroll take the focus, and focus that a render
// drops (its control removed or disabled) is put back on purpose instead of falling to the page body.

import { type RefObject, useLayoutEffect, useRef, useState } from 'react';

/**
 * Whether the element scrolls its own overflow; such an element is made a Tab stop so that the keyboard
 * reaches and scrolls it in every engine (WebKit makes no scrolling box focusable by itself).
 */
export function useScrolls<T extends HTMLElement>(): [RefObject<T | null>, boolean] {
  const ref = useRef<T>(null);
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => setScrolls(element.scrollHeight > element.clientHeight + 1);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    for (const child of Array.from(element.children)) observer.observe(child);
    return () => observer.disconnect();
  });
  return [ref, scrolls];
}

/** Where focus goes when the focused control goes away; the first of the ids that names an element wins. */
export type FocusRescue = (lost: FocusedBefore) => string[];

export interface FocusedBefore {
  element: Element;
  /** The data-focus-area of the element's nearest ancestor that has one, seen while it was focused. */
  area: string | null;
}

function fell(before: FocusedBefore): boolean {
  const active = document.activeElement;
  const gone = !before.element.isConnected || (before.element as HTMLButtonElement).disabled === true;
  return gone && (active === null || active === document.body || active === before.element);
}

/**
 * Watches the focus inside root; after every render in which the focused control was removed or disabled,
 * moves the focus to the element that rescue names.
 */
export function useFocusRescue(root: RefObject<HTMLElement | null>, rescue: FocusRescue): void {
  const before = useRef<FocusedBefore | null>(null);
  useLayoutEffect(() => {
    const element = root.current;
    if (!element) return;
    const onFocusIn = (e: FocusEvent) => {
      const target = e.target as Element;
      before.current = {
        element: target,
        area: target.closest('[data-focus-area]')?.getAttribute('data-focus-area') ?? null,
      };
    };
    element.addEventListener('focusin', onFocusIn);
    return () => element.removeEventListener('focusin', onFocusIn);
  }, [root]);
  useLayoutEffect(() => {
    const lost = before.current;
    if (!lost || !fell(lost)) return;
    before.current = null;
    for (const id of rescue(lost)) {
      const target = document.getElementById(id);
      if (target && !(target as HTMLButtonElement).disabled) {
        target.focus();
        return;
      }
    }
  });
}
