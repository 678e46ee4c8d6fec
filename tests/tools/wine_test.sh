#!/usr/bin/env bash
# Tests of tools/wine.sh: whether a runtime can run here and why not, the
# probe, a program's exit code through a prefix, what a program leaves
# running, the prefixes it will and will not touch, that a prefix goes only
# once all its processes have, and what a test that ctest kills leaves
# behind.
#
#   wine_test.sh CASE [RUNTIME [DRIVER CMAKE CTEST]]  (see lib/cases.sh)
#
# The cases that run Wine take a runtime; a_killed_test_leaves_nothing_behind
# also the end-to-end driver of its build, and CMake's and ctest's paths.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# fake_wine PROGRAM [MAKES_PREFIX]: a stand-in for Wine's loader in
# $tmp/fake/wine: `--version` answers, `wineboot` writes a registry only
# when MAKES_PREFIX is given, and a program run does what PROGRAM says.
fake_wine() {
  local program=$1 makes_prefix=${2:-}
  mkdir -p "$tmp/fake"
  cat >"$tmp/fake/wine" <<EOF
#!/usr/bin/env bash
case \$1 in
  --version) echo wine-fake ;;
  wineboot) ${makes_prefix:+mkdir -p "\$WINEPREFIX" && touch "\$WINEPREFIX/user.reg"} ;;
  *) $program ;;
esac
EOF
  chmod +x "$tmp/fake/wine"
}

# loader NAME SCRIPT: a stand-in loader $tmp/NAME that runs SCRIPT (sh).
loader() {
  printf '#!/bin/sh\n%s\n' "$2" >"$tmp/$1"
  chmod +x "$tmp/$1"
}

# The reasons a runtime cannot run, and the exit codes that tell
# scripts/install-deps whether installing would help. Shown on the 64-bit
# runtime, whose loader the tests can replace on any kernel: a loader that
# fails counts as broken even when it names Wine, and one that answers with
# something other than Wine's version even when it exits 0.
can_run_names_the_reason() {
  local rows=(
    # loader | what it does | exit code | what can-run says
    "none||3|$tmp/none is not installed; scripts/install-deps installs it"
    "fails|echo 'cannot load' >&2; exit 1|1|$tmp/fails does not start: cannot load"
    "fails-naming-wine|echo wine-8.0; exit 1|1|$tmp/fails-naming-wine does not start: wine-8.0"
    "not-wine|echo 'something else'|1|$tmp/not-wine does not start: something else"
    "wine|echo wine-8.0|0|"
  )
  local row name script code says
  for row in "${rows[@]}"; do
    IFS='|' read -r name script code says <<<"$row"
    if [[ -n $script ]]; then loader "$name" "$script"; fi
    if ((code == 0)); then
      expect 0 '' env WINE64_LOADER="$tmp/$name" "$wine" can-run win64
      [[ ! -s $tmp/out ]] || fail "can-run said something where it runs"
    else
      expect "$code" "^the win64 runtime cannot run here: $says\$" \
        env WINE64_LOADER="$tmp/$name" "$wine" can-run win64
    fi
  done
  # A 32-bit runtime on a kernel that does not run 32-bit programs gives
  # that reason, installed or not: installing would not help. Shown on
  # this kernel, whatever it runs, and on one made to refuse every 32-bit
  # system call, with 32-bit Wine installed or not.
  local kernel=$tmp/without-32bit
  g++ -Wall -Wextra -Werror -o "$kernel" "$root/tests/tools/lib/without-32bit.cpp"
  for runtime in wow64 win32; do
    if ! kernel_runs_32bit; then
      expect 1 "^the $runtime runtime cannot run here: this kernel does not run 32-bit programs" \
        env WINE32_LOADER="$tmp/none" "$wine" can-run "$runtime"
    else
      expect 3 "is not installed; scripts/install-deps installs it$" \
        env WINE32_LOADER="$tmp/none" "$wine" can-run "$runtime"
    fi
    expect 1 "^the $runtime runtime cannot run here: this kernel does not run 32-bit programs" \
      "$kernel" "$wine" can-run "$runtime"
    expect 1 "^the $runtime runtime cannot run here: this kernel does not run 32-bit programs" \
      "$kernel" env WINE32_LOADER="$tmp/none" "$wine" can-run "$runtime"
  done
  # And where it cannot run, the commands that would run a program skip,
  # saying why, or fail under RVK_FAIL_ON_SKIP, which a release's run of
  # this case has set: the skips are asked for without it.
  expect 77 "^skipped: the win64 runtime: $tmp/fails does not start" \
    env -u RVK_FAIL_ON_SKIP WINE64_LOADER="$tmp/fails" "$wine" run win64 \
    "$tmp/prefix" cmd /c exit 0
  expect 1 "^FAILED: the win64 runtime: $tmp/none is not installed.*RVK_FAIL_ON_SKIP" \
    env WINE64_LOADER="$tmp/none" RVK_FAIL_ON_SKIP=1 "$wine" run win64 \
    "$tmp/prefix" cmd /c exit 0
  expect 77 "^skipped: the win64 runtime" \
    env -u RVK_FAIL_ON_SKIP WINE64_LOADER="$tmp/none" "$wine" start win64 \
    "$tmp/prefix"
  [[ ! -e $tmp/prefix ]] || fail "made a prefix where the runtime cannot run"
}

