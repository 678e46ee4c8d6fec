#!/usr/bin/env bash
# The command lines of USAGE.txt and the batch file every-user.cmd, run as
# written under Wine with the vendor key present, partly present (a part of
# its tree left, as a removal that stopped leaves it) and absent, what each
# prints and its exit code checked; and the text of both, which Wine cannot
# test:
#
#   usage_test.sh CASE RUNTIME EXE
#
# EXE is a build of the product that RUNTIME runs (see tools/wine.sh); the
# checks of the text take neither. In USAGE.txt a recipe is a line that ends
# in "(cmd):" and the indented line below it; the text before " (cmd):"
# names it, and `recipes` below says which case runs it. A recipe this test
# does not know, or one it knows that USAGE.txt no longer has, fails the
# check of the text. Each recipe runs from a batch file of its own, as cmd
# runs a pasted line. See lib/cases.sh for how to run one case.
#
# The cases share nothing but may share a prefix: each first removes what
# any case here can leave in it (clean_prefix), and leaves it so when it
# passes.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tools/lib/vendor.sh
source "$root/tools/lib/vendor.sh"

usage_txt=$root/USAGE.txt
every_user_cmd=$root/every-user.cmd
vendor="HKCU\\$vendor_key"
lookalike="HKCU\\$vendor_key Tools"
program_data_folder='%ProgramData%\remove-vendor-key'
# That folder as every-user.cmd names it under Wine, as on Windows.
wine_folder='C:\ProgramData\remove-vendor-key'

# Every recipe USAGE.txt has, by its name, and the case that runs it.
declare -A recipes=(
  ["Install command, as the user"]=install_command_removes_the_key
  ["Detection command, as the user"]=detection_command_says_removed_exactly_when_the_key_is_gone
  ["Install command for every user, as administrator or SYSTEM"]=every_user_install_registers_the_exe_each_logon_runs
  ["Detection command for every user"]=every_user_install_registers_the_exe_each_logon_runs
  ["Uninstall command for every user, as administrator or SYSTEM"]=every_user_install_registers_the_exe_each_logon_runs
  ["Task action"]=task_action_removes_the_key
)

# recipe NAME: the lines of the recipe NAME, one a line, without CR.
recipe() {
  recipe_lines | awk -F '\t' -v name="$1" '$1 == name { print $2 }'
}

# recipe_lines: "NAME<TAB>LINE" for every line of every recipe in USAGE.txt,
# and "NAME<TAB>" for a recipe with no line.
recipe_lines() {
  tr -d '\r' <"$usage_txt" | awk '
    / \(cmd\):$/ {
      if (name != "" && !lines) print name "\t"
      name = $0; sub(/ \(cmd\):$/, "", name); sub(/^ +/, "", name)
      lines = 0; next
    }
    name != "" && /^    [^ ]/ { sub(/^    /, ""); print name "\t" $0; lines++; next }
    name != "" { if (!lines) print name "\t"; name = "" }
    END { if (name != "" && !lines) print name "\t" }'
}

# every_user_setting NAME: what every-user.cmd sets NAME to (set "NAME=...").
every_user_setting() {
  tr -d '\r' <"$every_user_cmd" | sed -n "s/^set \"$1=\\(.*\\)\"\$/\\1/p"
}

# --- the text ---------------------------------------------------------------
# Each check reads $usage_txt and $every_user_cmd, says what is wrong, and
# returns 1 for it; the_checks_of_the_text_fail_on_each_fault feeds them
# faulty copies.

# Every recipe is known to this test and every known one is there, each one
# line, as a tool's field for a command takes one; and no line uses && or
# ||, which Wine's cmd runs whatever the exit code, so that no test here
# could tell them apart.
check_recipes() {
  local name line bad=0 listed
  listed=$(recipe_lines)
  while IFS=$'\t' read -r name line; do
    if [[ -z ${recipes[$name]+known} ]]; then
      echo "USAGE.txt has the recipe \"$name (cmd):\", which usage_test.sh" \
        "does not run: add it to \`recipes\` there"
      bad=1
    elif [[ " ${cases[*]} " != *" ${recipes[$name]} "* ]]; then
      echo "usage_test.sh: \"$name\" is for ${recipes[$name]}, which is no case"
      bad=1
    fi
    if [[ -z $line ]]; then
      echo "USAGE.txt: \"$name (cmd):\" has no indented line below it"
      bad=1
    fi
    if [[ $line == *'&&'* || $line == *'||'* ]]; then
      echo "USAGE.txt: \"$name\" uses && or ||, which Wine's cmd cannot test:" \
        "$line"
      bad=1
    fi
  done <<<"$listed"
  while read -r name; do
    echo "USAGE.txt: \"$name (cmd):\" has more than one line; a tool's field" \
      "for a command takes one"
    bad=1
  done < <(cut -f 1 <<<"$listed" | sort | uniq -d)
  for name in "${!recipes[@]}"; do
    if ! grep -qxF -- "$name" < <(cut -f 1 <<<"$listed"); then
      echo "USAGE.txt no longer has the recipe \"$name (cmd):\""
      bad=1
    fi
  done
  return "$bad"
}

