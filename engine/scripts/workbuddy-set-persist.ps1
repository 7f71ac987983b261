# Persistence for workbuddy: -Enable true|false.
param([string]$Enable)
. (Join-Path $PSScriptRoot 'lib\velmo.ps1')
Invoke-VelmoSetPersist workbuddy $Enable
