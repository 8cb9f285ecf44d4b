import type { ReactNode } from 'react';

interface ActionButtonProps {
  /** An action runs: the button does nothing, looks disabled and keeps its place in the focus order. */
  busy?: boolean;
  /** Disabled for a reason of its own (empty fields, signed out): out of the focus order. */
  disabled?: boolean;
  className?: string;
  id?: string;
  onPress: () => void;
  children: ReactNode;
}

/**
 * A button of the page. While busy it is marked aria-disabled instead of disabled, so that a focused button
 * keeps the focus while its action runs instead of dropping it to the page body.
 */
export function ActionButton({ busy = false, disabled = false, className, id, onPress, children }: ActionButtonProps) {
  const inert = busy && !disabled;
  return (
    <button
      type="button"
      id={id}
      className={className}
      disabled={disabled}
      aria-disabled={inert || undefined}
      onClick={() => {
        if (!inert) onPress();
      }}
    >
      {children}
    </button>
  );
}
