// Endpoints that answer fixed bodies until tests script them: moderation
// lists and the GIF proxy advertised in the information document.
import { json } from './util.mjs';

export const emptyList = () => json(200, []);
export const gifSearch = () => json(200, { data: { data: [] } });
export const gifShare = () => json(200, { accepted: true });
