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

/** The footer: progress bar, status line, the game and patch buttons, and the error line. */
export function BottomBar(props: BottomBarProps) {
  const { percent, statusText, lastProgress, liveChannel, busy, signedIn, showPatchControls, paused, errorText } =
    props;

  const progressBytes =
    lastProgress && lastProgress.bytesTotal > 0
      ? `${formatBytes(lastProgress.bytesDone)} / ${formatBytes(lastProgress.bytesTotal)}`
      : liveChannel?.version != null
        ? `Channel live/${liveChannel.version}`
        : '';

  return (
    <footer className="bottom">
      <div className="progress">
        <div style={{ width: `${percent}%` }} />
      </div>
      <div className="statusline">
        <span>{statusText}</span>
        <span>{progressBytes}</span>
      </div>
      <div className="row">
        <button className="primary" disabled={busy || !signedIn} onClick={() => void props.onPlay()}>
          Play
        </button>
        <button disabled={busy} onClick={() => void props.onInstallOrUpdate()}>
          Install / Update
        </button>
        {showPatchControls && (
          <>
            <button className="ghost" disabled={!busy} onClick={() => void props.onPauseOrResume()}>
              {paused ? 'Resume' : 'Pause'}
            </button>
            <button className="ghost" disabled={!busy} onClick={() => void props.onCancel()}>
              Cancel
            </button>
          </>
        )}
        <button className="ghost" disabled={busy} onClick={() => void props.onRepair()}>
          Repair
        </button>
      </div>
      {errorText ? <div className="error">{errorText}</div> : null}
    </footer>
  );
}
