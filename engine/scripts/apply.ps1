# Apply a skin: --theme ID --port P, or --port P for the last theme. VELMO_SKIN_APP names the host (default codex).
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoApply $null $args