# The probe boots a fresh prefix and runs a program in it, which must exit
# with 42; each way that fails says so. Its mechanics, with stand-in
# loaders, and the whole of it on the runtime.
probe_boots_a_prefix_and_runs_a_program() {
  local runtime=$1
  mkdir -p "$tmp/tmp"
  fake_wine "exit 0" makes_prefix
  expect 1 '^the win64 runtime cannot run here: a program in a fresh prefix exited with 0, not 42' \
    env TMPDIR="$tmp/tmp" WINE64_LOADER="$tmp/fake/wine" "$wine" probe win64
  # A limit short enough to wait out, yet one the fake's own boot meets on
  # a crowded machine: 2 s was too few beside three suites and busy loops.
  local quick=$(((hang + 17) / 18))
  fake_wine "exec sleep 600" makes_prefix
  expect 1 "^the win64 runtime cannot run here: a program in a fresh prefix did not finish within $quick s\$" \
    env TMPDIR="$tmp/tmp" WINE64_LOADER="$tmp/fake/wine" RVK_HANG_SECONDS=$quick \
    "$wine" probe win64
  fake_wine "exit 42"
  expect 1 '^wine.sh: wineboot did not create ' \
    env TMPDIR="$tmp/tmp" WINE64_LOADER="$tmp/fake/wine" "$wine" probe win64
  # The probe removes its prefix, and nothing else, whatever happened.
  [[ -z $(ls -A "$tmp/tmp") ]] || fail "left behind: $(ls -A "$tmp/tmp")"
  local why
  why=$("$wine" can-run "$runtime") || skip "$why"
  expect 0 "^the $runtime runtime runs a program in a fresh prefix\$" \
    env TMPDIR="$tmp/tmp" "$wine" probe "$runtime"
  [[ -z $(ls -A "$tmp/tmp") ]] || fail "left behind: $(ls -A "$tmp/tmp")"
  # Where a 32-bit runtime cannot run, the probe says why, as can-run does.
  for runtime in wow64 win32; do
    if "$wine" can-run "$runtime" >"$tmp/why"; then continue; fi
    # shellcheck disable=SC2016 # a sed expression
    expect 1 "^$(sed 's/[][\.*^$()+?{}|]/\\&/g' "$tmp/why")$" \
      "$wine" probe "$runtime"
  done
}

