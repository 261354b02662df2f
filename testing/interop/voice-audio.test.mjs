// The voice library's audio against real speech: espeak-ng's WAV and the
// forms sox gives it, converted to 48 kHz mono and compared with sox's own
// conversion (an independent resampler); the speech request against the
// stand-in speech service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { synthesize, wavChunks, startSpeechService } from '../speech/speech.mjs';
import { bestLag, readF32 } from '../lib/ogg-opus.mjs';
import { voiceJob, voiceJobSync } from '../lib/voice-driver.mjs';

const TEXT = 'The build is green. I fixed the flaky test and pushed the branch for review.';
let dir;
let service;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vorn-voice-audio-'));
  service = await startSpeechService({ token: 'tok-1' });
});
after(async () => {
  await service.stop();
  rmSync(dir, { recursive: true, force: true });
});

function fmt(file) {
  const f = wavChunks(file).find((c) => c.id === 'fmt ').body;
  return { tag: f.readUInt16LE(0), channels: f.readUInt16LE(2), rate: f.readUInt32LE(4), bits: f.readUInt16LE(14) };
}

function monoFrames(file) {
  const { channels, bits } = fmt(file);
  const data = wavChunks(file).filter((c) => c.id === 'data').pop().body;
  return Math.ceil(Math.floor(data.length / (bits / 8)) / channels);
}

function convert(name, file) {
  const wav = join(dir, `${name}.wav`);
  const out = join(dir, `${name}.f32`);
  writeFileSync(wav, file);
  const r = voiceJobSync(['convert', wav, out]);
  return r.error ? r : { ...r, pcm: readF32(readFileSync(out)) };
}

// sox's own conversion of the same file: 48 kHz, one channel, float.
function soxConversion(file, name) {
  const wav = join(dir, `${name}-sox-in.wav`);
  writeFileSync(wav, file);
  return readF32(execFileSync('sox', [wav, '-r', '48000', '-c', '1', '-e', 'floating-point', '-b', '32', '-t', 'raw', '-']));
}

test('espeak-ng speech and its reshaped forms convert like sox converts them, by the length rule', () => {
  const plain = synthesize(TEXT, 'espeak');
  assert.deepEqual(fmt(plain), { tag: 1, channels: 1, rate: 22050, bits: 16 });
  const reference = convert('espeak', plain).pcm;
  const cases = [
    { variant: 'espeak', format: { tag: 1, channels: 1, rate: 22050, bits: 16 } },
    { variant: 'stereo-44k', format: { tag: 1, channels: 2, rate: 44100, bits: 16 } },
    { variant: 'extensible', format: { tag: 0xfffe, channels: 3, rate: 22050, bits: 16 } },
    { variant: 'odd-chunks', format: { tag: 1, channels: 1, rate: 22050, bits: 16 }, same: true },
    // sox reads the first "data" chunk: its reference is the plain file.
    { variant: 'two-data', format: { tag: 1, channels: 1, rate: 22050, bits: 16 }, same: true, soxInput: plain },
  ];
  for (const c of cases) {
    const file = synthesize(TEXT, c.variant);
    assert.deepEqual(fmt(file), c.format, c.variant);
    const ours = convert(c.variant, file);
    assert.equal(ours.error, undefined, `${c.variant}: ${JSON.stringify(ours.error)}`);
    const n = monoFrames(c.soxInput ?? file);
    assert.equal(ours.samples, Math.ceil((48000 / c.format.rate) * n), `${c.variant}: length rule`);
    const sox = soxConversion(c.soxInput ?? file, c.variant);
    assert.ok(Math.abs(sox.length - ours.samples) <= 1, `${c.variant}: sox gives ${sox.length}, we ${ours.samples}`);
    const { lag, r } = bestLag(sox, ours.pcm, 4);
    assert.equal(lag, 0, `${c.variant}: aligned with sox`);
    assert.ok(r > 0.999, `${c.variant}: correlation with sox ${r}`);
    if (c.same) assert.deepEqual(ours.pcm, reference, `${c.variant}: the speech alone is decoded`);
  }
  // 22050 Hz: the double-precision product lands just above the whole number.
  const samples = Buffer.alloc(22050 * 2);
  const one = Buffer.concat([plain.subarray(0, 36), Buffer.from('data'), Buffer.alloc(4), samples]);
  one.writeUInt32LE(samples.length, 40);
  assert.equal(convert('one-second', one).samples, 48001);
});

test('forms the speech path cannot take fail with their texts', () => {
  const cases = [
    { variant: 'streamed', text: 'chunk extends past end of file' },
    { variant: '8bit', text: 'unsupported bit depth 8; only 16-bit PCM is supported' },
    { variant: 'float', text: 'unsupported WAV format tag 0x0003; only 16-bit PCM is supported' },
  ];
  for (const c of cases) {
    const r = convert(c.variant, synthesize(TEXT, c.variant));
    assert.deepEqual(r.error, { kind: 'WavInput', message: `invalid wav input: ${c.text}`, text: c.text }, c.variant);
  }
});

test('the speech request posts the text with its bearer token and converts the real answer', async () => {
  const env = { VORN_TTS_KX_URL: service.speechUrl, VORN_TTS_KX_TOKEN: 'tok-1', VORN_TTS_KX_MODEL: 'espeak' };
  const out = join(dir, 'synth.f32');
  const r = await voiceJob(['synth', TEXT, out], env);
  const expected = convert('synth-ref', synthesize(TEXT)).pcm;
  assert.equal(r.samples, expected.length);
  assert.deepEqual(readF32(readFileSync(out)), expected);
  const [req] = service.requests;
  assert.equal(req.method, 'POST');
  assert.equal(req.headers.authorization, 'Bearer tok-1');
  assert.equal(req.headers['content-type'], 'application/json');
  assert.equal(req.body, JSON.stringify({ model: 'espeak', input: TEXT, response_format: 'wav' }));

  const cases = [
    { name: 'wrong token', env: { VORN_TTS_KX_TOKEN: 'nope' },
      message: `tts request failed: KX TTS ${service.speechUrl} returned 401 Unauthorized: bad token` },
    { name: 'no token', env: { VORN_TTS_KX_TOKEN: undefined },
      message: 'configuration error: VORN_TTS_KX_TOKEN is not set' },
    { name: 'plain http off this machine', env: { VORN_TTS_KX_URL: 'http://speech.example.com/v1/audio/speech' },
      message: 'configuration error: VORN_TTS_KX_URL would send the bearer token unencrypted to speech.example.com, '
        + 'which is not this machine; use https (plain http is accepted only for loopback hosts)' },
    { name: 'service error', script: { status: 503, body: ' busy \n' },
      message: `tts request failed: KX TTS ${service.speechUrl} returned 503 Service Unavailable: busy` },
    { name: 'a WAV the path cannot take', script: { variant: 'float' },
      message: 'invalid wav input: unsupported WAV format tag 0x0003; only 16-bit PCM is supported' },
  ];
  for (const c of cases) {
    service.scripts = c.script ? [c.script] : [];
    const caseEnv = { ...env, ...c.env };
    for (const [k, v] of Object.entries(caseEnv)) if (v === undefined) delete caseEnv[k];
    const got = await voiceJob(['synth', TEXT], caseEnv);
    assert.equal(got.error?.message, c.message, c.name);
  }
  const sent = service.requests.length;
  await voiceJob(['synth', TEXT], { ...env, VORN_TTS_KX_URL: 'http://speech.example.com/x' });
  assert.equal(service.requests.length, sent, 'a refused URL is never asked');
});
