// Media store: PUT /upload and /media/upload, GET /media/<sha256>[.ext].
import { createHash } from 'node:crypto';
import { checkBlossom } from '../auth/blossom.mjs';
import { blobDescriptor } from '../core/blobs.mjs';
import { json, error } from './util.mjs';

const SEGMENT = /^([0-9a-f]{64})(\.thumb\.jpg|\.[a-z0-9]{1,8})?$/;

export function upload(ctx) {
  const { req, body, relay } = ctx;
  const sha256 = createHash('sha256').update(body).digest('hex');
  const claimed = req.headers['x-sha-256'];
  if (claimed !== undefined && claimed.toLowerCase() !== sha256) return error(400, 'X-SHA-256 does not match the body');
  const auth = checkBlossom({ header: req.headers.authorization, verb: 'upload', sha256, hostHeader: req.headers.host });
  ctx.record.authPubkey = auth.pubkey;
  if (auth.error) return error(401, auth.error);
  if (body.length === 0) return error(400, 'empty upload');
  const type = (req.headers['content-type'] ?? 'application/octet-stream').split(';')[0].trim().toLowerCase();
  const blob = relay.blobs.put(sha256, body, type);
  return json(200, blobDescriptor(blob, ctx.httpBase));
}

export function download(ctx, [segment]) {
  const m = SEGMENT.exec(segment);
  if (!m) return error(400, 'media path must be sha256, sha256.ext, or sha256.thumb.jpg');
  if (ctx.req.headers.authorization !== undefined) {
    const auth = checkBlossom({ header: ctx.req.headers.authorization, verb: 'get', hostHeader: ctx.req.headers.host });
    ctx.record.authPubkey = auth.pubkey;
    if (auth.error) return error(401, auth.error);
  }
  const blob = m[2] === '.thumb.jpg' ? undefined : ctx.relay.blobs.get(m[1]);
  if (!blob) return error(404, 'blob not found');
  return { status: 200, headers: { 'content-type': blob.type }, body: blob.data };
}