# Every reg line of the recipes and of every-user.cmd that does not name
# HKEY_CURRENT_USER names the 64-bit view, /reg:64. Run by a 32-bit process
# on 64-bit Windows (a deployment tool's agent, say), reg without it reads
# and writes HKEY_LOCAL_MACHINE\SOFTWARE's 32-bit view, where the detection
# rules do not look. Only 32-bit Wine shows that by running (the Wine cases
# check the view there); the text shows it on every machine.
check_64_bit_view() {
  local bad=0 where line
  while IFS=$'\t' read -r where line; do
    if grep -qiE '(^|[[:space:]&|(])reg(\.exe)?[[:space:]]+[a-z]' <<<"$line" &&
      ! grep -qiE 'HKCU|HKEY_CURRENT_USER' <<<"$line" &&
      ! grep -qiF '/reg:64' <<<"$line"; then
      echo "$where: reg without /reg:64, which a 32-bit process runs on the" \
        "32-bit registry view: $line"
      bad=1
    fi
  done < <(
    recipe_lines | sed 's/^/USAGE.txt, "/; s/\t/"\t/'
    tr -d '\r' <"$every_user_cmd" |
      awk '!/^[[:space:]]*(rem|::)/ { print "every-user.cmd, line " NR "\t" $0 }'
  )
  return "$bad"
}

# The detection rules of USAGE.txt that no test can run (Intune's and
# Configuration Manager's) read what every-user.cmd writes: its component,
# and its version.
check_rules() {
  local bad=0 component version guid line
  component=$(every_user_setting component)
  version=$(every_user_setting version)
  guid=$(grep -o '{[0-9A-Fa-f-]*}$' <<<"$component")
  if [[ -z $guid || -z $version ]]; then
    echo "every-user.cmd sets no component ending in a {GUID}, or no version"
    return 1
  fi
  while read -r line; do
    if [[ $line != "$guid" ]]; then
      echo "USAGE.txt names the component $line, every-user.cmd writes $guid"
      bad=1
    fi
  done < <(tr -d '\r' <"$usage_txt" | grep -oE '\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\}')
  while read -r line; do
    if [[ $line != "$version" ]]; then
      echo "USAGE.txt has a rule for the version $line, every-user.cmd" \
        "writes $version"
      bad=1
    fi
  done < <(tr -d '\r' <"$usage_txt" |
    sed -n 's/^ *Value: *\([0-9][0-9,]*\)$/\1/p')
  if ! grep -qF "$guid" "$usage_txt"; then
    echo "USAGE.txt has no rule for the component $guid"
    bad=1
  fi
  return "$bad"
}

every_recipe_is_known_and_has_one_line() { check_recipes; }
every_reg_line_off_hkcu_names_the_64_bit_view() { check_64_bit_view; }
the_rules_name_the_component_and_version_every_user_cmd_writes() { check_rules; }

