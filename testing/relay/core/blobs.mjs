// Content-addressed media store.
export const EXTENSIONS = {
  'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp', 'video/mp4': 'mp4',
};

export class BlobStore {
  constructor() { this.clear(); }
  clear() { this.blobs = new Map(); }
  put(sha256, data, type) {
    const existing = this.blobs.get(sha256);
    if (existing) return existing;
    const blob = { sha256, data, type, size: data.length, uploaded: Math.floor(Date.now() / 1000) };
    this.blobs.set(sha256, blob);
    return blob;
  }
  get(sha256) { return this.blobs.get(sha256); }
  list() { return [...this.blobs.values()].map(({ data, ...meta }) => meta); }
}

// The descriptor our clients read: url, sha256, size, type, uploaded.
export function blobDescriptor(blob, httpBase) {
  const ext = EXTENSIONS[blob.type];
  return {
    url: `${httpBase}/media/${blob.sha256}${ext ? `.${ext}` : ''}`,
    sha256: blob.sha256, size: blob.size, type: blob.type, uploaded: blob.uploaded,
  };
}
