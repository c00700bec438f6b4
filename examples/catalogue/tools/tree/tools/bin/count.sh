#!/bin/sh
# Counts the lines of the files it is given.
cat "$@" | wc -l
