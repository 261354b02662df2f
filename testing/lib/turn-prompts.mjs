// The prompt a harness turn should send, written out from the framing rules
// (sections, event blocks, scope hints, reply instructions), and what the
// scripted agent recorded of the harness's requests.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { nip19 } from 'nostr-tools';
import { waitFor } from './relay-control.mjs';
import { keys, now, SLOW, startHarness } from './harness-run.mjs';
import { party, signed } from './relay-watch.mjs';

const escapeAttribute = (v) =>
  String(v).replaceAll('&', '&amp;').replaceAll('"', '&quot;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');

export function section(name, body, attrs = []) {
  const open = attrs.map(([k, v]) => ` ${k}="${escapeAttribute(v)}"`).join('');
  return `<${name}${open}>\n${body}\n</${name}>`;
}

// created_at as the prompt shows it: UTC, whole seconds, "+00:00".
export const promptTime = (s) => new Date(s * 1000).toISOString().slice(0, 19) + '+00:00';

export const channelDisplay = (channel) => (channel.name ? `${channel.name} (#${channel.id})` : channel.id);

// One event's block; `labels` maps public keys to profile names.
export function eventBlock(e, channel, labels = {}) {
  const npub = nip19.npubEncode(e.pubkey);
  const label = labels[e.pubkey];
  const from = label ? `${label} (npub: ${npub}, hex: ${e.pubkey})` : `${npub} (hex: ${e.pubkey})`;
  let block = `Event ID: ${e.id}\nChannel: ${channelDisplay(channel)}\nKind: ${e.kind}\nFrom: ${from}\n` +
    `Time: ${promptTime(e.created_at)}\nContent: ${e.content}\nTags: ${JSON.stringify(e.tags)}`;
  const { root, parent, mentions } = threadTags(e);
  const parsed = [];
  if (root && parent !== root) parsed.push(`parent=${parent}`);
  if (root) parsed.push(`root=${root}`);
  if (mentions.length) parsed.push(`mentions=[${mentions.map((m) => (labels[m] ? `${labels[m]} (${m})` : m)).join(', ')}]`);
  if (parsed.length) block += `\nParsed: ${parsed.join(', ')}`;
  return block;
}

export function threadTags(e) {
  const mentions = e.tags.filter((t) => t.length >= 2 && t[0] === 'p').map((t) => t[1]);
  const marked = (m) => e.tags.filter((t) => t[0] === 'e' && t.length >= 4 && t[3] === m && /^[0-9a-f]{64}$/.test(t[1])).at(-1)?.[1];
  const root = marked('root');
  const reply = marked('reply');
  if (root) return { root, parent: reply ?? root, mentions };
  if (reply) return { root: reply, parent: reply, mentions };
  return { mentions };
}

export const replyInstruction = (id) =>
  `\nIMPORTANT: For ordinary replies in this turn, use \`--reply-to ${id}\` on \`vorn messages send\` so the ` +
  'conversation stays threaded. If the human explicitly asks for a channel-root, top-level, or broadcast post, send ' +
  'that message without `--reply-to`. If the requested destination is ambiguous, ask before sending.';

export const topLevelInstruction = (id) =>
  `\nIMPORTANT: This is a new top-level message. For ordinary replies in this turn, use \`--reply-to ${id}\` on ` +
  '`vorn messages send` — the triggering message is the thread root. Do NOT reply into any other (older) thread. ' +
  'If the human explicitly asks for a channel-root, top-level, or broadcast post, send that message without `--reply-to`.';

export const threadHints = {
  included: 'Thread context included below.',
  notIncluded: 'Use `vorn messages thread --channel <UUID> --event <ID>` to fetch thread context.',
};

const description = (channel) => (channel.about ? `\nDescription: ${channel.about.split(/[\r\n]/).map((s) => s.trim()).filter(Boolean).join(' ')}` : '');

// The "context" section of a turn whose newest event is `newest`, for a
// channel that is not a direct-message channel and a human-facing turn.
export function scopeSection(newest, channel, hint) {
  const { root, parent } = threadTags(newest);
  if (!root) {
    return section('context', `Scope: channel\nChannel: ${channelDisplay(channel)}${description(channel)}` +
      '\nHint: Use `vorn messages get --channel <UUID>` for recent messages if needed.' + topLevelInstruction(newest.id));
  }
  return section('context', `Scope: thread\nChannel: ${channelDisplay(channel)}${description(channel)}` +
    `\nThread root: ${root}${parent !== root ? `\nParent: ${parent}` : ''}\n${hint}${replyInstruction(root)}`);
}

export const entries = (events, channel, tag = '@mention') =>
  events.map((e, i) => `--- Event ${i + 1} (${tag}) ---\n${eventBlock(e, channel)}`).join('\n');

