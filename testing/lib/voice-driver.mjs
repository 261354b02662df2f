// Runs testing/drivers/voice-driver (the voice library) and reads its JSON
// lines. See the driver's source for its jobs.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { createInterface } from 'node:readline';

const DRIVER = `${process.env.VORN_BIN_DIR}/voice-driver`;

function childEnv(extra) {
  const env = { PATH: process.env.PATH, ...extra };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

const lastLine = (out) => {
  const lines = out.toString().trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
};

// One job that prints one line: its parsed result. Asynchronous, so a peer
// served from this process (the speech service) can answer meanwhile.
export async function voiceJob(args, env = {}) {
  const { stdout } = await promisify(execFile)(DRIVER, args, { env: childEnv(env), maxBuffer: 1 << 24 });
  return lastLine(stdout);
}

// The same for jobs that need no peer of this process.
export function voiceJobSync(args, env = {}) {
  return lastLine(execFileSync(DRIVER, args, { env: childEnv(env), maxBuffer: 1 << 24 }));
}

// The speak job in the background: {child, lines, done} where `done`
// resolves with every line once the driver exits.
//   audio: a WAV file path, or {silenceMs}
//   limits: {challengeMs, joinedMs, openMs}
export function startSpeak({ relayUrl, huddle, parent = null, audio, key, limits = {} }) {
  const args = ['speak', relayUrl, huddle, parent ?? '-'];
  if (typeof audio === 'string') args.push(audio);
  else args.push('--silence', String(audio.silenceMs));
  if (limits.challengeMs !== undefined) args.push('--challenge-ms', String(limits.challengeMs));
  if (limits.joinedMs !== undefined) args.push('--joined-ms', String(limits.joinedMs));
  if (limits.openMs !== undefined) args.push('--open-ms', String(limits.openMs));
  const child = spawn(DRIVER, args, { env: childEnv({ VORN_PRIVATE_KEY: key }), stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d.toString(); });
  createInterface({ input: child.stdout }).on('line', (l) => {
    try { lines.push(JSON.parse(l)); } catch { lines.push({ raw: l }); }
  });
  const done = new Promise((resolve) => child.once('exit', (code, signal) => {
    // Lines still in the pipe arrive before 'close'.
    child.stdout.once('close', () => resolve({ code, signal, lines, stderr }));
    if (child.stdout.closed) resolve({ code, signal, lines, stderr });
  }));
  return { child, lines, done, stderr: () => stderr };
}

export async function speak(opts) {
  return startSpeak(opts).done;
}
