#!/bin/bash
# include_layers_test.sh FIXTURE SCRIPT: the include check on a small tree of three layers fails
# and names exactly the two upward includes in it, a folder-named one and a bare one that only
# the root resolves.
set -u
fixture=$1
script=$2

if out=$(cmake -DTABLE="$fixture/layers.cmake" -P "$script" 2>&1); then
    echo "FAIL: the check passed a tree with upward includes"
    exit 1
fi
echo "$out"
expected='tree/low/Low.cpp includes "Top.h" from tree/, which tree/low/ does not link
tree/low/Low.h includes "high/High.h" from tree/high/, which tree/low/ does not link'
got=$(grep -o 'tree/[^ ]* includes .* does not link' <<<"$out" | sort)
if [ "$got" != "$expected" ]; then
    echo "FAIL: expected"
    echo "$expected"
    echo "got"
    echo "$got"
    exit 1
fi
