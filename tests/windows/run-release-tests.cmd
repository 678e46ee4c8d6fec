@echo off
rem Tests a release of remove-vendor-key on this Windows, with the test
rem bundle this file comes in (the end-to-end driver and its helpers):
rem
rem   run-release-tests.cmd RELEASE
rem
rem RELEASE is a folder holding the release zip, its SHA256SUMS, and the zip
rem unpacked beside itself. Checks every file SHA256SUMS lists, puts the
rem product from the unpacked zip beside the driver, and runs the driver on
rem this user's registry. Exits non-zero on any failure, and on any test
rem that skipped itself, since every test can run on the Windows runners
rem (RVK_ALLOW_SKIPS may name tests allowed to skip, see the driver's
rem driver_main.cpp); the last lines are the driver's summary, and the
rem skipped tests with their reasons. The driver takes its flags from
rem GTEST_* environment variables (GTEST_FILTER, say). Wine runs cmd, not
rem PowerShell, so this is cmd.
setlocal EnableExtensions
set "here=%~dp0"
set "release=%~f1"
if "%~1"=="" (
  echo usage: run-release-tests.cmd RELEASE
  exit /b 2
)

echo == check %release%\SHA256SUMS
"%here%check_sums.exe" "%release%\SHA256SUMS"
if errorlevel 1 (
  echo FAILED: the release does not match its SHA256SUMS; no test was run
  exit /b 1
)

set "product="
rem The product's folder names its architecture: win32 for the release,
rem win64 for the 64-bit build the rehearsal under Wine tests as well.
for /f "delims=" %%d in ('dir /b /ad "%release%\remove-vendor-key-*" 2^>nul') do (
  if exist "%release%\%%d\remove-vendor-key.exe" (
    set "product=%release%\%%d\remove-vendor-key.exe"
  )
)
if not defined product (
  echo FAILED: no unpacked remove-vendor-key-*\remove-vendor-key.exe in %release%
  exit /b 1
)
echo == test %product%
if exist "%here%remove-vendor-key.exe" del /f /q "%here%remove-vendor-key.exe"
copy /y "%product%" "%here%remove-vendor-key.exe" >nul
if errorlevel 1 (
  echo FAILED: cannot copy %product% beside the driver
  exit /b 1
)

rem Every test can run on the Windows runners: a skip fails the run.
set "RVK_FAIL_ON_SKIP=1"
"%here%end_to_end_tests.exe"
set "status=%errorlevel%"
rem Should the driver have been stopped part-way, a key's security may
rem still be narrowed: put it back.
"%here%end_to_end_tests.exe" --restore-security
exit /b %status%
