import type { ChannelInfo } from './launcher';

interface VersionBlockProps {
  liveChannel: ChannelInfo | null;
  apiBase: string;
}

/** The live channel's version and the API base the page asks. */
export function VersionBlock({ liveChannel, apiBase }: VersionBlockProps) {
  return (
    <>
      <h2 style={{ marginTop: 22 }}>Version</h2>
      <p className="path">{liveChannel ? `live → ${liveChannel.version}` : 'No live channel published yet'}</p>
      <p className="path" style={{ marginTop: 6 }}>
        API: {apiBase}
      </p>
    </>
  );
}
