#!/bin/bash
# tools/catalog-check finds each way a text of the clients can be left out
# of po/en.po: it is run on a copy of the sources and the catalog, clean
# and then with one slip planted at a time, and must say it (status 1,
# the text named) or pass.
#
#   catalog_check_test.sh SOURCE_DIR
set -u
export LC_ALL=C.UTF-8
src=$1
command -v xgettext > /dev/null || { echo "xgettext is not installed (Debian: gettext); skipped"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

# A fresh copy, the slip $2 (a command run in it) planted; the check must
# end with status $3 and say $4 (grep -F) on its standard error.
try() {
  local what=$1 plant=$2 want=$3 says=$4 tree=$work/tree err got
  rm -rf "$tree"
  mkdir -p "$tree/tools"
  cp -r "$src/interp" "$src/printer" "$src/common" "$src/po" "$tree/"
  cp "$src/tools/vigilog" "$src/tools/catalog-check" "$tree/tools/"
  (cd "$tree" && eval "$plant") || { fail "$what: could not plant"; return; }
  err=$("$tree/tools/catalog-check" 2>&1 >/dev/null)
  got=$?
  [ "$got" = "$want" ] || fail "$what: status $got, want $want: $err"
  [ -z "$says" ] || [[ $err == *"$says"* ]] || fail "$what: does not say [$says]: $err"
}

try "the sources as they are" ":" 0 ""
try "a new text of interp" \
  "sed -i 's|^int main(int argc, char\*\* argv) {|static const char* x = tr(\"um texto novo\");\n&|' interp/interp.cpp" \
  1 'msgid "um texto novo"'
try "a text of the table, marked N_" \
  "sed -i 's|N_(\"mostra esta ajuda\")|N_(\"mostra esta ajuda nova\")|' interp/command_table.cpp" \
  1 'msgid "mostra esta ajuda nova"'
try "a new text of the front command" \
  "sed -i 's|^usage() {|usage() {\n  t '\"'\"'um texto novo'\"'\"'|' tools/vigilog" \
  1 'msgid "um texto novo"'
try "a new format of the front command, without c-format" \
  "sed -i 's|^usage() {|usage() {\n  tf '\"'\"'um formato %s'\"'\"' x|' tools/vigilog &&
   printf '\nmsgid \"um formato %%s\"\nmsgstr \"a format %%s\"\n' >> po/en.po" \
  1 '"um formato %s"'
try "a text in Portuguese written without tr" \
  "sed -i 's|^int main(int argc, char\*\* argv) {|static const char* x = \"nada é traduzido\";\n&|' interp/interp.cpp" \
  1 'interp/interp.cpp:'
try "a text in Portuguese of printer written as it is" \
  "sed -i 's|error = tr(\"--exec precisa de um comando\");|error = \"--exec precisa de um comando válido\";|' printer/actions.cpp" \
  1 '"--exec precisa de um comando válido"'
try "a text in Portuguese of the front command echoed without t" \
  "sed -i 's|^usage() {|usage() {\n  echo \"olá\"|' tools/vigilog" \
  1 'tools/vigilog:'
try "an English emptied" \
  "sed -i '/^msgid \"mostra esta ajuda\"/{n;s/.*/msgstr \"\"/}' po/en.po" \
  1 'msgid "mostra esta ajuda"'
try "a format's English with other arguments" \
  "sed -i 's|^msgstr \"line %d: \"|msgstr \"line %s: \"|' po/en.po" \
  1 'msgid "linha %d: "'
try "c-format taken off a format" \
  "awk '/^#, c-format/ { held = \$0; next } held { if (\$0 !~ /^msgid \"linha %d: \"/) print held; held = \"\" } { print }' po/en.po > po/x && mv po/x po/en.po" \
  1 '"linha %d: "'
try "c-format put on a text that is no format" \
  "sed -i 's|^msgid \"mostra esta ajuda\"|#, c-format\n&|' po/en.po" \
  1 '"mostra esta ajuda"'
try "a text the code no longer has" \
  "printf '\nmsgid \"um texto antigo\"\nmsgstr \"an old text\"\n' >> po/en.po" \
  1 'msgid "um texto antigo"'
try "an answer gone from common/protocol.h" \
  "sed -i '/ANS_NO_FILE = /d' common/protocol.h" \
  1 'msgid "O ficheiro não existe.\n"'
# Without the gettext tools: skipped, with the reason.
rm -rf "$work/tree"
mkdir -p "$work/tree/tools"
cp "$src/tools/catalog-check" "$work/tree/tools/"
err=$(PATH=/nonexistent /bin/bash "$work/tree/tools/catalog-check" 2>&1)
got=$?
[ "$got" = 77 ] || fail "without xgettext: status $got, want 77: $err"
[[ $err == *"xgettext is not installed"* ]] || fail "without xgettext: no reason: $err"

[ "$fails" = 0 ] || exit 1
echo "catalog-check: every slip found"
