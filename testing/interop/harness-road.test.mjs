// The whole road through the harness: the owner posts with `vorn messages
// send`, mentioning the agent; vorn-acp hands the turn to the scripted agent,
// whose turn calls the shell tool of vorn-dev-mcp (the harness's MCP server)
// to reply with `vorn messages send`; the reply is on the dev relay, signed
// by the agent (checked by nostr-tools) and threaded to the owner's message.
// SIGTERM then stops the harness in order, leaving no process behind.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { verifyEvent } from 'nostr-tools/pure';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { SLOW, assertOrderlyStop, keys, processesWith, startHarness } from '../lib/harness-run.mjs';
import { describe, live, sessionWatchers } from '../lib/dev-mcp.mjs';
import { vornRunner } from '../lib/vorn-run.mjs';

const channel = '3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a99';
const replyText = 'Done — the build is green.';

// The agent watcher of a harness: its child under the reserved name.
const agentWatchers = (harness) => {
  try {
    return readFileSync(`/proc/${harness}/task/${harness}/children`, 'latin1').trim().split(/\s+/).filter(Boolean)
      .map(Number).filter((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0] === 'vorn-acp (agent watcher)';
        } catch {
          return false;
        }
      });
  } catch {
    return [];
  }
};

test('an owner message reaches the agent, and its reply through the shell tool is on the relay', async () => {
  const relay = await startRelay();
  const agent = keys();
  const owner = keys();
  await relay.channels([{ id: channel, name: 'road', members: [agent.pub, owner.pub] }]);
  // Protocol version 1: the official SDK's version-2 schema refuses the
  // harness's "session/new" (a plain-text "systemPrompt", stdio servers
  // without "type").
  const script = { initialize: { protocolVersion: 1 }, prompts: [{ steps: [{ mcpCall: { tool: 'shell', arguments: {
    command: `vorn messages send --channel {{channel}} --reply-to {{eventId}} --content '${replyText}'` } } }] }] };
  const h = startHarness(relay, agent, { script, args: ['--agent-owner', owner.pub,
    '--mcp-command', `${process.env.VORN_BIN_DIR}/vorn-dev-mcp`] });
  try {
    await h.waitLog(`subscribed to channel ${channel}`);
    const vorn = vornRunner(() => relay, owner.hex);
    const sent = vorn(['messages', 'send', '--channel', channel, '--content', 'please check the build',
      '--mention', agent.pub]);
    assert.equal(sent.status, 0, sent.stderr);
    const asked = (await relay.events()).find((e) => e.pubkey === owner.pub && e.content === 'please check the build');
    assert.ok(asked, 'the owner message is on the relay');

    // The harness itself reacts to the message too; the reply is a message.
    const reply = await waitFor(async () => (await relay.events()).find((e) => e.pubkey === agent.pub &&
      e.kind === asked.kind), { ...SLOW, what: `the agent's reply\n${h.stdout()}` });
    assert.ok(verifyEvent(reply), 'the reply verifies');
    assert.equal(reply.content, replyText);
    assert.equal(reply.kind, asked.kind);
    assert.deepEqual(reply.tags.filter((t) => t[0] === 'h' || t[0] === 'e'),
      [['h', channel], ['e', asked.id, '', 'reply']]);

    // The agent got the owner's message, framed, and its tool call succeeded.
    const records = readFileSync(h.marker, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const prompt = records.find((r) => r.in?.includes('"method":"session/prompt"'));
    assert.ok(prompt && prompt.in.includes(`Event ID: ${asked.id}`), 'the prompt carries the owner event');
    const call = await waitFor(() => readFileSync(h.marker, 'utf8').split('\n').filter(Boolean)
      .map((l) => JSON.parse(l)).find((r) => r.mcpResult || r.mcpError), { what: 'the tool result' });
    assert.equal(call.mcpResult?.isError ?? false, false, JSON.stringify(call));
    assert.equal(JSON.parse(call.mcpResult.content[0].text).exit_code, 0, JSON.stringify(call));

    h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, h, 4902);
  } finally {
    await h.stop();
    await relay.stop();
  }
});

