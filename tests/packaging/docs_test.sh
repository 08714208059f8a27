#!/usr/bin/env bash
# Man pages and shell completions cannot drift from the programs: every option that `--help`
# prints is documented in the man page and offered by the bash and zsh completions. Also
# checks the desktop entries.
#
#   docs_test.sh SOURCE_DIR DROVELIN DROVELIN_RELAY
set -euo pipefail
src=$1
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

options() { "$1" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }

for pair in "$2:drovelin.1" "$3:drovelin-relay.8"; do
  program=${pair%%:*} page=$src/docs/man/${pair##*:}.scd
  name=$(basename "$program")
  opts=$(options "$program")
  [[ $(wc -l <<<"$opts") -ge 5 ]] || fail "$name --help lists too few options: $opts"
  for opt in $opts; do
    grep -qE -- "\\*$opt(\\*|\\[|=)" "$page" || fail "$name: $opt is not in $(basename "$page")"
    grep -q -- "$opt" "$src/packaging/completion/drovelin.bash" || fail "$name: $opt missing in the bash completion"
    grep -q -- "$opt" "$src/packaging/completion/_drovelin" || fail "$name: $opt missing in the zsh completion"
  done
  if command -v scdoc >/dev/null; then
    scdoc <"$page" >/dev/null || fail "scdoc rejects $(basename "$page")"
  fi
done

if command -v bash >/dev/null && [[ -f /usr/share/bash-completion/bash_completion ]]; then
  # The completion as a shell uses it: words after "drovelin receive --".
  got=$(bash -c "source /usr/share/bash-completion/bash_completion
    source '$src/packaging/completion/drovelin.bash'
    COMP_WORDS=(drovelin receive --); COMP_CWORD=2; COMP_LINE='drovelin receive --'; COMP_POINT=\${#COMP_LINE}
    _drovelin drovelin -- receive; printf '%s\n' \"\${COMPREPLY[@]}\"" | sort | tr '\n' ' ')
  [[ $got == "--addr --dir --json --strict --verbose --verify --wait " ]] || fail "bash completion of receive: $got"
fi
if command -v zsh >/dev/null; then
  zsh -n "$src/packaging/completion/_drovelin" || fail "zsh cannot parse _drovelin"
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$src"/packaging/desktop/*.desktop || fail "desktop-file-validate"
else
  fail "desktop-file-validate is missing (desktop-file-utils)"
fi
grep -q '^MimeType=.*inode/directory' "$src/packaging/desktop/drovelin-send.desktop" || fail "Send with Drovelin takes folders"
grep -q '^Exec=drovelin send %F$' "$src/packaging/desktop/drovelin-send.desktop" || fail "Send with Drovelin sends the chosen files"
echo "$failures failed"
((failures == 0))
