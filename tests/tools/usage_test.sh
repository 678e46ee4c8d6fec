#!/usr/bin/env bash
# The command lines of USAGE.txt, run as written under Wine, with the vendor
# key present and with it gone:
#
#   usage_test.sh CASE RUNTIME EXE
#
# EXE is a build of the product that RUNTIME runs (see tools/wine.sh); the
# check of the text, every_recipe_is_known_and_has_lines, takes neither.
# In USAGE.txt a recipe is a line that ends in "(cmd):" and the indented
# lines below it; the text before " (cmd):" names it, and `recipes` below
# says what each must do. A recipe this test does not know, or one it
# knows that USAGE.txt no longer has, fails the check of the text. Each
# recipe runs from a batch file of its own, as cmd runs a pasted line. See
# lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tools/lib/vendor.sh
source "$root/tools/lib/vendor.sh"

usage_txt=$root/USAGE.txt
vendor="HKCU\\$vendor_key"
lookalike="HKCU\\$vendor_key Tools"
active_setup='HKLM\SOFTWARE\Microsoft\Active Setup\Installed Components'

# Every recipe USAGE.txt has, by its name, and the case that runs it.
declare -A recipes=(
  ["Install command, as the user"]=install_command_removes_the_key
  ["Detection command, as the user"]=detection_command_says_removed_only_once_the_key_is_gone
  ["Copy the exe to the machine, as administrator or SYSTEM"]=active_setup_runs_the_exe_left_in_program_data
  ["Active Setup registration, as administrator or SYSTEM"]=active_setup_runs_the_exe_left_in_program_data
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
# current folder; their output, without CR, in $tmp/out and $tmp/err, and
# the batch file's exit code in $status.
run_lines() {
  {
    printf '@echo off\r\n'
    sed 's/$/\r/'
  } >"$1/recipe.cmd"
  status=0
  in_wine "$1" cmd /c recipe.cmd >"$tmp/out.raw" 2>"$tmp/err.raw" || status=$?
  tr -d '\r' <"$tmp/out.raw" >"$tmp/out"
  tr -d '\r' <"$tmp/err.raw" >"$tmp/err"
  rm -f "$1/recipe.cmd"
}

# run_recipe NAME DIR: the recipe NAME, as run_lines runs lines.
run_recipe() {
  local lines
  lines=$(recipe "$1")
  [[ -n $lines ]] || { echo "FAILED: USAGE.txt has no recipe \"$1 (cmd):\""; return 1; }
  echo "running \"$1\":"
  awk '{ print "    " $0 }' <<<"$lines"
  run_lines "$2" <<<"$lines"
}

# A package folder holding the exe, as a deployment tool unpacks it, and a
# folder holding nothing.
make_folders() {
  mkdir "$tmp/package" "$tmp/elsewhere"
  cp "$exe" "$tmp/package/remove-vendor-key.exe"
}

# add_vendor_tree: the vendor key with keys and values below it, and a
# look-alike key beside it.
add_vendor_tree() {
  local key
  for key in "$vendor\\Studio\\Settings" "$vendor\\Updater" "$lookalike"; do
    in_wine "$tmp" reg add "$key" /v Data /d 1 /f >"$tmp/reg.log" 2>&1 ||
      fail "cannot add $key: $(tr -d '\r' <"$tmp/reg.log")"
  done
}

present() { in_wine "$tmp" reg query "$1" >/dev/null 2>&1; }

# removes_the_key NAME DIR: the recipe NAME, run from DIR, removes the
# vendor key and keeps the look-alike; with the key gone, it changes
# nothing; both times it exits with 0, as the tools want.
removes_the_key() {
  add_vendor_tree
  present "$vendor"
  run_recipe "$1" "$2"
  ((status == 0)) || { echo "FAILED: exit code $status"; cat "$tmp/out" "$tmp/err"; return 1; }
  fails present "$vendor"
  present "$lookalike"
  run_recipe "$1" "$2"
  ((status == 0)) || { echo "FAILED: exit code $status with the key gone"; return 1; }
  fails present "$vendor"
  present "$lookalike"
}

# Every recipe is known to this test and every known one is there, each
# with lines; and no line uses && or ||, which Wine's cmd runs whatever the
# exit code, so that no test here could tell them apart.
every_recipe_is_known_and_has_lines() {
  local name line bad=0
  recipe_lines >"$tmp/recipes"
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
  done <"$tmp/recipes"
  for name in "${!recipes[@]}"; do
    if ! cut -f 1 "$tmp/recipes" | grep -qxF -- "$name"; then
      echo "USAGE.txt no longer has the recipe \"$name (cmd):\""
      bad=1
    fi
  done
  return "$bad"
}

install_command_removes_the_key() {
  start_prefix "$1"
  exe=$2
  make_folders
  removes_the_key "Install command, as the user" "$tmp/package"
}

# It prints "removed" once the key is gone, and nothing at all before; and
# nothing either while a key of the vendor's tree is left.
detection_command_says_removed_only_once_the_key_is_gone() {
  start_prefix "$1"
  local name="Detection command, as the user"
  add_vendor_tree
  mkdir "$tmp/elsewhere"
  run_recipe "$name" "$tmp/elsewhere"
  echo "with the key there, it printed: \"$(cat "$tmp/out")\""
  [[ ! -s $tmp/out ]] ||
    { echo "FAILED: with the key there, it printed:"; cat "$tmp/out"; return 1; }
  in_wine "$tmp" reg delete "$vendor\\Studio" /f >"$tmp/reg.log" 2>&1 ||
    fail "cannot delete $vendor\\Studio: $(tr -d '\r' <"$tmp/reg.log")"
  run_recipe "$name" "$tmp/elsewhere"
  echo "with a part of the key there, it printed: \"$(cat "$tmp/out")\""
  [[ ! -s $tmp/out ]] ||
    { echo "FAILED: with a part of the key there, it printed:"; cat "$tmp/out"; return 1; }
  in_wine "$tmp" reg delete "$vendor" /f >"$tmp/reg.log" 2>&1 ||
    fail "cannot delete $vendor: $(tr -d '\r' <"$tmp/reg.log")"
  fails present "$vendor"
  run_recipe "$name" "$tmp/elsewhere"
  echo "with the key gone, it printed: \"$(cat "$tmp/out")\""
  [[ $(cat "$tmp/out") == removed ]] ||
    { echo "FAILED: with the key gone, it printed, not \"removed\":"; cat "$tmp/out"; return 1; }
}

# The exe is copied to %ProgramData%, and Active Setup registered, from the
# package folder; then the package is gone, and the StubPath that the
# registration wrote, run as Active Setup runs it at a logon, removes the
# key.
active_setup_runs_the_exe_left_in_program_data() {
  start_prefix "$1"
  exe=$2
  make_folders
  run_recipe "Copy the exe to the machine, as administrator or SYSTEM" "$tmp/package"
  run_recipe "Active Setup registration, as administrator or SYSTEM" "$tmp/package"
  rm -r "$tmp/package"
  # The component: the one key below Installed Components the lines name.
  local component
  component=$(recipe "Active Setup registration, as administrator or SYSTEM" |
    grep -o 'Installed Components\\{[0-9A-Fa-f-]*}' | sort -u)
  [[ $(wc -l <<<"$component") == 1 && -n $component ]] ||
    { echo "FAILED: the lines name no single component: $component"; return 1; }
  component="$active_setup\\${component#Installed Components\\}"
  in_wine "$tmp" reg query "$component" /reg:64 >"$tmp/component.raw"
  tr -d '\r' <"$tmp/component.raw" >"$tmp/component"
  cat "$tmp/component"
  grep -qE '^ +Version +REG_SZ +[0-9]+(,[0-9]+){0,3}$' "$tmp/component" ||
    { echo "FAILED: no Version of the form 1,0"; return 1; }
  local stub
  stub=$(sed -n 's/^ *StubPath *REG_\(EXPAND_\)\{0,1\}SZ *//p' "$tmp/component")
  [[ -n $stub ]] || { echo "FAILED: no StubPath"; return 1; }
  echo "StubPath: $stub"
  add_vendor_tree
  run_lines "$tmp/elsewhere" <<<"$stub"
  ((status == 0)) || { echo "FAILED: exit code $status"; cat "$tmp/out" "$tmp/err"; return 1; }
  fails present "$vendor"
  present "$lookalike"
}

# The task's action starts the exe that the copy left in %ProgramData%.
task_action_removes_the_key() {
  start_prefix "$1"
  exe=$2
  make_folders
  run_recipe "Copy the exe to the machine, as administrator or SYSTEM" "$tmp/package"
  rm -r "$tmp/package"
  removes_the_key "Task action" "$tmp/elsewhere"
}

cases=(
  every_recipe_is_known_and_has_lines
  install_command_removes_the_key
  detection_command_says_removed_only_once_the_key_is_gone
  active_setup_runs_the_exe_left_in_program_data
  task_action_removes_the_key
)
run_case "$@"
