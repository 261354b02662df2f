// Workflows, which the relay runs. A definition (kind 30620, "d" the
// workflow UUID, "h" its channel) belongs to its author: another author's
// definition of the same workflow is refused, and an update names the
// definition it replaces in "expected-revision". A manual trigger (46020) of
// a defined workflow starts a run: the relay signs a run event (46001, "d"
// the workflow, "e" the trigger) whose content says the run's id, its status
// and the trigger's inputs. A definition holding an "approval:" line waits
// for an approval: the run's content carries the approval token, and an
// approval (46030) or denial (46031) whose "d" is the token's SHA-256 (hex,
// of the token as the relay wrote it) ends it with 46002 or 46003; any
// other run ends at once with 46002.
import { randomUUID } from 'node:crypto';
import { finalizeEvent } from 'nostr-tools/pure';
import { sha256 } from '@noble/hashes/sha256';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils';
import { firstTagValue } from './events.mjs';

export const DEFINITION_KIND = 30620;
export const TRIGGER_KIND = 46020;
export const APPROVE_KIND = 46030;
export const DENY_KIND = 46031;
export const RUN_STARTED_KIND = 46001;
export const RUN_DONE_KIND = 46002;
export const RUN_FAILED_KIND = 46003;

const needsApproval = (definition) => /^\s*approval\s*:/m.test(definition.content);

// A trigger's inputs as the run reports them: its JSON, or its text.
function inputsOf(trigger) {
  if (trigger.content === '') return {};
  try {
    return JSON.parse(trigger.content);
  } catch {
    return trigger.content;
  }
}

export class WorkflowBook {
  constructor(relay) {
    this.relay = relay;
    this.clear();
  }

  clear() {
    this.pending = new Map(); // token hash -> {workflow, runId, trigger}
    this.clock = 0;
  }

  // The stored definition of the workflow, of any author.
  definition(workflow) {
    return this.relay.store.all().find((e) => e.kind === DEFINITION_KIND && firstTagValue(e, 'd') === workflow);
  }

  // Before the event is stored: the refusal's message, or null.
  refusal(ev) {
    const d = firstTagValue(ev, 'd');
    if (ev.kind === DEFINITION_KIND) {
      if (!firstTagValue(ev, 'h')) return 'invalid: a workflow definition names its channel in an "h" tag';
      const head = this.definition(d);
      if (head && head.pubkey !== ev.pubkey) return `restricted: workflow ${d} belongs to another author`;
      const expected = firstTagValue(ev, 'expected-revision');
      if (expected !== undefined && head?.id !== expected) return 'invalid: expected-revision does not name the current definition';
      return null;
    }
    if (ev.kind === TRIGGER_KIND) return this.definition(d) ? null : `invalid: unknown workflow ${d}`;
    if (ev.kind === APPROVE_KIND || ev.kind === DENY_KIND) return this.pending.has(d) ? null : 'invalid: unknown approval token';
    return null;
  }

  // After the event is stored: the answer's message.
  apply(ev) {
    const d = firstTagValue(ev, 'd');
    if (ev.kind === DEFINITION_KIND) return `response:${JSON.stringify({ workflow_id: d })}`;
    if (ev.kind === TRIGGER_KIND) {
      const runId = randomUUID();
      const run = { run_id: runId, status: 'running', inputs: inputsOf(ev) };
      if (needsApproval(this.definition(d))) {
        const token = randomUUID();
        this.pending.set(bytesToHex(sha256(utf8ToBytes(token))), { workflow: d, runId, trigger: ev.id });
        run.status = 'awaiting_approval';
        run.approval_token = token;
        this.sign(RUN_STARTED_KIND, d, ev.id, run);
      } else {
        this.sign(RUN_STARTED_KIND, d, ev.id, run);
        this.sign(RUN_DONE_KIND, d, ev.id, { run_id: runId, status: 'completed' });
      }
    } else if (ev.kind === APPROVE_KIND || ev.kind === DENY_KIND) {
      const { workflow, runId, trigger } = this.pending.get(d);
      this.pending.delete(d);
      const approved = ev.kind === APPROVE_KIND;
      this.sign(approved ? RUN_DONE_KIND : RUN_FAILED_KIND, workflow, trigger,
        { run_id: runId, status: approved ? 'completed' : 'denied', approver: ev.pubkey, note: ev.content });
    }
    return '';
  }

  // A run event under the relay's key, each a second after the last.
  sign(kind, workflow, trigger, content) {
    this.clock = Math.max(Math.floor(Date.now() / 1000), this.clock + 1);
    const tags = [['d', workflow], ['e', trigger]];
    this.relay.store.submit(finalizeEvent({ kind, created_at: this.clock, tags, content: JSON.stringify(content) }, this.relay.selfSecret));
  }
}
