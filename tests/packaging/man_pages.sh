#!/usr/bin/env bash
# Every program has its manual page and the data files theirs; each renders without a warning.
set -euo pipefail
man_dir=$1
fail=0
pages=()
for program in hdrtab listimport textimport splitchat splitsetup nodebridge acctmig userexport \
               ansiview charchart fossilcheck boxcheck orbit-kernel orbit-door; do
  pages+=("$man_dir/$program.1")
done
for data in mails.msg files.dat users.dat ch_swap.krl orbit-fossil; do
  pages+=("$man_dir/$data.5")
done
# Pages added beside these are rendered too.
for page in "$man_dir"/*.[1-8]; do
  case " ${pages[*]} " in *" $page "*) ;; *) pages+=("$page") ;; esac
done

render() {  # page: the warnings of groff, with tbl where the page asks for it
  local opts=(-man -ww -z)
  head -n1 "$1" | grep -q "^'\\\\\" t" && opts=(-t "${opts[@]}")
  groff "${opts[@]}" "$1" 2>&1 >/dev/null
}

# A page with a fault must be caught, or the check below proves nothing.
broken=$(mktemp)
trap 'rm -f "$broken"' EXIT
printf '.TH BROKEN 1\n.SH NAME\nbroken \\- x\n.XYZ undefined\n\\*[nostring]\n' > "$broken"
if [ -z "$(render "$broken")" ]; then
  echo "groff reports no warning for a broken page: the check cannot work" >&2
  exit 1
fi

for page in "${pages[@]}"; do
  if [ ! -f "$page" ]; then
    echo "missing: $page" >&2
    fail=1
    continue
  fi
  warnings=$(render "$page")
  if [ -n "$warnings" ]; then
    echo "== $page" >&2
    echo "$warnings" >&2
    fail=1
  fi
  # The same check as the package's linter, where man is there: the page at the terminal's width.
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
    if [ -n "$warnings" ]; then
      echo "== $page (man)" >&2
      echo "$warnings" >&2
      fail=1
    fi
  fi
done
[ "$fail" -eq 0 ] && echo "${#pages[@]} manual pages render without a warning"
exit "$fail"