# Each check above fails, for its own reason, on a copy of USAGE.txt or
# every-user.cmd with one fault of the kind it is there for; and passes on
# the copies as they are.
the_checks_of_the_text_fail_on_each_fault() {
  local usage=$tmp/USAGE.txt batch=$tmp/every-user.cmd entry check file \
    change says status
  local faults=(
    # check | file changed | sed script | what the failure must say
    "check_recipes|usage|/^Task action (cmd):/,/^ *\$/d|no longer has the recipe \"Task action (cmd):\""
    "check_recipes|usage|s/^Task action (cmd):/Logon action (cmd):/|\"Logon action (cmd):\", which usage_test.sh does not run"
    "check_recipes|usage|/^Task action (cmd):/{n;p}|\"Task action (cmd):\" has more than one line"
    "check_recipes|usage|/^Install command, as the user (cmd):/{n;s/\$/ \\&\\& echo done/}|uses && or ||"
    "check_64_bit_view|usage|/^Detection command for every user (cmd):/{n;s# /reg:64##}|USAGE.txt, \"Detection command for every user\": reg without /reg:64"
    "check_64_bit_view|batch|/StubPath/s# /reg:64##|every-user.cmd, line"
    "check_rules|usage|s/^\\( *Value: *\\)1,0\$/\\11,1/|a rule for the version 1,1"
    "check_rules|batch|s/{0FE5BED8-/{1FE5BED8-/|every-user.cmd writes {1FE5BED8-"
  )
  for check in check_recipes check_64_bit_view check_rules; do
    cp "$root/USAGE.txt" "$usage"
    cp "$root/every-user.cmd" "$batch"
    (usage_txt=$usage every_user_cmd=$batch "$check") >"$tmp/check.log" ||
      { echo "FAILED: $check fails on the files as they are:"; show "$tmp/check.log"; return 1; }
  done
  for entry in "${faults[@]}"; do
    IFS='|' read -r check file change says <<<"$entry"
    cp "$root/USAGE.txt" "$usage"
    cp "$root/every-user.cmd" "$batch"
    if [[ $file == usage ]]; then file=$usage; else file=$batch; fi
    sed -i -e "$change" "$file"
    if cmp -s "$file" "$root/${file##*/}"; then
      fail "the fault \"$change\" changed nothing in ${file##*/}"
    fi
    status=0
    (usage_txt=$usage every_user_cmd=$batch "$check") >"$tmp/check.log" || status=$?
    echo "$check, with \"$change\" in ${file##*/}: exit code $status"
    show "$tmp/check.log"
    ((status != 0)) || fail "$check passed with \"$change\" in ${file##*/}"
    has "$tmp/check.log" "$says"
  done
}

# --- Wine: the only functions that call it ---------------------------------

# start_prefix RUNTIME: the run's prefix (cases.sh's run_prefix); skips
# where RUNTIME cannot run.
start_prefix() {
  run_prefix "$1"
}

# in_wine DIR PROGRAM [ARG...]: PROGRAM in the case's prefix, with DIR as
# its current folder.
in_wine() {
  local dir=$1
  shift
  (cd "$dir" && "$wine" run "$runtime" "$prefix" "$@" </dev/null)
}

# ----------------------------------------------------------------------------

# run_lines DIR < LINES: the lines, from a batch file in DIR with DIR as the
# current folder; their output, without CR, in $tmp/out and $tmp/err, the
# batch file's exit code in $status, and the lines in $ran, which names the
# run in a failure until `said` names it better.
run_lines() {
  ran=$(cat)
  printf '@echo off\r\n%s\r\n' "${ran//$'\n'/$'\r\n'}" >"$1/recipe.cmd"
  status=0
  in_wine "$1" cmd /c recipe.cmd >"$tmp/out.raw" 2>"$tmp/err.raw" || status=$?
  tr -d '\r' <"$tmp/out.raw" >"$tmp/out"
  tr -d '\r' <"$tmp/err.raw" >"$tmp/err"
  rm -f "$1/recipe.cmd"
}

# run_recipe NAME DIR [WHAT]: the recipe NAME, as run_lines runs lines, from
# DIR; says what it printed and its exit code, WHAT naming the run.
run_recipe() {
  local lines
  lines=$(recipe "$1")
  [[ -n $lines ]] || fail "USAGE.txt has no recipe \"$1 (cmd):\""
  run_lines "$2" <<<"$lines"
  said "\"$1\"${3:+, $3}" "$lines"
}

# said WHAT LINES: what the run of LINES printed, and its exit code; WHAT
# names the run from then on.
said() {
  ran=$1
  echo "$1:"
  awk '{ print "    " $0 }' <<<"$2"
  if [[ -s $tmp/out ]]; then
    echo "  exit code $status; printed:"
    show "$tmp/out"
  else
    echo "  exit code $status; printed nothing"
  fi
  if [[ -s $tmp/err ]]; then
    echo "  and on stderr:"
    show "$tmp/err"
  fi
}

# exits_with CODE: the last run exited with CODE.
exits_with() {
  ((status == $1)) || fail "exit code $status, expected $1"
}

