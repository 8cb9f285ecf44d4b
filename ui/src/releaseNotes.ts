// Release notes shipped with this build of the launcher, shown under the news.

export interface ReleaseSection {
  title: string;
  items: string[];
}

export interface ReleaseNotesRecord {
  version: string;
  title: string;
  publishedAt: string;
  summary: string;
  sections: ReleaseSection[];
}

export const ReleaseNotes: ReleaseNotesRecord = {
  version: '0.0.1',
  title: 'First light: the Zelkor Launcher arrives',
  publishedAt: '2025-03-14T16:00:00.000Z',
  summary:
    'The first public release of the Zelkor Launcher. Sign in with your account, pick an install folder and ' +
    'the launcher brings your game to the live build, downloading only what changed, and checks every byte ' +
    'before you play.',
  sections: [
    {
      title: 'Highlights',
      items: [
        'One window for news, your account, installing, updating and playing.',
        'Chunked updates: only the parts of files that changed are downloaded.',
        'Files of the previous build are reused where their content is unchanged.',
        'Every chunk and every file is checked against its content hash.',
        'Pause, resume and cancel a running download at any time.',
        'Repair scans the installation and fetches only what is damaged or missing.',
        'Live progress with bytes done and bytes to go.',
        'Release notes and announcements right on the front page.',
      ],
    },
    {
      title: 'Account',
      items: [
        'Sign in with your user name and password.',
        'Create an account with a display name and an invite code.',
        'Ask for a password reset link by email.',
        'Your session is kept in the system credential store, never in plain files.',
        'Expired sessions are renewed once automatically when you press Play.',
        'Log out removes the stored session from this computer.',
      ],
    },
    {
      title: 'Install and update',
      items: [
        'Choose any folder for the game; the default lives in your user data folder.',
        'Updates follow the live channel and its published build.',
        'Up to twelve chunks download side by side.',
        'Downloaded chunks are kept, so an interrupted update continues where it stopped.',
        'Files are replaced only after their new content has been verified.',
        'Files that the new build no longer ships are removed.',
      ],
    },
    {
      title: 'Repair',
      items: [
        'Repair compares every installed file with the published build.',
        'Damaged files are rebuilt from stored or downloaded chunks.',
        'Missing files are restored without reinstalling the game.',
        'The installed build is recorded again once repair finishes.',
        'Repair can run at any time while no update is running.',
        'A second check after repair confirms that every file matches.',
        'The status line reports how many files were repaired.',
      ],
    },
    {
      title: 'Performance',
      items: [
        'Hashing uses all the SIMD features your processor offers.',
        'Chunks are compressed with zstd and decompressed while they are written.',
        'Planning an update reads each installed file at most once.',
        'Progress is reported four times a second without slowing the download.',
        'Large installs start downloading within seconds of pressing Install / Update.',
        'Memory use stays flat however large the game grows.',
        'The launcher window stays responsive during every operation.',
      ],
    },
    {
      title: 'Interface',
      items: [
        'A dark theme in the colours of Zelkor.',
        'The layout stacks into one column on narrow windows.',
        'Long folder paths wrap instead of widening the panels.',
        'Buttons that cannot be used right now are dimmed.',
        'Errors appear in red under the controls and clear on the next action.',
      ],
    },
    {
      title: 'Known issues',
      items: [
        'The launcher offers only the live channel for now.',
        'Changing the install folder does not move an existing installation.',
        'Pause takes effect once the chunks already in transfer have arrived.',
        'News shows the latest ten posts only.',
        'Dates follow the language settings of your system.',
      ],
    },
    {
      title: 'Under the hood',
      items: [
        'Build manifests describe every file as a list of content-addressed chunks.',
        'Manifests may be served plain or gzip-compressed.',
        'Chunk downloads are verified for size and hash before they are stored.',
        'The install state file records the installed build and its channel.',
        'Settings live in a small JSON file in your roaming data folder.',
        'All connections use TLS with certificate verification.',
        'The launcher page is built into the program itself; nothing is loaded from the web.',
      ],
    },
  ],
};
