// The stand-in speech service as a process of its own (make demo):
//   node speech/main.mjs [--port N] [--token T] [--variant V] [--exit-with-stdin]
// Prints its speech URL on the first line of standard output.
import { startSpeechService } from './speech.mjs';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const service = await startSpeechService({
  port: Number(opt('--port') ?? 0), token: opt('--token'), variant: opt('--variant'),
});
process.stdout.write(`${service.speechUrl}\n`);
const stop = async () => {
  await service.stop();
  process.exit(0);
};
if (args.includes('--exit-with-stdin')) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
