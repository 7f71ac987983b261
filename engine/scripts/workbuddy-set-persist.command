#!/bin/zsh
# Persistence for workbuddy: argument true or false.
source "${0:A:h}/lib/velmo.zsh"
velmo_set_persist workbuddy "$@"