// A stop of the harness while the agent's shell command runs, the command
// forking in every way a command can (in its group, job control, a session
// of its own, a daemon whose parent is gone) and the agent itself having
// started a process in a session of its own. The agent ends its turn only
// after the stop; one agent exits when its input ends, the other goes on
// until it is killed. However the harness stops, SIGKILL included, nothing
// of the agent, its MCP server or their commands runs, and the server's
// directories (the agent's key file among them) and both watchers are gone,
// two seconds after the harness is.
test('any stop of the harness during a shell command that forks leaves nothing of it, and no key file', async () => {
  const command = 'sleep 402 & sleep 404 | cat & bash -c "sleep 405; true" & setsid sleep 406 & ' +
    '(set -m; sleep 407 &); (setsid sh -c "sleep 408 & exit 0" &); sleep 403';
  const figures = [];
  for (const ignoreEndOfInput of [false, true]) {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGKILL']) {
      const what = `${signal}, an agent that ${ignoreEndOfInput ? 'ignores' : 'ends with'} the end of its input`;
      const relay = await startRelay();
      const agent = keys();
      const owner = keys();
      const tmp = mkdtempSync(join(tmpdir(), 'vorn-harness-tmp-'));
      await relay.channels([{ id: channel, name: 'road', members: [agent.pub, owner.pub] }]);
      const script = { initialize: { protocolVersion: 1 }, ignoreEndOfInput, prompts: [{ steps: [
        { grandchild: { detached: true } },
        { mcpCall: { tool: 'shell', arguments: { command, timeout_ms: 600000 }, background: true } },
        { sleepMs: 4000 }] }] };
      const h = startHarness(relay, agent, { script, env: { TMPDIR: tmp, NOSTR_PRIVATE_KEY: agent.hex },
        args: ['--agent-owner', owner.pub, '--mcp-command', `${process.env.VORN_BIN_DIR}/vorn-dev-mcp`] });
      const left = () => processesWith(h.marker).filter(live);
      const sleeps = () => left().map((pid) => {
        try {
          const [cmd, arg] = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
          return cmd === 'sleep' ? Number(arg) : undefined;
        } catch {
          return undefined;
        }
      }).filter(Boolean).sort();
      const ours = () => readdirSync(tmp).filter((n) => n.startsWith('vorn-dev-mcp'));
      try {
        await h.waitLog(`subscribed to channel ${channel}`);
        const watchers = agentWatchers(h.child.pid);
        assert.equal(watchers.length, 1, `${what}: the agent watcher`);
        const vorn = vornRunner(() => relay, owner.hex);
        const sent = vorn(['messages', 'send', '--channel', channel, '--content', 'run it', '--mention', agent.pub]);
        assert.equal(sent.status, 0, sent.stderr);
        await waitFor(() => sleeps().length === 8, { ...SLOW, what: () => `${what}: every sleep: ${sleeps()}` });
        assert.ok(ours().some((d) => existsSync(join(tmp, d, '.nostr-key'))), 'the key file is there while it runs');
        const watched = [...watchers, ...sessionWatchers(tmp)];
        h.child.kill(signal);
        const { code } = await h.exited;
        if (signal !== 'SIGKILL') assert.equal(code, 0, `${what}: ${h.stderr()}`);
        const ended = Date.now();
        const remaining = () => [...left(), ...watched.filter(live)];
        await waitFor(() => remaining().length === 0 && ours().length === 0,
          { timeoutMs: 2000, what: () => `${what}: left running: ${describe(remaining())}, left on disk: ${ours()}` });
        figures.push(`${what}: nothing left ${Date.now() - ended} ms after the harness`);
      } finally {
        await h.stop();
        await relay.stop();
        rmSync(tmp, { recursive: true, force: true });
      }
    }
  }
  console.log(figures.join('\n'));
});
