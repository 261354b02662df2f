// Endpoints that answer fixed bodies until tests script them: moderation
// lists.
import { json } from './util.mjs';

export const emptyList = () => json(200, []);
