# Apply a skin to doubao: --theme ID --port P, or --port P for the last theme.
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoApply doubao $args
