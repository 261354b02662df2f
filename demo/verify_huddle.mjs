// Waits for the agent's speech in a huddle of the dev relay and checks it:
// the join signed by the agent (nostr-tools), the frames' numbering and pace,
// and what ffmpeg's own Opus decoder makes of the packets next to espeak-ng's
// speech of the text. Prints what it found; exits 1 when it is missing or wrong.
//
//   node demo/verify_huddle.mjs RELAY_HTTP_URL HUDDLE AGENT_PUBKEY TEXT [TIMEOUT_S]
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { oggOpus, decodeWithFfmpeg, readF32, envelope, correlation } from '../testing/lib/ogg-opus.mjs';
import { synthesize } from '../testing/speech/speech.mjs';

const require = createRequire(fileURLToPath(new URL('../testing/package.json', import.meta.url)));
const { verifyEvent } = require('nostr-tools/pure');

const [relay, huddle, agent, text, timeout = '60'] = process.argv.slice(2);
const deadline = Date.now() + Number(timeout) * 1000;

async function finished() {
  const sessions = await (await fetch(`${relay}/_control/huddles`)).json();
  return sessions.find((s) => s.channel === huddle && s.closed);
}

let s;
while (!(s = await finished()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
if (!s) {
  console.log(`   nothing was spoken into huddle ${huddle} within ${timeout} s`);
  process.exit(1);
}
const frames = s.frames;
const span = frames.length > 1 ? frames[frames.length - 1].at - frames[0].at : 0;
console.log(`   huddle ${huddle}: joined as peer ${s.peerIndex}, ${frames.length} Opus frames over ${(span / 1000).toFixed(2)} s `
  + `(${(span / Math.max(1, frames.length - 1)).toFixed(1)} ms apart), then a close without code (${s.closed.code})`);

const dir = mkdtempSync(join(tmpdir(), 'vorn-demo-huddle-'));
try {
  const ogg = join(dir, 'heard.ogg');
  writeFileSync(ogg, oggOpus(frames.map((f) => Buffer.from(f.packetBase64, 'base64'))));
  const heard = decodeWithFfmpeg(ogg);
  const wav = join(dir, 'said.wav');
  writeFileSync(wav, synthesize(text));
  const said = readF32(execFileSync('sox', [wav, '-r', '48000', '-c', '1', '-e', 'floating-point', '-b', '32', '-t', 'raw', '-']));
  const r = correlation(envelope(said), envelope(heard));
  console.log(`   ffmpeg's Opus decoder gives ${(heard.length / 48000).toFixed(2)} s of audio; its loudness follows `
    + `espeak-ng's speech of "${text}" with r = ${r.toFixed(3)}`);
  const checks = [
    ['the join is signed by the agent and verifies (nostr-tools)', s.auth?.event?.pubkey === agent && verifyEvent(s.auth.event)],
    ['the relay accepted the authentication message', s.authProblem === undefined],
    ['frames numbered 0, 1, 2 ... with timestamps 960 apart', frames.every((f, k) => f.seq === k && f.ts === 960 * k)],
    ['one frame every 20 ms', Math.abs(span / Math.max(1, frames.length - 1) - 20) < 3],
    ['what the huddle heard is the reply', r > 0.95],
  ];
  for (const [what, ok] of checks) console.log(`   ${ok ? 'ok  ' : 'FAIL'} ${what}`);
  process.exit(checks.every(([, ok]) => ok) ? 0 : 1);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