# A program's exit code comes back through `run`, whatever it is. What a
# program leaves running fails the run, promptly, naming it (left running,
# it would hold the caller's output open); and what an earlier program left
# running, the next run stops, saying so.
run_gives_the_exit_code_and_stops_what_a_program_leaves() {
  local runtime=$1 code
  wine_prefix "$runtime" "$tmp/prefix"
  for code in 0 3 42; do
    expect "$code" '' "$wine" run "$runtime" "$tmp/prefix" cmd /c exit "$code"
  done
  # Wine's server kills a process still there half a second after its
  # program ended, which on a crowded machine can be the very process whose
  # exit status `run` and `exec` read: the program's code comes back all the
  # same. A process killed before its program could end still reads as
  # killed, with no code left from the run before.
  local real variable=WINE32_LOADER how
  [[ $runtime != win64 ]] || variable=WINE64_LOADER
  real=$("$wine" loader "$runtime")
  loader after "case \$1 in *.keep-exit-code.exe) '$real' \"\$@\"; kill -KILL \$\$ ;; esac
exec '$real' \"\$@\""
  loader before "case \$1 in *.keep-exit-code.exe) kill -KILL \$\$ ;; esac
exec '$real' \"\$@\""
  for how in "run $runtime $tmp/prefix" "exec $runtime"; do
    # shellcheck disable=SC2086 # a command and its words
    expect 42 '' env WINEPREFIX="$tmp/prefix" "$variable=$tmp/after" \
      "$wine" $how cmd /c exit 42
    # Nor a word about it: a test that wants its program silent stays so.
    [[ ! -s $tmp/out ]] ||
      fail "wine.sh $how, its loader killed after the program: it printed the above"
    # shellcheck disable=SC2086
    expect 137 '' env WINEPREFIX="$tmp/prefix" "$variable=$tmp/before" \
      "$wine" $how cmd /c exit 42
  done
  # A signal that stops `run` or `exec` stops the program too, also while
  # what starts it is no Wine process yet: here a loader slow to start.
  loader slow "case \$1 in *.keep-exit-code.exe) sleep 4 ;; esac
exec '$real' \"\$@\""
  for how in "run $runtime $tmp/prefix" "exec $runtime"; do
    # shellcheck disable=SC2086
    env WINEPREFIX="$tmp/prefix" "$variable=$tmp/slow" timeout --foreground 2 \
      "$wine" $how cmd /c ping -n 600 127.0.0.1 >/dev/null 2>&1 </dev/null ||
      true
    # Time enough for what was left to start.
    sleep 6
    [[ -z $(wine_strays) ]] ||
      fail "wine.sh $how, stopped as its loader started, left: $(wine_strays)"
  done
  # A program that starts another and ends: the other is named, stopped,
  # and the run fails, within the step limit (here a few seconds).
  expect 1 "^FAILED: cmd left these running for 3 s, in $tmp/prefix: [0-9]+ (ping|PING)" \
    env RVK_HANG_SECONDS=3 "$wine" run "$runtime" "$tmp/prefix" \
    cmd /c start /b ping -n 600 127.0.0.1
  [[ -z $(wine_strays) ]] || fail "still running after the run: $(wine_strays)"
  # A run killed as ctest kills a test leaves its program's children: the
  # next run stops them first, saying so, and goes on.
  "$wine" run "$runtime" "$tmp/prefix" cmd /c start /b ping -n 600 127.0.0.1 \
    >/dev/null 2>&1 </dev/null &
  local run=$!
  until [[ $(wine_strays) == *ping* ]]; do sleep 0.1; done
  kill_tree "$run"
  wait "$run" 2>/dev/null || true
  expect 5 "^wine.sh: found running from an earlier program, in $tmp/prefix: [0-9]+ (ping|PING)" \
    "$wine" run "$runtime" "$tmp/prefix" cmd /c exit 5
  [[ -z $(wine_strays) ]] || fail "still running after the run: $(wine_strays)"
}

