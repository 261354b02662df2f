// What the dev relay saw since a mark: its requests and the events published
// to it (each checked with nostr-tools), and a signer for test parties.
import assert from 'node:assert/strict';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils';

export const party = (skHex) => ({ skHex, pk: getPublicKey(hexToBytes(skHex)) });

export function signed(p, kind, tags, content = '', createdAt = 1700000000) {
  return finalizeEvent({ kind, created_at: createdAt, tags, content }, hexToBytes(p.skHex));
}

// Waits into the next second of the clock. A replaceable event replaces the
// last one only when it is newer; two in one second tie, and the relay then
// keeps the lower id.
export const nextSecond = () => new Promise((resolve) => setTimeout(resolve, 1005 - (Date.now() % 1000)));

// watchRelay(() => relay): the relay is looked up on each call, so it may be
// started after the watch is made.
export function watchRelay(getRelay) {
  let seenRequests = 0;
  let seenPublished = 0;
  const watch = {
    async mark() {
      seenRequests = (await getRelay().requests()).length;
      seenPublished = (await getRelay().published()).length;
    },
    // The relay's requests since the mark: method, path and body.
    async traffic() {
      return (await getRelay().requests())
        .slice(seenRequests)
        .map((r) => ({ method: r.method, path: r.path, body: r.body ?? '' }));
    },
    async published() {
      const events = (await getRelay().published()).slice(seenPublished);
      for (const ev of events) assert.ok(verifyEvent(ev), `nostr-tools verifies ${ev.id}`);
      return events;
    },
    async onlyPublished() {
      const events = await watch.published();
      assert.equal(events.length, 1);
      return events[0];
    },
  };
  return watch;
}
