// Deploys that hold credentials, against peers that write them back: the
// credentials of one deploy, and a runner that tries each in each form a
// hostile peer may write it in and judges every text the run shows.
import assert from 'node:assert/strict';
import { nip19 } from 'nostr-tools';
import { hostileForms, recoverable, stackedForms } from './peer-forms.mjs';

// A hostile peer's answer comes a few bytes at a time.
export const CHUNK = 7;
export const hexOf = (agent) => Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
export const sigOf = () => Buffer.from(Array.from({ length: 64 }, (_, i) => (i * 37 + 11) & 0xff)).toString('hex');
export const authTag = (sig) => JSON.stringify(['auth', 'cd'.repeat(32), '', sig]);
export const asText = (form) => (Buffer.isBuffer(form.text) ? form.text.toString('latin1') : form.text);
export const LAUNCH = { OPENROUTER_API_KEY: 'sk-or-v1-5c0ffee5a1b2c3d4e5f6', DATABASE_URL: 'postgres://app:Xq7-s3cret-Zz@db.internal:5432/app', FERLIN_MODEL: 'm',
  REGION: 'eu-west-1', TEAM: 'platform', LEVEL: 'unavailable' };
// An ordinary service text: launch values that are no credentials, a request
// id, a digest and a stack trace in colour. It comes back as written, less
// its colour codes.
export const ORDINARY = 'region eu-west-1 is full; the platform is unavailable, retry later (request 9f2c1e0b-77aa-4c1d-8e3f-0a1b2c3d4e5f, '
  + 'image sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08)\n\u001b[31mError:\u001b[0m at \u001b[2mpull (registry.js:88:13)\u001b[22m';
export const ORDINARY_SHOWN = ORDINARY.replace(/\u001b\[[0-9;]*m/g, '');
// Stacks of one to four encodings drawn per road and credential.
const STACKS = 6;
const seedOf = (label) => [...label].reduce((h, c) => (Math.imul(h, 31) + c.charCodeAt(0)) >>> 0, 66);

// The agent's relay, with a password in its user information.
export const RELAY_PASSWORD = 'rpw23f2eff0f06fc28821';
export const RELAY_URL = `wss://agentbot:${RELAY_PASSWORD}@relay.example/`;

// The credentials of one deploy with the bytes each stands for, when that
// is not its text.
export function credentials(agent, sig, more) {
  return [
    { name: 'the relay URL\'s password', secret: RELAY_PASSWORD },
    { name: 'the agent\'s nsec', secret: agent.nsec, bytes: Buffer.from(nip19.decode(agent.nsec).data) },
    { name: 'the agent\'s key in hex', secret: hexOf(agent) },
    { name: 'the auth tag\'s signature', secret: sig, bytes: Buffer.from(sig, 'hex') },
    { name: 'an API key among the launch values', secret: LAUNCH.OPENROUTER_API_KEY },
    { name: 'a connection string\'s password', secret: 'Xq7-s3cret-Zz' },
    ...more,
  ];
}

// Runs `road` for each credential in each form and judges every text the
// run shows; the figures go to the test's output. The runs go `lanes` at a
// time, `road` told its lane (0 .. lanes - 1): a lane owns what a run
// scripts (a fake service of its own, its own files), so runs of different
// lanes never see each other's answers.
export async function everyForm(label, held, road, lanes = 1) {
  const leaks = [];
  const runs = [];
  let forms = 0;
  for (const [n, c] of held.entries()) {
    // The named forms, and stacks of one to four encodings drawn from a
    // generator seeded by the road and the credential.
    const all = [...hostileForms(c.secret, c.bytes), ...stackedForms(c.secret, seedOf(label) + n, STACKS)];
    forms = Math.max(forms, all.length);
    for (const form of all) runs.push({ c, form });
  }
  let next = 0;
  const lane = async (k) => {
    while (next < runs.length) {
      const { c, form } = runs[next++];
      for (const text of await road(form, c, k)) {
        if (recoverable(text, c.secret, form)) leaks.push(`${c.name}, ${form.name}: ${text.slice(0, 400)}`);
      }
    }
  };
  await Promise.all(Array.from({ length: lanes }, (_, k) => lane(k)));
  console.log(`${label}: ${held.length} credentials × up to ${forms} forms = ${runs.length} runs, ${leaks.length} recoverable`);
  assert.deepEqual(leaks.slice(0, 5), [], `${leaks.length} of ${runs.length} runs show a secret`);
}
