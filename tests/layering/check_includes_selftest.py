#!/usr/bin/env python3
"""tools/check-includes against small trees: each wrong-way include is named with its file, line
and direction, and a tree whose includes all point the allowed way passes.

usage: check_includes_selftest.py <repository root>
"""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(sys.argv[1], "tools", "check-includes")

# Headers every case's tree has, so that its includes resolve as in the real tree.
BASE = {
    "backend/common/log.h": "",
    "backend/link/packet.h": "",
    "backend/store/database.h": "",
    "backend/core/domain.h": '#include "common/log.h"\n#include "store/database.h"\n',
    "backend/features/phone_port.h": '#include "core/domain.h"\n',
    "backend/pc/pc_clipboard.h": "",
    "backend/http/router.h": '#include "features/phone_port.h"\n',
    "backend/testing/loopback_link.h": "",
    "tests/backend/doubles/recording_phone_port.h": "",
    "src/core/page_server.h": "",
    "src/platform/gtk/gtk_app.h": "",
}

# (case, file added to the tree, its text, what the check must say; None: it passes)
CASES = [
    ("the tree as it should be", "backend/http/router.cpp",
     '#include "http/router.h"\n#include "core/domain.h"\n#include "link/packet.h"\n', None),
    ("core reaches up to http", "backend/core/lan_links.cpp",
     '#include "core/domain.h"\n\n#include "http/router.h"\n',
     "backend/core/lan_links.cpp:3: core/ must not include http/ (http/router.h)"),
    ("features reach up to http", "backend/features/sms_model.cpp", '#include "http/router.h"\n',
     "backend/features/sms_model.cpp:1: features/ must not include http/"),
    ("link reaches up to core", "backend/link/tls_pipe.h", '#include "core/domain.h"\n',
     "backend/link/tls_pipe.h:1: link/ must not include core/"),
    ("store and link are no layers of each other", "backend/store/trust_store.h",
     '#include "link/packet.h"\n', "backend/store/trust_store.h:1: store/ must not include link/"),
    ("a new edge from features to pc", "backend/features/media_model.cpp",
     '#include "pc/pc_clipboard.h"\n', "backend/features/media_model.cpp:1: features/ must not "
     "include pc/"),
    ("product code takes a test double", "backend/features/call_model.cpp",
     '#include "doubles/recording_phone_port.h"\n',
     "backend/features/call_model.cpp:1: product code includes test code"),
    ("product code takes the loopback phone", "backend/http/device_routes.cpp",
     '#include "testing/loopback_link.h"\n',
     "backend/http/device_routes.cpp:1: product code includes test code"),
    ("a unit test takes a test double", "backend/features/call_model_test.cpp",
     '#include "doubles/recording_phone_port.h"\n', None),
    ("the host's core reaches for the platform", "src/core/run.cpp",
     '#include "page_server.h"\n#include "platform/gtk/gtk_app.h"\n',
     "src/core/run.cpp:2: src/core/ must not include src/platform/"),
    ("the host's core reaches for GTK", "src/core/shell.h", "#include <string>\n#include <gtk/gtk.h>\n",
     "src/core/shell.h:2: src/core/ must not include <gtk/gtk.h>"),
    ("the host's core reaches for WebKit", "src/core/page.cpp", "#include <webkit2/webkit2.h>\n",
     "src/core/page.cpp:1: src/core/ must not include <webkit2/webkit2.h>"),
]


def run_case(name, path, text):
    with tempfile.TemporaryDirectory() as root:
        for rel, content in list(BASE.items()) + [(path, text)]:
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(content)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


failures = 0
for name, path, text, expected in CASES:
    result = run_case(name, path, text)
    if expected is None:
        ok = result.returncode == 0
    else:
        ok = result.returncode == 1 and expected in result.stderr
    if not ok:
        failures += 1
        print(f"FAIL {name}: exit {result.returncode}, expected "
              f"{'a pass' if expected is None else repr(expected)}\n{result.stderr}")
    else:
        print(f"ok   {name}")
print(f"{len(CASES) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
