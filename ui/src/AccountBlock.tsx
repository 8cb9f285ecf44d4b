import type { KeyboardEvent } from 'react';

import { Field } from './Field';

interface AccountBlockProps {
  signedIn: boolean;
  busy: boolean;
  registerMode: boolean;
  forgotOpen: boolean;
  username: string;
  onUsername: (value: string) => void;
  password: string;
  onPassword: (value: string) => void;
  displayName: string;
  onDisplayName: (value: string) => void;
  inviteCode: string;
  onInviteCode: (value: string) => void;
  email: string;
  onEmail: (value: string) => void;
  onLogIn: () => Promise<void>;
  onCreateAccount: () => Promise<void>;
  onToggleRegisterMode: () => void;
  onToggleForgot: () => void;
  onSendResetLink: () => Promise<void>;
}

/** The top of the right panel: sign in, create an account or ask for a reset link while signed out. */
export function AccountBlock(props: AccountBlockProps) {
  const { signedIn, busy, registerMode, forgotOpen, username, password, displayName, inviteCode, email } = props;
  const { onLogIn, onCreateAccount } = props;

  // Enter submits whatever the state of the buttons.
  const onPasswordKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    void (registerMode ? onCreateAccount() : onLogIn());
  };

  return (
    <>
      <h2>{signedIn ? 'Account' : registerMode ? 'Create account' : 'Sign in'}</h2>
      {!signedIn && (
        <>
          {registerMode && (
            <>
              <Field
                id="display-name"
                label="Display name"
                value={displayName}
                onChange={props.onDisplayName}
                autoComplete="nickname"
              />
              <Field id="invite-code" label="Invite code" value={inviteCode} onChange={props.onInviteCode} />
            </>
          )}
          <Field id="username" label="Username" value={username} onChange={props.onUsername} autoComplete="username" />
          <Field
            id="password"
            label="Password"
            type="password"
            value={password}
            onChange={props.onPassword}
            autoComplete={registerMode ? 'new-password' : 'current-password'}
            onKeyDown={onPasswordKey}
          />
          <div className="row">
            {registerMode ? (
              <button
                className="primary"
                disabled={busy || !username || !password || !displayName || !inviteCode}
                onClick={() => void onCreateAccount()}
              >
                Create account
              </button>
            ) : (
              <button className="primary" disabled={busy || !username || !password} onClick={() => void onLogIn()}>
                Log in
              </button>
            )}
            <button className="ghost" disabled={busy} onClick={props.onToggleRegisterMode}>
              {registerMode ? 'Have an account? Sign in' : 'Create account'}
            </button>
            {!registerMode && (
              <button className="ghost" disabled={busy} onClick={props.onToggleForgot}>
                Forgot password
              </button>
            )}
          </div>
          {forgotOpen && !registerMode && (
            <div style={{ marginTop: 14 }}>
              <Field id="email" label="Email" type="email" value={email} onChange={props.onEmail} />
              <button disabled={busy || !email} onClick={() => void props.onSendResetLink()}>
                Send reset link
              </button>
            </div>
          )}
        </>
      )}
    </>
  );
}
