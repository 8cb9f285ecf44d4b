import type { FormEvent } from 'react';

import { ActionButton } from './ActionButton';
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
  /** The id of the error line while it shows a failure of signing in (or of the reset link), else undefined. */
  signInError?: string;
  resetError?: string;
  onLogIn: () => Promise<void>;
  onCreateAccount: () => Promise<void>;
  onToggleRegisterMode: () => void;
  onToggleForgot: () => void;
  onSendResetLink: () => Promise<void>;
}

/** The top of the right panel: sign in, create an account or ask for a reset link while signed out. */
export function AccountBlock(props: AccountBlockProps) {
  const { signedIn, busy, registerMode, forgotOpen, username, password, displayName, inviteCode, email } = props;
  const { onLogIn, onCreateAccount, onSendResetLink, signInError, resetError } = props;

  // Enter in any field of the block submits whatever the state of the buttons.
  const submit = () => void (registerMode ? onCreateAccount() : onLogIn());
  // The reset link goes as its button would send it: not while busy, not without an email.
  const sendReset = () => {
    if (!busy && email) void onSendResetLink();
  };
  const onSubmit = (run: () => void) => (e: FormEvent) => {
    e.preventDefault();
    run();
  };

  return (
    <>
      <h2 id="account-heading">{signedIn ? 'Account' : registerMode ? 'Create account' : 'Sign in'}</h2>
      {!signedIn && (
        <>
          <form data-focus-area="sign-in" aria-labelledby="account-heading" onSubmit={onSubmit(submit)} noValidate>
            {registerMode && (
              <>
                <Field
                  id="display-name"
                  label="Display name"
                  value={displayName}
                  onChange={props.onDisplayName}
                  autoComplete="nickname"
                  onEnter={submit}
                  describedBy={signInError}
                />
                <Field
                  id="invite-code"
                  label="Invite code"
                  value={inviteCode}
                  onChange={props.onInviteCode}
                  onEnter={submit}
                  describedBy={signInError}
                />
              </>
            )}
            <Field
              id="username"
              label="Username"
              value={username}
              onChange={props.onUsername}
              autoComplete="username"
              onEnter={submit}
              describedBy={signInError}
            />
            <Field
              id="password"
              label="Password"
              type="password"
              value={password}
              onChange={props.onPassword}
              autoComplete={registerMode ? 'new-password' : 'current-password'}
              onEnter={submit}
              describedBy={signInError}
            />
            <div className="row">
              {registerMode ? (
                <ActionButton
                  className="primary"
                  busy={busy}
                  disabled={!username || !password || !displayName || !inviteCode}
                  onPress={() => void onCreateAccount()}
                >
                  Create account
                </ActionButton>
              ) : (
                <ActionButton
                  className="primary"
                  busy={busy}
                  disabled={!username || !password}
                  onPress={() => void onLogIn()}
                >
                  Log in
                </ActionButton>
              )}
              <ActionButton className="ghost" busy={busy} onPress={props.onToggleRegisterMode}>
                {registerMode ? 'Have an account? Sign in' : 'Create account'}
              </ActionButton>
              {!registerMode && (
                <ActionButton id="forgot-toggle" className="ghost" busy={busy} onPress={props.onToggleForgot}>
                  Forgot password
                </ActionButton>
              )}
            </div>
          </form>
          {forgotOpen && !registerMode && (
            <form
              style={{ marginTop: 14 }}
              data-focus-area="reset"
              aria-label="Forgot password"
              onSubmit={onSubmit(sendReset)}
              noValidate
            >
              <Field
                id="email"
                label="Email"
                type="email"
                value={email}
                onChange={props.onEmail}
                autoComplete="email"
                onEnter={sendReset}
                describedBy={resetError}
              />
              <ActionButton busy={busy} disabled={!email} onPress={() => void onSendResetLink()}>
                Send reset link
              </ActionButton>
            </form>
          )}
        </>
      )}
    </>
  );
}
