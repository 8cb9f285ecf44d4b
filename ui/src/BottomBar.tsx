import { ActionButton } from './ActionButton';
import { useScrolls } from './focus';
import { type ChannelInfo, formatBytes, type PatchProgress } from './launcher';

interface BottomBarProps {
  percent: number;
  statusText: string;
  lastProgress: PatchProgress | null;
  liveChannel: ChannelInfo | null;
  busy: boolean;
  signedIn: boolean;
  showPatchControls: boolean;
  paused: boolean;
  errorText: string | null;
  onPlay: () => Promise<void>;
  onInstallOrUpdate: () => Promise<void>;
  onPauseOrResume: () => Promise<void>;
  onCancel: () => Promise<void>;
  onRepair: () => Promise<void>;
}

export const STATUS_LINE_ID = 'status-line';
export const ERROR_LINE_ID = 'error-line';

/** The footer: progress bar, status line, the game and patch buttons, and the error line. */
export function BottomBar(props: BottomBarProps) {
  const { percent, statusText, lastProgress, liveChannel, busy, signedIn, showPatchControls, paused, errorText } =
    props;
  const [errorRef, errorScrolls] = useScrolls<HTMLDivElement>();

  const bytes =
    lastProgress && lastProgress.bytesTotal > 0
      ? `${formatBytes(lastProgress.bytesDone)} / ${formatBytes(lastProgress.bytesTotal)}`
      : null;
  const progressBytes = bytes ?? (liveChannel?.version != null ? `Channel live/${liveChannel.version}` : '');

  return (
    <footer className="bottom" data-focus-area="footer">
      <div
        className="progress"
        role="progressbar"
        aria-label="Progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.min(percent, 100)}
        aria-valuetext={bytes ? `${percent}% (${bytes})` : `${percent}%`}
      >
        <div style={{ width: `${percent}%` }} />
      </div>
      <div className="statusline">
        {/* Spoken once for each new text: a phase, a result. The byte counter beside it is not. */}
        <span role="status" id={STATUS_LINE_ID} tabIndex={-1}>
          {statusText}
        </span>
        <span>{progressBytes}</span>
      </div>
      <div className="row">
        <ActionButton className="primary" busy={busy} disabled={!signedIn} onPress={() => void props.onPlay()}>
          Play
        </ActionButton>
        <ActionButton busy={busy} onPress={() => void props.onInstallOrUpdate()}>
          Install / Update
        </ActionButton>
        {showPatchControls && (
          <>
            <ActionButton className="ghost" disabled={!busy} onPress={() => void props.onPauseOrResume()}>
              {paused ? 'Resume' : 'Pause'}
            </ActionButton>
            <ActionButton className="ghost" disabled={!busy} onPress={() => void props.onCancel()}>
              Cancel
            </ActionButton>
          </>
        )}
        <ActionButton className="ghost" busy={busy} onPress={() => void props.onRepair()}>
          Repair
        </ActionButton>
      </div>
      {errorText ? (
        <div className="error" role="alert" id={ERROR_LINE_ID} ref={errorRef} tabIndex={errorScrolls ? 0 : -1}>
          {errorText}
        </div>
      ) : null}
    </footer>
  );
}
