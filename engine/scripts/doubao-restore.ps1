# Give doubao its native look: --port P.
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoRestore doubao $args
