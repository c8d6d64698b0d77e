; The Windows installers, from one script: scripts/build-installers.sh compiles it once per
; kind with the compiler's /D options:
;   Kind        product (first install and upgrade of everything), agent or monitor (the
;               update installers that the programs download for each other: each one
;               replaces only its own program)
;   AppVersion  the version (COURIER_VERSION of the build)
;   StageDir    a folder holding sqlcourier.exe, courierwatch.exe, courierctl.exe,
;               courier_setup.exe, VERSION_agent, VERSION_monitor, ca-bundle.crt and
;               update-signers.crt
;   OutDir      where the setup program goes
;
; Exit codes beyond the compiler's own (0 done; 1 and 2 not started or cancelled; 7 the
; preparation refused, e.g. no configuration or a service that cannot be stopped):
;   9  the new version did not start or did not stay running; the previous files were put
;      back and the previous version started again (see the install log)

#ifndef Kind
  #error Kind must be given: product, agent or monitor
#endif
#ifndef AppVersion
  #error AppVersion must be given
#endif
#ifndef StageDir
  #error StageDir must be given
#endif
#ifndef OutDir
  #define OutDir "."
#endif

#if Kind == "product"
  #define OutputName "courier_setup_" + AppVersion
#elif Kind == "agent"
  #define OutputName "agent_update_" + AppVersion
#elif Kind == "monitor"
  #define OutputName "monitor_update_" + AppVersion
#else
  #error Kind must be product, agent or monitor
#endif

