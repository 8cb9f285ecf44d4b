import type { KeyboardEvent } from 'react';

interface FieldProps {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  autoComplete?: string;
  /** Enter in the field: the block's submit. */
  onEnter?: () => void;
  /** The id of the text that describes the field (an error about it). */
  describedBy?: string;
}

/** A labelled text input that writes its value on every keystroke. */
export function Field({ id, label, value, onChange, type = 'text', autoComplete, onEnter, describedBy }: FieldProps) {
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || !onEnter) return;
    // The block submits itself; the form's own implicit submission is not wanted on top.
    e.preventDefault();
    onEnter();
  };
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        autoComplete={autoComplete}
        aria-describedby={describedBy}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}
