// The GIF proxy the information document advertises ("vorn-gif", the "gif"
// descriptor), standing in for the relay's proxy to KLIPY: a small fixed
// catalogue in the provider's answer shape. Request bodies are checked as a
// proxy would check them; tests script other answers and read the recorded
// requests.
import { json, error, parseJsonBody } from './util.mjs';

export const gifDescriptor = { provider: 'klipy', search: '/gif/search', share: '/gif/share' };

const asset = (url, width, height) => ({ url, width, height });
const cdn = (slug, name) => `https://static.klipy.test/${slug}/${name}`;

// Items as the provider sends them, including the ones a client drops: a
// sticker, a GIF with only WebP files, and one with only its md GIF.
export const catalogue = [
  {
    type: 'gif', slug: 'happy-cat-1', title: 'Happy Cat', blur_preview: 'x',
    file: {
      hd: { gif: asset(cdn('happy-cat-1', 'hd.gif'), 640, 480), webp: asset(cdn('happy-cat-1', 'hd.webp'), 640, 480) },
      md: { gif: asset(cdn('happy-cat-1', 'md.gif'), 320, 240), webp: asset(cdn('happy-cat-1', 'md.webp'), 320, 240) },
      sm: { gif: asset(cdn('happy-cat-1', 'sm.gif'), 160, 120), webp: asset(cdn('happy-cat-1', 'sm.webp'), 160, 120) },
      xs: { gif: asset(cdn('happy-cat-1', 'xs.gif'), 80, 60) },
    },
  },
  { type: 'sticker', slug: 'cat-sticker', title: 'Cat sticker', file: { md: { gif: asset(cdn('cat-sticker', 'md.gif'), 100, 100) } } },
  { type: 'gif', slug: 'cat-webp-only', title: 'Cat (webp)', file: { md: { webp: asset(cdn('cat-webp-only', 'md.webp'), 200, 200) } } },
  { type: 'gif', slug: 'dancing-dog', title: '  ', file: { md: { gif: asset(cdn('dancing-dog', 'md.gif'), 480, 270) } } },
  {
    type: 'gif', slug: 'thumbs-up', title: 'Thumbs up',
    file: { hd: { gif: asset(cdn('thumbs-up', 'hd.gif'), 498, 280) }, xs: { webp: asset(cdn('thumbs-up', 'xs.webp'), 90, 50) } },
  },
];

const HEX64 = /^[0-9a-f]{64}$/;

function readBody(ctx, fields) {
  const parsed = parseJsonBody(ctx.body);
  if (parsed.error) return { err: error(400, parsed.error) };
  const body = parsed.value;
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return { err: error(400, 'body must be a JSON object') };
  const keys = Object.keys(body).sort();
  if (keys.join() !== [...fields].sort().join()) return { err: error(400, `body must hold exactly ${fields.join(', ')}`) };
  for (const f of fields) if (typeof body[f] !== 'string') return { err: error(400, `${f} must be a string`) };
  if (!HEX64.test(body.customer_id)) return { err: error(400, 'customer_id must be 64 lowercase hex digits') };
  return { body };
}

// POST {customer_id, locale, query}: titles and slugs holding the query
// (ignoring case), or every item (trending) for an empty query.
export function gifSearch(ctx) {
  const { body, err } = readBody(ctx, ['customer_id', 'locale', 'query']);
  if (err) return err;
  const q = body.query.trim().toLowerCase();
  const data = catalogue.filter((item) => q === '' || item.title.toLowerCase().includes(q) || item.slug.includes(q));
  return json(200, { result: true, data: { data, current_page: 1, per_page: 24, has_next: false } });
}

// POST {customer_id, slug}: the provider notes the share in the user's recents.
export function gifShare(ctx) {
  const { err } = readBody(ctx, ['customer_id', 'slug']);
  if (err) return err;
  return json(200, { result: true });
}
