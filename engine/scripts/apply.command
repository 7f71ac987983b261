#!/bin/zsh
# Apply a skin to codex: argument a theme id, or none to put the last theme back.
source "${0:A:h}/lib/velmo.zsh"
velmo_apply codex "$@"
