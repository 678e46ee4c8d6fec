@echo off
rem every-user.cmd: has remove-vendor-key.exe run once for every user of this
rem machine, as that user, at their next logon (Active Setup). Run it as
rem administrator or SYSTEM, with remove-vendor-key.exe beside it; USAGE.txt,
rem "Every user of the machine", says how to deploy it and detect it.
rem
rem   every-user.cmd             copies remove-vendor-key.exe to
rem                              %ProgramData%\remove-vendor-key and registers
rem                              it with Active Setup; run again, it writes the
rem                              same again
rem   every-user.cmd /uninstall  removes the registration and that folder
rem
rem Exit code: 0 when done (also when there was nothing to remove); 1 when a
rem step failed, which it names on stderr; 2 for a wrong argument,
rem with the usage.
rem
rem Why /reg:64, and raising version: USAGE.txt, "About the registration".
setlocal
set "component=HKLM\SOFTWARE\Microsoft\Active Setup\Installed Components\{0FE5BED8-F86D-41DC-B573-A32479021A70}"
set "version=1,0"
set "exe=remove-vendor-key.exe"
if not defined ProgramData goto no_program_data
set "folder=%ProgramData%\remove-vendor-key"

if "%~1"=="" if "%~2"=="" goto install
if /i "%~1"=="/uninstall" if "%~2"=="" goto uninstall
echo every-user.cmd: it takes no argument, or /uninstall 1>&2
echo usage: every-user.cmd [/uninstall] 1>&2
echo   every-user.cmd             copies %exe% to %folder% 1>&2
echo                              and registers it with Active Setup, which runs 1>&2
echo                              it once for each user at their next logon 1>&2
echo   every-user.cmd /uninstall  removes the registration and that folder 1>&2
echo Run it as administrator or SYSTEM. Exit code: 0 done, 1 failed, 2 wrong 1>&2
echo arguments. 1>&2
exit /b 2

:install
rem Paths go through goto, never inside a ( ) block, where a ")" in a
rem folder's name (Program Files (x86)) would end the block. "NAME\*"
rem exists for a folder only (Wine's cmd takes "NAME\" for a file too).
if not exist "%~dp0%exe%" goto no_exe
if not exist "%folder%\*" mkdir "%folder%" 2>nul
if not exist "%folder%\*" goto cannot_create
rem A folder in the exe's place would take the copy into it.
if exist "%folder%\%exe%\*" goto not_a_file
copy /y "%~dp0%exe%" "%folder%\%exe%" >nul
if errorlevel 1 goto cannot_copy
reg add "%component%" /ve /d "remove-vendor-key" /f /reg:64 >nul
if errorlevel 1 goto cannot_register
reg add "%component%" /v StubPath /d "\"%folder%\%exe%\"" /f /reg:64 >nul
if errorlevel 1 goto cannot_register
reg add "%component%" /v IsInstalled /t REG_DWORD /d 1 /f /reg:64 >nul
if errorlevel 1 goto cannot_register
reg add "%component%" /v Version /d "%version%" /f /reg:64 >nul
if errorlevel 1 goto cannot_register
echo every-user.cmd: copied %exe% to %folder%
echo every-user.cmd: registered it with Active Setup, version %version%: it runs
echo once for each user, as that user, at their next logon
exit /b 0

:uninstall
reg query "%component%" /reg:64 >nul 2>&1
if errorlevel 1 goto unregistered
reg delete "%component%" /f /reg:64 >nul 2>&1
reg query "%component%" /reg:64 >nul 2>&1
if not errorlevel 1 goto cannot_unregister
:unregistered
if exist "%folder%\*" rmdir /s /q "%folder%" >nul 2>&1
if exist "%folder%\*" goto cannot_remove
echo every-user.cmd: the Active Setup registration and %folder% are gone
exit /b 0

:no_program_data
echo every-user.cmd: ProgramData is not set, so there is no folder to copy %exe% to 1>&2
exit /b 1
:no_exe
echo every-user.cmd: no %exe% beside this file, in "%~dp0"; nothing was changed 1>&2
exit /b 1
:cannot_create
echo every-user.cmd: cannot create %folder% (run it as administrator or SYSTEM) 1>&2
exit /b 1
:cannot_copy
echo every-user.cmd: cannot copy %exe% to %folder% (run it as administrator or SYSTEM); nothing was registered 1>&2
exit /b 1
:not_a_file
echo every-user.cmd: %folder%\%exe% is a folder; nothing was copied or registered 1>&2
exit /b 1
:cannot_register
echo every-user.cmd: cannot write %component% (run it as administrator or SYSTEM) 1>&2
exit /b 1
:cannot_unregister
echo every-user.cmd: cannot delete %component% (run it as administrator or SYSTEM) 1>&2
exit /b 1
:cannot_remove
echo every-user.cmd: removed the registration, but cannot remove %folder% 1>&2
exit /b 1
