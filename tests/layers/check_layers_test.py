#!/usr/bin/env python3
"""The include and link check on small trees that break one rule each."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-layers.py")

# A tree that keeps every rule: each group's unit includes only what lies below it.
CLEAN = {
    "lib/tlv/tlv.h": "",
    "lib/tlv/tlv.cpp": '#include "tlv/tlv.h"\n',
    "lib/base/utils.h": "",
    "lib/base/utils.cpp": '#include "base/utils.h"\n#include <cstdio>\n',
    "lib/base/CMakeLists.txt": "tw_library(twutils SOURCES utils.cpp)\n",
    "lib/formats/layout.h": '#include "tlv/tlv.h"\n#include "base/utils.h"\n',
    "lib/cimxml/client.h": '#include "base/utils.h"\n',
    "lib/nvapi/calls.h": '#include "cimxml/client.h"\n',
    "lib/nvstore/store.h": '#include "nvapi/calls.h"\n#include "formats/layout.h"\n',
    "lib/twgpxe/engine.h": '#include "base/utils.h"\n',
    "app/twnv/main.cpp": '#include "nvstore/store.h"\n',
    "lib/twgpxe/engine.cpp": '#include "twgpxe/engine.h"\n#include "twgpxe/base.h"\n',
    "lib/twgpxe/base.h": "",
    "tools/gpxecfg/gpxecfg.cpp": '#include "base/utils.h"\n',
    "app/twboot/main.cpp": '#include "twgpxe/engine.h"\n#include "linux/eeprom.h"\n',
    "app/twboot/linux/eeprom.h": "",
    "sim/host.cpp": '#include "twgpxe/engine.h"\n',
    "lib/frontend/options.h": "",
    "app/twdoc/twdoc.cpp": '#include "frontend/options.h"\n#include "twgpxe/engine.h"\n',
    "app/twdoc/CMakeLists.txt": "add_executable(twdoc twdoc.cpp)\n"
                                "target_include_directories(twdoc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} "
                                "${PROJECT_BINARY_DIR}/generated)\n",
}


def run(tree, *allow):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        args = [sys.executable, SCRIPT, "--root", root]
        for a in allow:
            args += ["--allow", a]
        done = subprocess.run(args, capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out = run(CLEAN)
        self.assertEqual(rc, 0, out)
        self.assertIn("0 findings", out)

    def test_each_broken_rule_is_one_finding(self):
        cases = [
            ("upward include", {"lib/tlv/tlv.cpp": '#include "twgpxe/engine.h"\n'},
             "FAIL: upward: lib/tlv/tlv.cpp:1 (lib/tlv, layer 0) includes lib/twgpxe/engine.h "
             "(lib/twgpxe, layer 4)"),
            ("library includes a program", {"lib/base/utils.cpp": '#include "../../app/twboot/linux/eeprom.h"\n'},
             "FAIL: upward: lib/base/utils.cpp:1 (lib/base, layer 0) includes "
             "app/twboot/linux/eeprom.h (app/twboot, layer 5)"),
            ("the base includes a byte format", {"lib/base/utils.h": '#include "tlv/tlv.h"\n'},
             "FAIL: across: lib/base/utils.h:1 (lib/base) includes lib/tlv/tlv.h (lib/tlv)"),
            ("the CIM-XML client includes the provider's calls",
             {"lib/cimxml/client.h": '#include "nvapi/calls.h"\n'},
             "FAIL: upward: lib/cimxml/client.h:1 (lib/cimxml, layer 1) includes "
             "lib/nvapi/calls.h (lib/nvapi, layer 2)"),
            ("a byte format includes the CIM-XML client",
             {"lib/formats/layout.h": '#include "cimxml/client.h"\n'},
             "FAIL: across: lib/formats/layout.h:1 (lib/formats) includes lib/cimxml/client.h "
             "(lib/cimxml)"),
            ("the provider's calls include the store",
             {"lib/nvapi/calls.h": '#include "nvstore/store.h"\n'},
             "FAIL: upward: lib/nvapi/calls.h:1 (lib/nvapi, layer 2) includes "
             "lib/nvstore/store.h (lib/nvstore, layer 3)"),
            ("the store includes the engine",
             {"lib/nvstore/store.h": '#include "twgpxe/engine.h"\n'},
             "FAIL: upward: lib/nvstore/store.h:1 (lib/nvstore, layer 3) includes "
             "lib/twgpxe/engine.h (lib/twgpxe, layer 4)"),
            ("simulator includes the program", {"sim/host.cpp": '#include "../app/twboot/linux/eeprom.h"\n'},
             "FAIL: across: sim/host.cpp:1 (sim) includes app/twboot/linux/eeprom.h (app/twboot)"),
            ("program includes the simulator", {"sim/host.h": "",
                                                "app/twboot/main.cpp": '#include "../../sim/host.h"\n'},
             "FAIL: across: app/twboot/main.cpp:1 (app/twboot) includes sim/host.h (sim)"),
            ("one program includes another", {"app/twnv/main.cpp": '#include "../twboot/linux/eeprom.h"\n'},
             "FAIL: across: app/twnv/main.cpp:1 (app/twnv) includes app/twboot/linux/eeprom.h "
             "(app/twboot)"),
            ("the documents' program includes a program",
             {"app/twdoc/twdoc.cpp": '#include "../twboot/linux/eeprom.h"\n'},
             "FAIL: across: app/twdoc/twdoc.cpp:1 (app/twdoc) includes app/twboot/linux/eeprom.h "
             "(app/twboot)"),
            ("a program's build searches another program's folder",
             {"app/twdoc/CMakeLists.txt": "add_executable(twdoc twdoc.cpp)\n"
                                          "target_include_directories(twdoc PRIVATE\n"
                                          "  ${PROJECT_SOURCE_DIR}/app/twboot)\n"},
             "FAIL: across include path: app/twdoc/CMakeLists.txt (app/twdoc) searches app/twboot "
             "(app/twboot)"),
            ("a library's build searches a program's folder",
             {"lib/base/CMakeLists.txt": "tw_library(twutils SOURCES utils.cpp\n"
                                         "  INCLUDE_ROOT ../../sim)\n"},
             "FAIL: upward include path: lib/base/CMakeLists.txt (lib/base, layer 0) searches sim "
             "(sim, layer 5)"),
            ("front end uses the engine",
             {"lib/frontend/options.h": '#include "twgpxe/engine.h"\n'},
             "FAIL: across: lib/frontend/options.h:1 (lib/frontend) includes lib/twgpxe/engine.h "
             "(lib/twgpxe)"),
            ("codec uses the engine", {"tools/gpxecfg/gpxecfg.cpp": '#include "twgpxe/engine.h"\n'},
             "FAIL: across: tools/gpxecfg/gpxecfg.cpp:1 (tools/gpxecfg) includes "
             "lib/twgpxe/engine.h (lib/twgpxe)"),
            ("include the tree cannot resolve", {"sim/host.cpp": '#include "twboot_adapter.h"\n'},
             'FAIL: unresolved: sim/host.cpp:1 includes "twboot_adapter.h", which is no header '
             "of a layer"),
            ("units in a circle", {"lib/twgpxe/base.h": '#include "twgpxe/engine.h"\n'},
             "FAIL: cycle of units: lib/twgpxe/base lib/twgpxe/engine"),
            ("circle across subfolders", {"app/twboot/linux/eeprom.cpp": '#include "main.h"\n',
                                          "app/twboot/main.h": ""},
             "FAIL: cycle of units: app/twboot/linux/eeprom app/twboot/main"),
            ("libraries in a circle", {"lib/twgpxe/CMakeLists.txt":
                                       "tw_library(engine SOURCES engine.cpp LINK twutils)\n"
                                       "target_link_libraries(twutils PUBLIC engine)\n"},
             "FAIL: cycle of libraries: engine twutils"),
        ]
        for name, files, finding in cases:
            with self.subTest(name):
                tree = dict(CLEAN)
                tree.update(files)
                rc, out = run(tree)
                self.assertEqual(rc, 1, out)
                self.assertIn(finding + "\n", out)
                self.assertIn("1 findings", out)

    def test_allowed_finding_passes_and_a_gone_one_fails(self):
        circle = "cycle of units: lib/twgpxe/base lib/twgpxe/engine"
        tree = dict(CLEAN)
        tree["lib/twgpxe/base.h"] = '#include "twgpxe/engine.h"\n'
        rc, out = run(tree, circle)
        self.assertEqual(rc, 0, out)
        self.assertIn("allowed: " + circle, out)
        rc, out = run(CLEAN, circle)
        self.assertEqual(rc, 1, out)
        self.assertIn("FAIL: allowed finding no longer present, remove its --allow: " + circle, out)

    def test_commented_includes_and_system_headers_are_not_findings(self):
        tree = dict(CLEAN)
        tree["lib/tlv/tlv.cpp"] = ('#include "tlv/tlv.h"\n#include <vector>\n'
                                   '// #include "twgpxe/engine.h" would reach up\n')
        rc, out = run(tree)
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
