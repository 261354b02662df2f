// Real git repositories in a scratch directory for the collaboration tests,
// with nothing of the machine's own git configuration taking part.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const gitEnv = {
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_AUTHOR_NAME: 'Ana Lopes',
  GIT_AUTHOR_EMAIL: 'ana@example.org',
  GIT_COMMITTER_NAME: 'Ana Lopes',
  GIT_COMMITTER_EMAIL: 'ana@example.org',
  GIT_AUTHOR_DATE: '1700000000 +0100',
  GIT_COMMITTER_DATE: '1700000000 +0100',
};

// git in `cwd`: its stdout as it came; a failure throws with git's stderr.
export function gitRaw(cwd, ...args) {
  const r = spawnSync('git', args, { cwd, env: { PATH: process.env.PATH, ...gitEnv }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The same, trimmed.
export const git = (cwd, ...args) => gitRaw(cwd, ...args).trim();

// A scratch directory removed by `done()`.
export function scratch(prefix = 'vorn-git-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, done: () => rmSync(dir, { recursive: true, force: true }) };
}

// A repository with two commits on "main" (a file made, then changed):
// {dir, base, head} with the commits' ids.
export function twoCommitRepo(dir, objectFormat = 'sha1') {
  mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main', `--object-format=${objectFormat}`, '.');
  writeFileSync(join(dir, 'greet.txt'), 'hello\n');
  git(dir, 'add', 'greet.txt');
  git(dir, 'commit', '-q', '-m', 'greet');
  const base = git(dir, 'rev-parse', 'HEAD');
  writeFileSync(join(dir, 'greet.txt'), 'hello, world\n');
  writeFileSync(join(dir, 'notes.md'), '# Notes\n"quoted" and \\ back\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-q', '-m', 'Greet the world', '-m', 'With notes.');
  return { dir, base, head: git(dir, 'rev-parse', 'HEAD') };
}
