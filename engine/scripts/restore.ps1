# Give the host named by VELMO_SKIN_APP (default codex) its native look: --port P.
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoRestore $null $args
