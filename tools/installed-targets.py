#!/usr/bin/env python3
"""Prints the names of the targets that `meson install` installs from the
build directory given, one per line."""

import json
import subprocess
import sys

targets = json.loads(subprocess.run(["meson", "introspect", "--targets", sys.argv[1]],
                                    check=True, capture_output=True, text=True).stdout)
for target in targets:
    if target["installed"]:
        print(target["name"])
