// WebSocket endpoints by path. A handler class gets (relay, ws, info) and is
// started with the scripted "connect" rule, if any.
import { NostrConnection } from './nostr.mjs';
import { HuddleAudioConnection } from './huddle.mjs';

export const wsRoutes = [
  { path: '/', handler: NostrConnection },
  { pattern: /^\/huddle\/[^/]+\/audio$/, handler: HuddleAudioConnection },
];

export function findWsRoute(table, path) {
  return table.find((r) => (r.path !== undefined ? r.path === path : r.pattern.test(path)));
}
