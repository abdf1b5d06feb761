// Command line shared by the peers: --port N [--host H] [--tls-cert F --tls-key F].
export function parseArgs(argv) {
  const options = { host: '127.0.0.1', port: 7347, cert: '', key: '' };
  for (let i = 2; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--port') options.port = Number(value);
    else if (name === '--host') options.host = value;
    else if (name === '--tls-cert') options.cert = value;
    else if (name === '--tls-key') options.key = value;
    else throw new Error(`unknown option ${name}`);
  }
  return options;
}

// Room and alias from the request target, with the relay's defaults.
export function roomAndAlias(target) {
  const url = new URL(target, 'http://peer');
  return {
    path: url.pathname,
    room: url.searchParams.get('room') || 'local',
    alias: url.searchParams.get('alias') || '',
  };
}
