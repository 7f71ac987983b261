# Apply a skin to deepseek: --theme ID --port P, or --port P for the last theme.
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoApply deepseek $args
