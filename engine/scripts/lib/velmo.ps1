# Shared steps of the Windows scripts (dot-sourced by the *.ps1 files); they
# mirror lib/velmo.zsh. Progress lines go to stdout; failures exit 1.
# Saved with a byte-order mark: Windows PowerShell 5.1 reads BOM-less files as ANSI.
$ErrorActionPreference = 'Stop'
$VelmoCli = Join-Path $PSScriptRoot '..\..\src\cli.mjs'
$VelmoPorts = @{ codex = 9341; workbuddy = 9342; trae = 9343; doubao = 9344; qianwen = 9345; deepseek = 9346 }
$VelmoLabels = @{ codex = 'Codex (ChatGPT)'; doubao = '豆包'; workbuddy = 'WorkBuddy'; trae = 'Trae CN'; qianwen = '千问'; deepseek = 'DeepSeek' }

function Say([string]$Text) { Write-Output "[Velmo] $Text" }
function Fail([string]$Text) { Write-Output "[Velmo] 失败：$Text"; [Console]::Error.WriteLine($Text); exit 1 }

function Resolve-App([string]$App) {
  if (-not $App) { $App = if ($env:VELMO_SKIN_APP) { $env:VELMO_SKIN_APP } else { 'codex' } }
  if (-not $VelmoLabels.ContainsKey($App)) { Fail "未知的宿主：$App" }
  $App
}

function Read-Options([string[]]$Argv, [string]$App) {
  $o = @{ theme = $null; port = $VelmoPorts[$App] }
  for ($i = 0; $i -lt $Argv.Count; $i++) {
    switch ($Argv[$i]) {
      '--theme' { $o.theme = $Argv[++$i] }
      '--port' { $o.port = $Argv[++$i] }
      default { Fail "未知参数：$($Argv[$i])" }
    }
  }
  if ($o.theme -and $o.theme -cnotmatch '^[a-z0-9-]+$') { Fail "无效的主题 ID：$($o.theme)" }
  $o
}

function Invoke-Engine([string[]]$EngineArgs) {
  $node = if ($env:VELMO_NODE_PATH) { $env:VELMO_NODE_PATH } else { (Get-Command node -ErrorAction SilentlyContinue).Source }
  if (-not $node) { Fail '找不到 Node.js（可用 VELMO_NODE_PATH 指定 node 的路径）' }
  $errFile = [IO.Path]::GetTempFileName()
  $out = & $node $VelmoCli @EngineArgs 2> $errFile
  $code = $LASTEXITCODE
  $err = (Get-Content -Raw $errFile -ErrorAction SilentlyContinue); Remove-Item $errFile -ErrorAction SilentlyContinue
  if ($code -ne 0) { Fail ($(if ($err) { $err.Trim() } else { "engine $($EngineArgs[0]) exited with status $code" })) }
  ($out -join "`n") | ConvertFrom-Json
}

function Invoke-VelmoApply([string]$App, [string[]]$Argv) {
  $App = Resolve-App $App; $o = Read-Options $Argv $App; $label = $VelmoLabels[$App]
  Say "为 $label 应用皮肤（调试端口 $($o.port)）"
  $doctor = Invoke-Engine @('doctor', '--app', $App, '--port', "$($o.port)")
  if ($doctor.agentRunning) { Say "$label 已在皮肤代理下运行，无需重启" } else {
    Say "正在启动皮肤代理（必要时重启 $label）…"
    $l = Invoke-Engine @('launch', '--app', $App, '--port', "$($o.port)")
    if ($l.hostQuit) { Say "已退出 $label" }; if ($l.hostStarted) { Say "已启动 $label" }
    Say "调试端口 $($o.port) 已就绪"
  }
  $pick = if ($o.theme) { @('--theme', $o.theme) } else { @('--prefer-stored') }
  $r = Invoke-Engine (@('apply', '--app', $App, '--port', "$($o.port)") + $pick)
  Say "已应用主题 $($r.themeId)"
}

function Invoke-VelmoRestore([string]$App, [string[]]$Argv) {
  $App = Resolve-App $App; $o = Read-Options $Argv $App; $label = $VelmoLabels[$App]
  Say "正在恢复 $label 的原生界面…"
  $r = Invoke-Engine @('restore', '--app', $App, '--port', "$($o.port)")
  Say "已从 $($r.pages) 个页面移除皮肤"
  if ($r.agentStopped) { Say '皮肤代理已停止' }
  Say '已恢复原生界面（主题库和上次的主题已保留）'
}

function Invoke-VelmoSetPersist([string]$App, [string]$Enable) {
  $App = Resolve-App $App; $label = $VelmoLabels[$App]
  if ($Enable -ne 'true' -and $Enable -ne 'false') { Fail "参数必须是 true 或 false：$Enable" }
  Invoke-Engine @('set-persist', '--app', $App, '--port', "$($VelmoPorts[$App])", '--enable', $Enable) | Out-Null
  if ($Enable -eq 'true') { Say "已开启 $label 的主题常驻：宿主带调试口启动时会自动注入上次主题" } else { Say "已关闭 $label 的主题常驻" }
}
