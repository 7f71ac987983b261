#!/bin/zsh
# Give workbuddy back its native look.
source "${0:A:h}/lib/velmo.zsh"
velmo_restore workbuddy "$@"