# `running FOLDER` lists each Wine process whose prefix is FOLDER or a
# folder below it, and no other: not one in a folder whose name only
# begins the same, not another program with WINEPREFIX set (the caller's
# own shells). Among them one whose first thread has ended while another
# goes on, as some of Wine's services do, which shows its environment only
# through that other. The loaders are stand-ins that wait.
running_lists_each_wine_process_below_the_folder() {
  local waits=$tmp/waits first_ends=$tmp/first-thread-ends sleep
  sleep=$(type -P sleep)
  cp "$sleep" "$waits"
  g++ -Wall -Wextra -Werror -pthread -o "$first_ends" \
    "$root/tests/tools/lib/first-thread-ends.cpp"
  local rows=(
    # its program | its WINEPREFIX | listed
    "$waits|$tmp/prefixes|yes"
    "$waits|$tmp/prefixes/a/b|yes"
    "$first_ends|$tmp/prefixes/c|yes"
    "$waits|$tmp/prefixes-other|no"
    "$sleep|$tmp/prefixes|no"
  )
  # Not local: the case's exit reads it.
  waiting=()
  # shellcheck disable=SC2317 # run by the case's exit
  case_cleanup() {
    ((${#waiting[@]})) || return 0
    kill -KILL "${waiting[@]}" 2>/dev/null
    wait "${waiting[@]}" 2>/dev/null
  }
  local row program folder listed pid start
  for row in "${rows[@]}"; do
    IFS='|' read -r program folder listed <<<"$row"
    WINEPREFIX=$folder "$program" 600 </dev/null >/dev/null 2>&1 &
    waiting+=($!)
  done
  # Until each runs its program, and the first thread of the one that
  # ends it has.
  start=$SECONDS
  for pid in "${waiting[@]}"; do
    until [[ /proc/$pid/exe -ef $waits || /proc/$pid/exe -ef $sleep ]] ||
      grep -qs '^State:[[:space:]]*Z' "/proc/$pid/status"; do
      ((SECONDS - start < limit_step)) || fail "process $pid never started"
      sleep 0.1
    done
  done
  expect 0 '' env WINE64_LOADER="$waits" WINE32_LOADER="$first_ends" \
    "$wine" running "$tmp/prefixes"
  local n=0
  for row in "${rows[@]}"; do
    IFS='|' read -r program folder listed <<<"$row"
    pid=${waiting[n++]}
    if grep -q "^$pid " "$tmp/out"; then
      [[ $listed == yes ]] || fail "listed ${program##*/} in $folder"
    else
      [[ $listed == no ]] || fail "did not list ${program##*/} in $folder"
    fi
  done
}

# wine_strays: what runs in $tmp/prefix beyond what `start` left there.
wine_strays() {
  local pid name
  "$wine" running "$tmp/prefix" | while read -r pid name; do
    grep -qxF "$pid" "$tmp/prefix/.baseline" || echo "$name"
  done | paste -sd ' '
}

# A prefix is removed only once every process in it has gone, however long
# each takes: two loops at once each start a prefix in one folder again and
# again (so that its inode is freed and given out again at once), run a
# program there, and stop it with another TMPDIR than it was started with.
# In the first loop the prefix's server and one of its services are frozen
# before the stop, as a crowded machine starves processes (held by a
# tracer, which no signal but SIGKILL gets past): the server then misses
# Wine's own wait for it, is killed before it can stop its programs, and
# the frozen service lives on until it is killed too. Each time the
# program's exit code comes back whole, and once stop returns nothing of
# the prefix runs and neither it nor its server's folder is left.
prefixes_go_only_once_their_processes_have() {
  local loop
  # Not local: the case's exit reads them.
  runtime=$1 loops=()
  # Stopped early (Ctrl-C), the case ends its loops, which would go on
  # making prefixes in its folder once it had gone (a background job
  # ignores SIGINT); then what runs in their prefixes, frozen or not; then
  # the prefixes, with their servers' folders.
  # shellcheck disable=SC2317 # run by the case's exit
  case_cleanup() {
    local pid left pids
    ((${#loops[@]})) || return 0
    for pid in "${loops[@]}"; do kill_tree "$pid"; done
    while left=$("$wine" running "$tmp") && [[ -n $left ]]; do
      mapfile -t pids < <(cut -d ' ' -f 1 <<<"$left")
      kill -KILL "${pids[@]}" 2>/dev/null
      sleep 0.1
    done
    for loop in 1 2; do
      "$wine" stop "$runtime" "$tmp/loop$loop/prefix" >/dev/null 2>&1
    done
  }
  for loop in 1 2; do
    (
      local round prefix=$tmp/loop$loop/prefix status left frozen server
      for round in 1 2; do
        mkdir -p "$tmp/loop$loop"
        "$wine" start "$runtime" "$prefix" >"$tmp/start$loop.log" 2>&1 ||
          fail "loop $loop, round $round: start failed: $(cat "$tmp/start$loop.log")"
        status=0
        "$wine" run "$runtime" "$prefix" cmd /c exit 42 </dev/null >/dev/null 2>&1 ||
          status=$?
        ((status == 42)) || fail "loop $loop, round $round: exit code $status, not 42"
        if ((loop == 1)); then
          frozen=$("$wine" running "$prefix" |
            sed -n 's/^\([0-9]*\) \(wineserver.*\|services\.exe\)$/\1/p')
          [[ $(wc -l <<<"$frozen") == 2 ]] ||
            fail "loop $loop: no server and services.exe to freeze: $frozen"
          # shellcheck disable=SC2086 # two process ids
          freeze $frozen
        fi
        server=$(cat "$prefix/.server-folder")
        status=0
        # A limit short enough for the frozen ones to be killed soon, yet
        # well above the second or two that were once too few for a killed
        # prefix to go, with three suites and busy loops on the machine.
        TMPDIR=$tmp/elsewhere RVK_HANG_SECONDS=$(((hang + 17) / 18)) \
          "$wine" stop "$runtime" "$prefix" \
          >"$tmp/stop$loop.log" 2>&1 || status=$?
        # Thawed before any verdict: what stays frozen would hold the case.
        thaw
        ((status == 0)) || fail "loop $loop, round $round: stop failed" \
          "(exit code $status): $(cat "$tmp/stop$loop.log")"
        [[ ! -e $server ]] || fail "loop $loop, round $round: stop left" \
          "$server, the folder of the prefix's server"
        left=$(wine_left_in "$(dirname "$prefix")")
        [[ -z $left ]] || fail "loop $loop, round $round: stop returned with" \
          "these of the prefix still running: $left"
        [[ ! -e $prefix ]] || fail "loop $loop, round $round: stop left $prefix"
        echo "loop $loop, round $round: exit code 42; nothing left once stop returned${frozen:+ (the server and services.exe frozen)}"
        show "$tmp/stop$loop.log"
      done
    ) &
    loops+=($!)
  done
  local failed=0
  for loop in 1 2; do wait -n || failed=1; done
  loops=()
  ((failed == 0)) || fail "a loop failed (above)"
}

# freeze PID...: holds each PID stopped, as a tracer does, until thaw or
# until the shell that called this ends (a loop stopped by Ctrl-C, which
# the tracer, in the background, ignores): neither SIGCONT nor anything
# but SIGKILL makes it go on.
freeze() {
  rm -f "$tmp/frozen"
  /usr/bin/python3 -c '
import ctypes, os, sys, time
caller = os.getppid()
libc = ctypes.CDLL(None, use_errno=True)
for pid in sys.argv[2:]:
    if libc.ptrace(16, int(pid), 0, 0) != 0:  # PTRACE_ATTACH
        sys.exit("cannot hold %s: %s" % (pid, os.strerror(ctypes.get_errno())))
open(sys.argv[1], "w").close()
while os.getppid() == caller:
    time.sleep(0.1)' "$tmp/frozen" "$@" &
  tracer=$!
  until [[ -e $tmp/frozen ]]; do
    kill -0 "$tracer" 2>/dev/null || fail "cannot freeze $*"
    sleep 0.1
  done
}

# thaw: ends what freeze holds.
thaw() {
  [[ -n ${tracer:-} ]] || return 0
  kill "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null || true
  tracer=
}

# wine.sh works only on prefixes of its own: given a folder that is not
# one, as a prefix or as the run's template, it refuses, names it, and
# starts, stops and removes nothing.
refuses_a_folder_it_did_not_make() {
  local command target status
  mkdir "$tmp/users-prefix"
  echo "mine" >"$tmp/users-prefix/user.reg"
  echo "mine" >"$tmp/a-file"
  for command in start run stop; do
    for target in "$tmp/users-prefix" "$tmp/a-file"; do
      status=0
      local args=("$command" win64 "$target")
      [[ $command != run ]] || args+=(cmd /c exit 0)
      "$wine" "${args[@]}" >"$tmp/out" 2>&1 </dev/null || status=$?
      if [[ $status != 1 ]]; then
        echo "FAILED: wine.sh $command on $target: exit code $status, expected 1"
        cat "$tmp/out"
        return 1
      fi
      has "$tmp/out" "refused: $target is not a throw-away prefix"
    done
  done
  [[ $(ls -A "$tmp/users-prefix") == user.reg && $(cat "$tmp/a-file") == mine ]]
  # Nor is a folder in the template's place its own.
  mkdir -p "$tmp/run/win64.template"
  echo "mine" >"$tmp/run/win64.template/user.reg"
  for command in start clean; do
    status=0
    local args=("$command" win64)
    [[ $command != start ]] || args+=("$tmp/prefix")
    RVK_WINE_RUN=$tmp/run "$wine" "${args[@]}" >"$tmp/out" 2>&1 </dev/null ||
      status=$?
    [[ $status == 1 ]] || fail "wine.sh $command: exit code $status, expected 1"
    has "$tmp/out" "refused: $tmp/run/win64.template is not a throw-away prefix"
  done
  [[ $(ls -A "$tmp/run/win64.template") == user.reg ]]
  # An empty folder is not refused, and not removed either.
  mkdir "$tmp/empty"
  "$wine" stop win64 "$tmp/empty" </dev/null
  [[ -d $tmp/empty ]]
}

# A test of the run is given one of its runtime's prefixes by ctest (a
# resource group named after the runtime); `prefix` names that one, for
# the runtime asked about only, and the first where ctest gave none.
prefix_is_the_one_ctest_gave() {
  local rows=(
    # runtime | what ctest set | the prefix
    "win64|CTEST_RESOURCE_GROUP_0_WINE_WIN64=id:2,slots:1|$tmp/run/win64.2"
    "win64|CTEST_RESOURCE_GROUP_0_WINE_WIN64=id:0,slots:1|$tmp/run/win64.0"
    "wow64|CTEST_RESOURCE_GROUP_0_WINE_WOW64=id:1,slots:1|$tmp/run/wow64.1"
    "win32|CTEST_RESOURCE_GROUP_0_WINE_WOW64=id:1,slots:1|$tmp/run/win32.0"
    "win64|-|$tmp/run/win64.0"
  )
  local row runtime given want
  for row in "${rows[@]}"; do
    IFS='|' read -r runtime given want <<<"$row"
    [[ $given != - ]] || given=UNUSED=
    expect 0 "^$want\$" env "$given" RVK_WINE_RUN="$tmp/run" "$wine" prefix "$runtime"
  done
}

# clean ends the run's prefixes of its runtime, known by their marks, and
# nothing else: not the folder the run names with what else is in it, not a
# folder in a prefix's place that has no mark, not a prefix of another
# runtime or another run, in the run's folder or not, and not a prefix of a
# run whose path merely begins with this run's. A prefix that runs, it
# finds wherever it is, and ends and removes only where its mark says it
# is the run's: two such prefixes, copies of the run's template, one of them
# marked as this case's own run's.
clean_ends_only_the_run_s_own_prefixes() {
  run_prefix "$1"
  local run=$tmp/run folder
  mkdir -p "$run"
  echo "mine" >"$run/notes.txt"
  # prefix | its mark ("-": none) | what clean must do with it
  local rows=(
    "$run/win64.0|win64 $run|remove"
    "$run/win64.template|win64 $run|remove"
    "$run/win64.1|-|keep"
    "$run/win64.2|win64 $tmp/run-other|keep"
    "$run/win64.3|wow64 $run|keep"
    "$run/wow64.0|wow64 $run|keep"
    "$tmp/run-other/win64|win64 $tmp/run-other|keep"
    "$tmp/runaway/win64|win64 ${run}away|keep"
  )
  local row mark what
  for row in "${rows[@]}"; do
    IFS='|' read -r folder mark what <<<"$row"
    mkdir -p "$folder/drive_c"
    if [[ $mark != - ]]; then
      echo "$mark" >"$folder/.remove-vendor-key-throw-away-prefix"
    fi
  done
  wine_prefix win64 "$tmp/running/ours"
  wine_prefix win64 "$tmp/running/others"
  echo "win64 $run" >"$tmp/running/ours/.remove-vendor-key-throw-away-prefix"
  # Each copy's server has a folder of its own, which goes with the prefix.
  local servers=("$(cat "$tmp/running/ours/.server-folder")"
    "$(cat "$tmp/running/others/.server-folder")")
  [[ -d ${servers[0]} && -d ${servers[1]} && ${servers[0]} != "${servers[1]}" ]] ||
    fail "two copies of the template have no server folders of their own:" \
      "${servers[*]}"
  expect 0 '' env RVK_WINE_RUN="$run" "$wine" clean win64
  for row in "${rows[@]}"; do
    IFS='|' read -r folder mark what <<<"$row"
    case $what in
      remove) [[ ! -e $folder ]] || fail "clean left $folder" ;;
      keep) [[ -d $folder/drive_c ]] || fail "clean removed $folder ($mark)" ;;
    esac
  done
  [[ -z $(wine_left_in "$tmp/running/ours") && ! -e $tmp/running/ours ]] ||
    fail "clean left the run's running prefix $tmp/running/ours"
  [[ ! -e ${servers[0]} ]] || fail "clean left ${servers[0]}, the server" \
    "folder of the prefix it removed"
  [[ -n $(wine_left_in "$tmp/running/others") && -d ${servers[1]} ]] ||
    fail "clean stopped $tmp/running/others, another run's prefix"
  [[ $(cat "$run/notes.txt") == mine ]] || fail "clean touched $run/notes.txt"
  # A run folder with nothing of its own left goes; a file of someone
  # else's in it keeps it.
  [[ -d $run ]] || fail "clean removed $run, which holds notes.txt"
}

# A test that ctest kills poisons no other: runs fixtures/killed, a ctest
# project whose fixture starts a prefix its tests share, and whose test
# `killed` runs a program that starts another, which narrows HKCU\Software
# and waits. Once it has, this case kills the test's processes as ctest
# kills a test past its TIMEOUT (SIGKILL, which no trap sees), which leaves
# the other running: Wine starts each Windows program apart from the one
# that starts it. The test after it must still pass, having said that it
# stopped what was left running and put back the key's security; and the
# fixture's cleanup must leave nothing running and nothing on disk.
a_killed_test_leaves_nothing_behind() {
  run_prefix "$1"
  local driver=$2 cmake=$3 ctest=$4 nested=$tmp/nested/prefix start
  "$cmake" -S "$root/tests/tools/fixtures/killed" -B "$tmp/build" \
    -DWINE_SH="$wine" -DRUNTIME="$runtime" -DDRIVER="$driver" \
    -DPREFIX="$nested" -DNARROWED="$tmp/narrowed" \
    >"$tmp/configure.log" 2>&1 || {
    cat "$tmp/configure.log"
    return 1
  }
  "$ctest" --test-dir "$tmp/build" -V >"$tmp/ctest.log" 2>&1 </dev/null &
  local ctest_pid=$!
  # Until the program says it narrowed the key, or the run ends without.
  start=$SECONDS
  until grep -qs "^narrowed Software" "$tmp/narrowed"; do
    if ! kill -0 "$ctest_pid" 2>/dev/null || ((SECONDS - start > 2 * limit_step)); then
      show "$tmp/ctest.log"
      fail "the test 'killed' never narrowed the key"
    fi
    sleep 0.1
  done
  # The test's own processes, as ctest kills them: the one it started, and
  # every process below it.
  local test_pid
  test_pid=$(pgrep -P "$ctest_pid" -x sh)
  [[ -n $test_pid ]] || fail "the test 'killed' is not running"
  kill_tree "$test_pid"
  # Fails, as `killed` does.
  wait "$ctest_pid" || true
  grep -E "^ *[0-9]+/[0-9]+ Test|^[0-9]+: (wine.sh|put back|found|\[  )" \
    "$tmp/ctest.log" | show /dev/stdin
  grep -Eq 'Test +#[0-9]+: killed .*\*\*\*' "$tmp/ctest.log" ||
    fail "the test 'killed' did not end as killed"
  grep -Eq 'Test +#[0-9]+: later .* Passed' "$tmp/ctest.log" ||
    fail "the test after the killed one did not pass"
  grep -Eq "^[0-9]+: wine.sh: found running from an earlier program, in $nested: ([0-9]+ [^ ]+ )*[0-9]+ end_to_end_test" \
    "$tmp/ctest.log" ||
    fail "the test after the killed one did not say it stopped what was left running"
  grep -Eq "^[0-9]+: put back the security of HKEY_CURRENT_USER.Software, which an earlier run left narrowed" \
    "$tmp/ctest.log" ||
    fail "the test after the killed one did not say it put back the security of Software"
  local key
  key=$(sed -n 's/^narrowed Software; left \(.*\); waiting to be killed.*/\1/p' "$tmp/narrowed" | tr -d '\r')
  [[ -n $key ]] || fail "the test 'killed' did not say which key it left"
  grep -Fq ": found $key, which an earlier test left: removed it" "$tmp/ctest.log" ||
    fail "the test after the killed one did not say it removed $key"
  grep -Eq 'Test +#[0-9]+: stop .* Passed' "$tmp/ctest.log" ||
    fail "the fixture's cleanup failed"
  local left
  left=$(wine_left_in "$tmp")
  [[ -z $left ]] || fail "these still run after the cleanup: $left"
  [[ ! -e $nested ]] || fail "the prefix $nested is still there after the cleanup"
  echo "the killed test's program was stopped by the next test, which put" \
    "back the key's security, removed the key left, and passed; the cleanup" \
    "left nothing"
}

# kill_tree PID: kills PID and every process below it, at once, as ctest
# does a test past its TIMEOUT.
kill_tree() {
  local pids=("$1") i=0 child
  while ((i < ${#pids[@]})); do
    for child in $(pgrep -P "${pids[i]}" || true); do pids+=("$child"); done
    i=$((i + 1))
  done
  kill -STOP "${pids[@]}" 2>/dev/null
  kill -KILL "${pids[@]}" 2>/dev/null
}

cases=(
  can_run_names_the_reason
  running_lists_each_wine_process_below_the_folder
  probe_boots_a_prefix_and_runs_a_program
  run_gives_the_exit_code_and_stops_what_a_program_leaves
  prefixes_go_only_once_their_processes_have
  refuses_a_folder_it_did_not_make
  prefix_is_the_one_ctest_gave
  clean_ends_only_the_run_s_own_prefixes
  a_killed_test_leaves_nothing_behind
)
run_case "$@"