# printed TEXT: the last run printed TEXT on stdout, and nothing else, on
# stderr nothing at all ("" for nothing on either); a failure names the
# first line that differs.
printed() {
  local want=() got=() n
  [[ -z $1 ]] || mapfile -t want <<<"$1"
  mapfile -t got <"$tmp/out"
  for ((n = 0; n < ${#want[@]} || n < ${#got[@]}; n++)); do
    if [[ $(quoted "${got[@]:n:1}") != "$(quoted "${want[@]:n:1}")" ]]; then
      fail "$ran: line $((n + 1)) of what it printed is" \
        "$(quoted "${got[@]:n:1}"), expected $(quoted "${want[@]:n:1}")"
    fi
  done
  [[ ! -s $tmp/err ]] ||
    fail "$ran: it printed on stderr \"$(cat "$tmp/err")\", expected nothing"
}

# quoted [LINE]: LINE in quotes, or, without it, "nothing".
quoted() {
  if (($#)); then printf '"%s"' "$1"; else printf nothing; fi
}

present() { in_wine "$tmp" reg query "$@" >/dev/null 2>&1; }

# keys_are KEY=STATE...: each KEY (with " /reg:NN" after it for a view) is
# present or absent, as STATE says; read in one run of cmd, for the run of
# each Wine program costs more than the reads.
keys_are() {
  local pair lines=() want=()
  for pair in "$@"; do
    lines+=("reg query ${pair%=*} >nul 2>&1"
      "if errorlevel 1 echo absent"
      "if not errorlevel 1 echo present")
    want+=("${pair##*=}")
  done
  mkdir -p "$tmp/keys"
  printf '%s\n' "${lines[@]}" | run_lines "$tmp/keys"
  local got
  got=$(paste -sd ' ' "$tmp/out")
  [[ $got == "${want[*]}" ]] || fail "expected ${*}; reg query found: $got"
}

# clean_prefix: the prefix without anything a case here leaves in it: the
# vendor key and its look-alike, every-user.cmd's component in both views,
# and the folder in %ProgramData%.
clean_prefix() {
  local component
  component=$(every_user_setting component)
  mkdir -p "$tmp/clean"
  run_lines "$tmp/clean" <<LINES
reg delete "$vendor" /f >nul 2>&1
reg delete "$lookalike" /f >nul 2>&1
reg delete "$component" /f /reg:64 >nul 2>&1
reg delete "$component" /f /reg:32 >nul 2>&1
if exist "$program_data_folder\\*" rmdir /s /q "$program_data_folder"
if exist "$program_data_folder\\*" echo $program_data_folder is still there
LINES
  [[ ! -s $tmp/out ]] || fail "cleaning the prefix: $(cat "$tmp/out" "$tmp/err")"
  keys_are "\"$vendor\"=absent" "\"$lookalike\"=absent" \
    "\"$component\" /reg:64=absent" "\"$component\" /reg:32=absent"
}

# make_package [EXE]: $tmp/package as a deployment tool unpacks the
# release: the exe (unless EXE is "none") and every-user.cmd, with the CR LF
# line ends the zip gives it; and $tmp/elsewhere, a folder holding nothing.
make_package() {
  mkdir -p "$tmp/package" "$tmp/elsewhere"
  if [[ ${1:-} != none ]]; then cp "$exe" "$tmp/package/remove-vendor-key.exe"; fi
  sed 's/\r$//; s/$/\r/' "$every_user_cmd" >"$tmp/package/every-user.cmd"
}

# key STATE: the vendor key present (a tree of keys with values), partly
# present (one sub-key of it left, as a removal that stopped leaves it) or
# absent; a look-alike key beside it each time.
key() {
  local lines=("reg delete \"$vendor\" /f >nul 2>&1")
  case $1 in
    present | partly)
      lines+=("reg add \"$vendor\\Studio\\Settings\" /v Theme /d Dark /f >nul"
        "reg add \"$vendor\\Updater\" /v Channel /d stable /f >nul"
        "reg add \"$vendor\" /v InstallDir /d C:\\App /f >nul")
      ;;
  esac
  if [[ $1 == partly ]]; then lines+=("reg delete \"$vendor\\Studio\" /f >nul"); fi
  lines+=("reg add \"$lookalike\" /v Keep /d yes /f >nul")
  mkdir -p "$tmp/keys"
  printf '%s\n' "${lines[@]}" | run_lines "$tmp/keys"
  [[ ! -s $tmp/err ]] || fail "making the key $1: $(cat "$tmp/err")"
  case $1 in
    present)
      keys_are "\"$vendor\\Studio\\Settings\"=present" "\"$lookalike\"=present" ;;
    partly)
      keys_are "\"$vendor\\Updater\"=present" "\"$vendor\\Studio\"=absent" \
        "\"$lookalike\"=present"
      ;;
    absent) keys_are "\"$vendor\"=absent" "\"$lookalike\"=present" ;;
  esac
}

# removes_the_key NAME DIR: the recipe NAME, run from DIR with the vendor
# key present, partly present and absent, exits with 0 and prints nothing
# each time, as the tools want, and leaves the vendor key absent and the
# look-alike there.
removes_the_key() {
  local state
  for state in present partly absent; do
    key "$state"
    run_recipe "$1" "$2" "the key ${state/partly/partly present}"
    exits_with 0
    printed ""
    keys_are "\"$vendor\"=absent" "\"$lookalike\"=present"
  done
}

install_command_removes_the_key() {
  start_prefix "$1"
  exe=$2
  clean_prefix
  make_package
  removes_the_key "Install command, as the user" "$tmp/package"
  clean_prefix
}

# It prints "removed" and exits with 0 once the key is gone; before, with
# the key there in whole or in part, it prints nothing and exits with 1.
detection_command_says_removed_exactly_when_the_key_is_gone() {
  start_prefix "$1"
  clean_prefix
  mkdir "$tmp/elsewhere"
  local entry state says code
  for entry in "present||1" "partly||1" "absent|removed|0"; do
    IFS='|' read -r state says code <<<"$entry"
    key "$state"
    run_recipe "Detection command, as the user" "$tmp/elsewhere" "the key ${state/partly/partly present}"
    printed "$says"
    exits_with "$code"
  done
  clean_prefix
}

# detects_every_user SAYS CODE [WHEN]: the detection command for every user
# prints SAYS and exits with CODE.
detects_every_user() {
  run_recipe "Detection command for every user" "$tmp/elsewhere" "${3:-}"
  printed "$1"
  exits_with "$2"
}

# installs_every_user [WHEN]: the install command for every user, run from
# the package folder, exits with 0 and says what it did, and nothing else.
installs_every_user() {
  run_recipe "Install command for every user, as administrator or SYSTEM" \
    "$tmp/package" "${1:-}"
  exits_with 0
  printed "every-user.cmd: copied remove-vendor-key.exe to $wine_folder
every-user.cmd: registered it with Active Setup, version $(every_user_setting version): it runs
once for each user, as that user, at their next logon"
}

# component: what every-user.cmd's component holds in the view ($1: 64 or
# 32), from reg query, in $tmp/component; fails where it is absent.
component() {
  local found=0
  in_wine "$tmp" reg query "$(every_user_setting component)" "/reg:$1" \
    >"$tmp/component.raw" 2>/dev/null || found=$?
  tr -d '\r' <"$tmp/component.raw" >"$tmp/component"
  return "$found"
}

# every-user.cmd, from the package folder, copies the exe to %ProgramData%
# and registers Active Setup's component in the 64-bit view, and the
# detection command then says so (before, it says nothing and exits 1). It
# touches no user's key itself. Run again, it exits 0 and writes the same.
# The StubPath it wrote, run as Active Setup runs it at a logon, with the
# package gone, removes the key in each of its states. Its uninstall removes
# the component and the folder, and the detection says nothing again; run
# again, it exits 0.
every_user_install_registers_the_exe_each_logon_runs() {
  start_prefix "$1"
  exe=$2
  clean_prefix
  make_package
  local version stub state unix
  version=$(every_user_setting version)
  detects_every_user "" 1 "before the install"

  key present
  installs_every_user "the first time"
  present "$vendor\\Studio\\Settings"
  component 64 || fail "no component in the 64-bit view"
  echo "the component, in the 64-bit view:"
  show "$tmp/component"
  cp "$tmp/component" "$tmp/component.first"
  grep -qE "^ +Version +REG_SZ +$version\$" "$tmp/component" ||
    fail "no Version $version"
  grep -qE '^ +IsInstalled +REG_DWORD +0x1$' "$tmp/component" ||
    fail "no IsInstalled of 1"
  stub=$(sed -n 's/^ *StubPath *REG_\(EXPAND_\)\{0,1\}SZ *//p' "$tmp/component")
  [[ $stub == '"'*'\remove-vendor-key\remove-vendor-key.exe"' ]] ||
    fail "StubPath is not the exe in the folder, quoted: $stub"
  # A 32-bit Windows has one view, which /reg:32 reads as well.
  if [[ $runtime != win32 ]] && component 32; then
    fail "a component in the 32-bit view too"
  fi
  # The copy is the package's exe, byte for byte.
  unix=$(in_wine "$tmp" winepath -u "${stub//\"/}" | tr -d '\r')
  cmp "$exe" "$unix" || fail "the exe in the folder is not the package's"
  detects_every_user "    Version    REG_SZ    $version" 0 "after the install"

  key partly
  installs_every_user again
  component 64
  diff "$tmp/component.first" "$tmp/component" ||
    fail "the second install changed the component"
  detects_every_user "    Version    REG_SZ    $version" 0 "after the second install"

  # A logon, after the package's folder is gone.
  mv "$tmp/package" "$tmp/package.away"
  for state in present partly absent; do
    key "$state"
    run_lines "$tmp/elsewhere" <<<"$stub"
    said "StubPath, at a logon, the key ${state/partly/partly present}" "$stub"
    exits_with 0
    printed ""
    keys_are "\"$vendor\"=absent" "\"$lookalike\"=present"
  done
  mv "$tmp/package.away" "$tmp/package"

  local time
  for time in "the first time" again; do
    run_recipe "Uninstall command for every user, as administrator or SYSTEM" \
      "$tmp/package" "$time"
    exits_with 0
    printed "every-user.cmd: the Active Setup registration and $wine_folder are gone"
    if component 64 || component 32; then fail "the component is still there"; fi
    run_lines "$tmp/elsewhere" <<<"if exist \"$program_data_folder\\*\" echo still there"
    printed ""
    detects_every_user "" 1 "after the uninstall, $time"
  done
  clean_prefix
}

# every-user.cmd exits with 1, saying why on stderr and registering
# nothing, where it cannot copy the exe: without the exe beside it, or with
# a folder in its place in %ProgramData%, which copy would take the exe
# into. With 2 and its usage for a wrong argument.
every_user_install_fails_and_registers_nothing_where_it_cannot_copy_the_exe() {
  start_prefix "$1"
  exe=$2
  clean_prefix
  make_package none
  local install="Install command for every user, as administrator or SYSTEM"
  run_recipe "$install" "$tmp/package" "no exe beside it"
  exits_with 1
  has "$tmp/err" "no remove-vendor-key.exe beside this file"
  detects_every_user "" 1

  cp "$exe" "$tmp/package/remove-vendor-key.exe"
  run_lines "$tmp/elsewhere" <<<"mkdir \"$program_data_folder\\remove-vendor-key.exe\""
  run_recipe "$install" "$tmp/package" "a folder in the exe's place"
  exits_with 1
  has "$tmp/err" '\remove-vendor-key\remove-vendor-key.exe is a folder; nothing was copied or registered'
  detects_every_user "" 1

  run_lines "$tmp/package" <<<"cmd /c every-user.cmd /frobnicate"
  said "every-user.cmd /frobnicate" "cmd /c every-user.cmd /frobnicate"
  exits_with 2
  has "$tmp/err" "usage: every-user.cmd [/uninstall]"
  clean_prefix
}

# The task's action starts the exe that every-user.cmd left in
# %ProgramData%, after the package is gone.
task_action_removes_the_key() {
  start_prefix "$1"
  exe=$2
  clean_prefix
  make_package
  installs_every_user
  rm -r "$tmp/package"
  removes_the_key "Task action" "$tmp/elsewhere"
  clean_prefix
}

cases=(
  every_recipe_is_known_and_has_one_line
  every_reg_line_off_hkcu_names_the_64_bit_view
  the_rules_name_the_component_and_version_every_user_cmd_writes
  the_checks_of_the_text_fail_on_each_fault
  install_command_removes_the_key
  detection_command_says_removed_exactly_when_the_key_is_gone
  every_user_install_registers_the_exe_each_logon_runs
  every_user_install_fails_and_registers_nothing_where_it_cannot_copy_the_exe
  task_action_removes_the_key
)
run_case "$@"