[Setup]
AppId={{5B0C7E2D-4F61-4C7A-9B0E-2D7A3C1E9F40}
AppName=Talvero SQL Courier
AppVersion={#AppVersion}
AppVerName=Talvero SQL Courier {#AppVersion}
AppPublisher=Talvero
VersionInfoVersion={#AppVersion}
VersionInfoProductVersion={#AppVersion}
DefaultDirName={commonpf64}\Talvero
DisableDirPage=yes
DisableProgramGroupPage=yes
DisableWelcomePage=yes
PrivilegesRequired=admin
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
OutputDir={#OutDir}
OutputBaseFilename={#OutputName}
Compression=lzma2
SolidCompression=yes
; The services are stopped by this script before any file is replaced: nothing needs a
; restart, and nothing else is closed or restarted by the setup.
CloseApplications=no
RestartApplications=no
RestartIfNeededByRun=no
SetupLogging=yes
; One setup of the product at a time: an update check that comes round again while an
; update installs finds the first one still running and its own setup ends.
SetupMutex=TalveroSqlCourierSetup,Global\TalveroSqlCourierSetup
#if Kind == "product"
Uninstallable=yes
UninstallDisplayName=Talvero SQL Courier
#else
; An update replaces files that the product's uninstaller already knows.
Uninstallable=no
CreateUninstallRegKey=no
UpdateUninstallLogAppName=no
#endif

[Languages]
Name: "en"; MessagesFile: "compiler:Default.isl"

[Dirs]
#if Kind == "product"
Name: "{commonappdata}\Talvero"; Flags: uninsneveruninstall
Name: "{commonappdata}\Talvero\Agent"; Flags: uninsneveruninstall
#endif

[Files]
Source: "{#StageDir}\courier_setup.exe"; Flags: dontcopy
#if Kind == "product" || Kind == "agent"
Source: "{#StageDir}\sqlcourier.exe"; DestDir: "{app}\agent"; Flags: ignoreversion
Source: "{#StageDir}\VERSION_agent"; DestDir: "{app}\agent"; Flags: ignoreversion
#endif
#if Kind == "product" || Kind == "monitor"
Source: "{#StageDir}\courierwatch.exe"; DestDir: "{app}\monitor"; Flags: ignoreversion
Source: "{#StageDir}\VERSION_monitor"; DestDir: "{app}\monitor"; Flags: ignoreversion
#endif
#if Kind == "product"
Source: "{#StageDir}\courierctl.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#StageDir}\courier_setup.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#StageDir}\ca-bundle.crt"; DestDir: "{app}"; Attribs: readonly; Flags: ignoreversion overwritereadonly uninsremovereadonly
Source: "{#StageDir}\update-signers.crt"; DestDir: "{app}"; Attribs: readonly; Flags: ignoreversion overwritereadonly uninsremovereadonly
#endif

[Code]
const
  StopSeconds = 30;
  // How long a started service must stay RUNNING before the install counts as done.
  StableSeconds = 5;
  RollbackExitCode = 9;

var
  ServerPage: TInputQueryWizardPage;
  SourcePage: TInputQueryWizardPage;
  ConfigSource: String;
  Failed: Boolean;
  // Per handled program: it was installed before this setup ran (so there is a
  // previous version to go back to).
  HadPrevious: array of Boolean;

function DataDir: String;
begin
  Result := ExpandConstant('{commonappdata}\Talvero\Agent');
end;

function ConfigPath: String;
begin
  Result := DataDir + '\config.ini';
end;

// The programs this setup installs: 0 the agent, 1 the monitor.
function FirstProgram: Integer;
begin
#if Kind == "monitor"
  Result := 1;
#else
  Result := 0;
#endif
end;

function LastProgram: Integer;
begin
#if Kind == "agent"
  Result := 0;
#else
  Result := 1;
#endif
end;

function ServiceName(I: Integer): String;
begin
  if I = 0 then Result := 'VARNAgent' else Result := 'VARNMonitor';
end;

function AppName(I: Integer): String;
begin
  if I = 0 then Result := 'agent' else Result := 'monitor';
end;

function ExeName(I: Integer): String;
begin
  if I = 0 then Result := 'sqlcourier.exe' else Result := 'courierwatch.exe';
end;

function ProgramDir(I: Integer): String;
begin
  Result := ExpandConstant('{app}\') + AppName(I);
end;

function BackupDir(I: Integer): String;
begin
  Result := ProgramDir(I) + '\previous';
end;

function ReadVersion(const Path: String): String;
var
  Text: AnsiString;
begin
  if LoadStringFromFile(Path, Text) then Result := Trim(String(Text)) else Result := '(unknown)';
end;

// Runs the helper; its output goes to the install log. No secret is ever an argument.
function RunHelper(const Exe, Params: String): Boolean;
var
  Code: Integer;
begin
  Log('courier_setup ' + Params);
  Result := ExecAndLogOutput(Exe, Params, '', SW_HIDE, ewWaitUntilTerminated, Code, nil) and (Code = 0);
  if not Result then Log('courier_setup ' + Params + ': failed with exit code ' + IntToStr(Code));
end;

function Helper(const Params: String): Boolean;
begin
  Result := RunHelper(ExpandConstant('{tmp}\courier_setup.exe'), Params);
end;

function InitializeSetup: Boolean;
begin
  Result := True;
  ConfigSource := ExpandConstant('{param:CONFIG|}');
  if (ConfigSource <> '') and not FileExists(ConfigSource) then begin
    Log('the configuration given with /CONFIG does not exist: ' + ConfigSource);
    SuppressibleMsgBox('The configuration file ' + ConfigSource + ' does not exist.', mbError, MB_OK, IDOK);
    Result := False;
  end;
end;

#if Kind == "product"
procedure InitializeWizard;
begin
  ServerPage := CreateInputQueryPage(wpSelectTasks, 'Agent server',
    'Where the agent connects to', 'Enter the agent server''s host name and port.');
  ServerPage.Add('Host:', False);
  ServerPage.Add('Port:', False);
  ServerPage.Values[1] := '9852';
  SourcePage := CreateInputQueryPage(ServerPage.ID, 'Data source',
    'The first data source', 'Enter the data source the server knows and the database it reads. More can be added to config.ini later.');
  SourcePage.Add('Data source id:', False);
  SourcePage.Add('Server password of this data source:', True);
  SourcePage.Add('Database host (host\instance):', False);
  SourcePage.Add('Database user:', False);
  SourcePage.Add('Database password:', True);
  SourcePage.Add('Database name:', False);
end;

// The questions only when there is no configuration yet; never in a silent run (which
// needs /CONFIG: see PrepareToInstall).
function ShouldSkipPage(PageID: Integer): Boolean;
begin
  Result := ((PageID = ServerPage.ID) or (PageID = SourcePage.ID)) and
            ((ConfigSource <> '') or FileExists(ConfigPath) or WizardSilent);
end;

function NextButtonClick(CurPageID: Integer): Boolean;
var
  Port: Integer;
begin
  Result := True;
  if WizardSilent then exit;
  if CurPageID = ServerPage.ID then begin
    Port := StrToIntDef(Trim(ServerPage.Values[1]), 0);
    if (Trim(ServerPage.Values[0]) = '') or (Port < 1) or (Port > 65535) then begin
      SuppressibleMsgBox('Enter a host name and a port between 1 and 65535.', mbError, MB_OK, IDOK);
      Result := False;
    end;
  end else if CurPageID = SourcePage.ID then begin
    if StrToIntDef(Trim(SourcePage.Values[0]), -1) < 0 then begin
      SuppressibleMsgBox('The data source id is a number.', mbError, MB_OK, IDOK);
      Result := False;
    end;
  end;
end;

// config.ini from the wizard's answers, with a new random status key. Written as UTF-8
// with a byte-order mark, which the programs read as UTF-8.
function WriteAnsweredConfig: Boolean;
var
  Lines: TArrayOfString;
  Key: AnsiString;
  KeyFile: String;
begin
  Result := False;
  KeyFile := ExpandConstant('{tmp}\status.key');
  if not Helper('new-key ' + AddQuotes(KeyFile)) or not LoadStringFromFile(KeyFile, Key) then exit;
  DeleteFile(KeyFile);
  SetArrayLength(Lines, 19);
  Lines[0] := '[DEFAULT]';
  Lines[1] := 'debug = false';
  Lines[2] := 'status_port = 9854';
  Lines[3] := 'status_key = ' + String(Key);
  Lines[4] := '';
  Lines[5] := '[server]';
  Lines[6] := 'host = ' + Trim(ServerPage.Values[0]);
  Lines[7] := 'port = ' + Trim(ServerPage.Values[1]);
  Lines[8] := '';
  Lines[9] := '[db1]';
  Lines[10] := 'id = ' + Trim(SourcePage.Values[0]);
  Lines[11] := 'password = ' + SourcePage.Values[1];
  Lines[12] := 'db_host = ' + Trim(SourcePage.Values[2]);
  Lines[13] := 'db_user = ' + Trim(SourcePage.Values[3]);
  Lines[14] := 'db_password = ' + SourcePage.Values[4];
  Lines[15] := 'db_database = ' + Trim(SourcePage.Values[5]);
  Lines[16] := '';
  Lines[17] := '; written by the installer; see docs/deploy.md for the other keys';
  Lines[18] := '';
  Result := SaveStringsToUTF8File(ConfigPath, Lines, False);
  if Result then
    Log('config.ini written from the answers: server ' + Trim(ServerPage.Values[0]) + ':' +
        Trim(ServerPage.Values[1]) + ', data source ' + Trim(SourcePage.Values[0]) +
        ' (passwords and the status key are not logged)');
end;

// A first install puts config.ini in place; an existing one is never touched.
function PlaceConfig: Boolean;
begin
  Result := True;
  if FileExists(ConfigPath) then begin
    Log('config.ini exists and is kept: ' + ConfigPath);
    exit;
  end;
  if ConfigSource <> '' then begin
    Result := FileCopy(ConfigSource, ConfigPath, True);
    if Result then Log('config.ini copied from ' + ConfigSource)
    else Log('cannot copy ' + ConfigSource + ' to ' + ConfigPath);
  end else
    Result := WriteAnsweredConfig;
end;
#endif

function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  I: Integer;
  Exe: String;
begin
  Result := '';
  NeedsRestart := False;
  ExtractTemporaryFile('courier_setup.exe');
  SetArrayLength(HadPrevious, 2);
#if Kind == "product"
  if (ConfigSource = '') and not FileExists(ConfigPath) and WizardSilent then begin
    Result := 'No configuration: a silent first install needs /CONFIG=<path of config.ini>.';
    Log(Result);
    exit;
  end;
#else
  if not FileExists(ProgramDir(FirstProgram) + '\' + ExeName(FirstProgram)) then begin
    Result := 'The product is not installed in ' + ExpandConstant('{app}') + ': install it with the product installer first.';
    Log(Result);
    exit;
  end;
#endif
  for I := FirstProgram to LastProgram do begin
    Exe := ProgramDir(I) + '\' + ExeName(I);
    HadPrevious[I] := FileExists(Exe);
    if not HadPrevious[I] then continue;
    Log(Format('upgrading the %s from version %s to {#AppVersion}', [AppName(I), ReadVersion(ProgramDir(I) + '\VERSION_' + AppName(I))]));
    if not Helper('stop ' + ServiceName(I) + ' ' + IntToStr(StopSeconds)) then begin
      Result := 'The service ' + ServiceName(I) + ' could not be stopped; nothing was changed.';
      Log(Result);
      exit;
    end;
    // The previous version, to put back when the new one does not keep running.
    DelTree(BackupDir(I), True, True, True);
    if not ForceDirectories(BackupDir(I)) or
       not FileCopy(Exe, BackupDir(I) + '\' + ExeName(I), False) or
       not FileCopy(ProgramDir(I) + '\VERSION_' + AppName(I), BackupDir(I) + '\VERSION_' + AppName(I), False) then begin
      Result := 'The previous version of the ' + AppName(I) + ' could not be kept aside; nothing was changed.';
      Log(Result);
      Helper('start ' + ServiceName(I) + ' 0');
      exit;
    end;
  end;
end;

// Puts the kept files back and starts the previous version again.
procedure RollBack(I: Integer);
var
  Version: String;
begin
  Version := ReadVersion(BackupDir(I) + '\VERSION_' + AppName(I));
  Log(Format('rolling back: the %s {#AppVersion} did not keep running; putting version %s back', [AppName(I), Version]));
  Helper('stop ' + ServiceName(I) + ' ' + IntToStr(StopSeconds));
  if FileCopy(BackupDir(I) + '\' + ExeName(I), ProgramDir(I) + '\' + ExeName(I), False) and
     FileCopy(BackupDir(I) + '\VERSION_' + AppName(I), ProgramDir(I) + '\VERSION_' + AppName(I), False) then begin
    if Helper('start ' + ServiceName(I) + ' ' + IntToStr(StableSeconds)) then
      Log(Format('rolled back: the %s %s runs again; this update failed', [AppName(I), Version]))
    else
      Log(Format('rolled back: the %s %s is back in place but did not start either', [AppName(I), Version]));
  end else
    Log(Format('rolling back failed: the files of the %s %s could not be put back', [AppName(I), Version]));
end;

procedure CurStepChanged(CurStep: TSetupStep);
var
  I: Integer;
begin
  if CurStep <> ssPostInstall then exit;
#if Kind == "product"
  if not PlaceConfig then begin
    Log('no config.ini: the services are registered but not started');
    Failed := True;
  end;
  Helper('secure ' + AddQuotes(DataDir));
  if not Helper('register VARNAgent ' + AddQuotes(ProgramDir(0) + '\sqlcourier.exe') +
                ' "Talvero SQL Courier Agent" "Answers the agent server''s queries on the local databases."') or
     not Helper('register VARNMonitor ' + AddQuotes(ProgramDir(1) + '\courierwatch.exe') +
                ' "Talvero SQL Courier Monitor" "Watches the Talvero SQL Courier Agent and keeps it up to date."') then
    Failed := True;
  if Failed then exit;
#endif
  for I := FirstProgram to LastProgram do begin
    if Helper('start ' + ServiceName(I) + ' ' + IntToStr(StableSeconds)) then
      Log(Format('the %s {#AppVersion} is running', [AppName(I)]))
    else begin
      Failed := True;
      if HadPrevious[I] then RollBack(I)
      else Log(Format('the %s {#AppVersion} did not start; see the service''s event log entry', [AppName(I)]));
    end;
  end;
  for I := FirstProgram to LastProgram do
    if HadPrevious[I] then DelTree(BackupDir(I), True, True, True);
end;

function GetCustomSetupExitCode: Integer;
begin
  if Failed then begin
    Log('the install failed: exit code ' + IntToStr(RollbackExitCode));
    Result := RollbackExitCode;
  end else
    Result := 0;
end;

#if Kind == "product"
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
var
  Exe: String;
begin
  if CurUninstallStep <> usUninstall then exit;
  // Before the files go: stop and delete both services. The data folder stays.
  Exe := ExpandConstant('{app}\courier_setup.exe');
  RunHelper(Exe, 'remove VARNMonitor');
  RunHelper(Exe, 'remove VARNAgent');
end;
#endif