// The events section of a batch without cancelled events.
export function eventsSection(events, channel, tag = '@mention') {
  if (events.length === 1) return section('vorn-event', eventBlock(events[0], channel), [['type', tag]]);
  return section('vorn-events', entries(events, channel, tag), [['count', events.length]]);
}

export const notes = {
  steer: 'Note: A new message arrived while you were working. Continue your in-progress work and incorporate the new ' +
    "message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.",
  interrupt: 'Note: The previous request was interrupted. Please address the new request.\nIf the new request is ' +
    'unrelated to the previous one, you may briefly acknowledge the interruption.',
};

// The lines of the scripted agent's record file, oldest first: the `pid` of
// the agent that wrote each (several may share one file), its `at`
// (wall-clock ms), and the message it took in (`in`) or wrote out (`out`),
// parsed. A line that does not parse is left out: an agent may be writing
// the last one right now.
export function agentRecord(recordFile) {
  const lines = [];
  for (const line of readFileSync(recordFile, 'utf8').split('\n')) {
    try {
      const entry = JSON.parse(line);
      if (entry.in !== undefined) entry.in = JSON.parse(entry.in);
      if (entry.out !== undefined) entry.out = JSON.parse(entry.out);
      lines.push(entry);
    } catch {
      // not a whole line yet
    }
  }
  return lines;
}

// The requests of `method` the scripted agent received, oldest first, with
// their arrival (wall-clock ms), from its record file.
export function arrivals(recordFile, method) {
  if (!existsSync(recordFile)) return [];
  return agentRecord(recordFile).filter((e) => e.in?.method === method).map((e) => ({ message: e.in, at: e.at }));
}

export const agentRequests = (recordFile, method) => arrivals(recordFile, method).map((a) => a.message);

// The reactions of `pub` the relay holds, and their contents on one event.
export const reactionsBy = async (relay, pub) => (await relay.events()).filter((e) => e.kind === 7 && e.pubkey === pub);
export const reactionsOn = (reactions, id) =>
  reactions.filter((r) => r.tags.some((t) => t[0] === 'e' && t[1] === id)).map((r) => r.content).sort();

// The text blocks of each "session/prompt" request.
export const promptTexts = (recordFile) =>
  agentRequests(recordFile, 'session/prompt').map((m) => m.params.prompt.map((b) => b.text));

// The standing context of startChannelHarness: its system prompt alone,
// delivered in-band with the first turn of each session.
export const standingSections = [section('system', 'Answer briefly.')];

// A reset relay with `channelCount` channels of the agent and its owner, and
// a harness started on them with the scripted agent. The agent speaks
// protocol generation 1, so the standing context travels in the prompt.
// With `memory` the harness reads the agent's core memory record at the
// first turn of each channel; `env` is added to the harness's environment.
export async function startChannelHarness(relay, script, args = [],
  { channelCount = 1, agentCommand, memory = false, env = {} } = {}) {
  await relay.reset();
  const agent = keys();
  const owner = party(keys().hex);
  const channels = Array.from({ length: channelCount }, (_, i) =>
    ({ id: crypto.randomUUID(), name: i === 0 ? 'ops' : `ops-${i + 1}`, about: 'Ops room.\n  Deploys go here.' }));
  await relay.channels(channels.map((c) => ({ ...c, members: [agent.pub, owner.pk] })));
  const h = startHarness(relay, agent, {
    args: ['--agent-owner', owner.pk, '--no-presence', '--no-base-prompt', ...(memory ? [] : ['--no-memory']),
      '--system-prompt', 'Answer briefly.',
      ...args],
    script: { initialize: { protocolVersion: 1 }, ...script },
    agentCommand,
    env,
  });
  for (const c of channels) await h.waitLog(`subscribed to channel ${c.id}`);
  const record = join(h.dir, 'record.jsonl');
  const prompts = () => promptTexts(record);
  return {
    agent, owner, channels, channel: channels[0], h, record, prompts,
    // The owner's message to the agent, top-level unless tags say otherwise.
    message: (content, { createdAt = now(), tags = [], channel = channels[0] } = {}) =>
      signed(owner, 9, [['h', channel.id], ...tags, ['p', agent.pub]], content, createdAt),
    send: (...events) => relay.seed(events, { verify: true }),
    waitPrompts: (n) => waitFor(() => prompts().length >= n, { ...SLOW, what: () => `${n} prompt(s)\n${h.stdout()}` }),
    // Until the harness has logged `n` lines matching `pattern` (a RegExp
    // with the g flag).
    waitLogged: (pattern, n = 1) => waitFor(() => (h.stdout().match(pattern) ?? []).length >= n,
      { ...SLOW, what: () => `${n} × ${pattern}\n${h.stdout()}` }),
    // Lets a turn held by a `waitForFile` step go (the agent runs in h.dir).
    release: (name) => writeFileSync(join(h.dir, name), ''),
  };
}
