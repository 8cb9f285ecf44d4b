import { ActionButton } from './ActionButton';

interface InstallBlockProps {
  installDir: string;
  busy: boolean;
  onChooseFolder: () => void;
}

/** The install folder and the button that picks another. */
export function InstallBlock({ installDir, busy, onChooseFolder }: InstallBlockProps) {
  return (
    <>
      <h2 style={{ marginTop: 22 }}>Install</h2>
      <p className="path">{installDir || 'No install folder selected'}</p>
      <div className="row" style={{ marginTop: 10 }}>
        <ActionButton className="ghost" busy={busy} onPress={onChooseFolder}>
          Choose folder
        </ActionButton>
      </div>
    </>
  );
}
