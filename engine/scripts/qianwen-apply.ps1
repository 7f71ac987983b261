# Apply a skin to qianwen: --theme ID --port P, or --port P for the last theme.
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoApply qianwen $args
