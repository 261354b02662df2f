#!/usr/bin/env bash
# The collaboration road of `make demo`: a repository bound to a channel and
# guarded, a project that makes the channel its home, an issue filed in the
# channel, a patch made by git and read back, a pull request naming a branch
# of a real repository, and a workflow run. Arguments: the bin directory and
# the relay's WebSocket URL. Exits non-zero when a step fails.
set -uo pipefail
bin=$(cd "$1" && pwd)
url=$2
key=2222222222222222222222222222222222222222222222222222222222222222
channel=5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VORN_PRIVATE_KEY=$key VORN_RELAY_URL=$url
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=Demo GIT_AUTHOR_EMAIL=demo@example.org \
  GIT_COMMITTER_NAME=Demo GIT_COMMITTER_EMAIL=demo@example.org
failed=0
show() { cut -c1-150 | sed 's/^/   /'; }
step() {
  echo "\$ vorn $*"
  "$bin/vorn" "$@" 2>&1 | show
  local status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || { echo "   exit status $status"; failed=1; }
}

step repos create --id demo-app --name "Demo App" --channel "$channel"
step repos protect set --id demo-app --ref refs/heads/main --no-force-push --push admin
step projects create demo --repo demo-app --channel "$channel" --name "Demo"
echo "\$ vorn issues create --channel $channel --title ... --content -   (the channel's project finds the repository)"
printf 'The greeting lacks punctuation.\n' |
  "$bin/vorn" issues create --channel "$channel" --title "Greeting lacks punctuation" --content - 2>&1 | show
[ "${PIPESTATUS[1]}" -eq 0 ] || failed=1
owner=$("$bin/vorn" repos list | sed -n 's/.*"pubkey":"\([0-9a-f]\{64\}\)".*/\1/p' | head -1)

git init -q -b main "$work/app" && cd "$work/app" || exit 1
echo hello >greet.txt && git add greet.txt && git commit -q -m greet
git init -q --bare "$work/app.git" && git push -q "$work/app.git" main
git switch -q -c punctuate && echo 'hello!' >greet.txt && git commit -q -am "Punctuate the greeting"
git push -q "$work/app.git" punctuate
echo "\$ git format-patch -1 HEAD --stdout | vorn patches send --repo-owner <owner> --repo-id demo-app --patch-file - --root"
sent=$(git format-patch -1 HEAD --stdout |
  "$bin/vorn" patches send --repo-owner "$owner" --repo-id demo-app --patch-file - --root --commit "$(git rev-parse HEAD)")
echo "$sent" | show
patch_id=$(sed -n 's/.*"event_id":"\([0-9a-f]*\)".*/\1/p' <<<"$sent")
echo "\$ vorn patches get --event <id>   (the patch as git wrote it)"
"$bin/vorn" patches get --event "$patch_id" | node -e "
let s = ''; process.stdin.on('data', (d) => { s += d; }).on('end', () => {
  for (const line of JSON.parse(s)[0].content.split('\n').slice(0, 4)) console.log('   ' + line); });" || failed=1
step pr open --repo-owner "$owner" --repo-id demo-app --subject "Punctuate the greeting" --body "Adds the missing mark." \
  --commit "$(git rev-parse HEAD)" --clone "file://$work/app.git" --branch-name punctuate
echo "\$ git ls-remote <clone url>   (the branch the pull request names)"
git ls-remote "file://$work/app.git" punctuate | show
cd - >/dev/null || exit 1

echo "\$ vorn workflows create --channel $channel --yaml ..."
created=$("$bin/vorn" workflows create --channel "$channel" --yaml $'name: nightly\nsteps:\n  - run: make test\n')
echo "$created" | show
workflow=$(sed -n 's/.*"workflow_id":"\([0-9a-f-]*\)".*/\1/p' <<<"$created")
step workflows trigger --workflow "$workflow" --inputs '{"branch":"main"}'
step workflows runs --workflow "$workflow"
exit "$failed"
