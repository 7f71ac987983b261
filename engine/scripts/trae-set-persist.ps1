# Persistence for trae: -Enable true|false.
param([string]$Enable)
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoSetPersist trae $Enable
