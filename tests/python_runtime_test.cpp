// SPDX-License-Identifier: MIT
// The CPython sample, a real runtime, started through zelk64: a script that
// imports C extension modules gets the loader's arguments and environment,
// and its exit status is the process's.

#include <fstream>

#include "loader_test.h"

namespace {

const char SCRIPT[] = R"(import sys, os
import ctypes, decimal, json
import _ctypes, _decimal, _json
print("argv:", sys.argv)
print("ZELK_PYTHON_TEST:", os.environ.get("ZELK_PYTHON_TEST"))
print("environment:", sorted(os.environ))
print("extension modules:", *[name for name in ("_ctypes", "_decimal", "_json")
                              if sys.modules[name].__file__.endswith(".so")])
print("ctypes:", ctypes.c_int(-5).value, "decimal:", decimal.Decimal(1) / 8,
      "json:", json.dumps({"a": [1, None]}))
sys.exit(7)
)";

TEST(PythonRuntime, ScriptWithExtensionModulesRunsThroughTheLoader)
{
	if (std::string(ZELK_PYTHON_RUNTIME).empty())
		GTEST_SKIP() << "the CPython sample was not built: no libpython3 development files "
				"(Debian package libpython3-dev)";
	std::string root = make_temp_dir();
	const Build &build = build_for(64);
	std::string loader = root + "/bin/" + build.name;
	copy_file(build.loader, loader);
	copy_file(ZELK_PYTHON_RUNTIME, root + "/bin/" + install_relative_path(build));
	std::ofstream(root + "/script.py") << SCRIPT;

	Launch launch;
	launch.program = loader;
	launch.argv = {loader, "script.py", "one", "two words", "--help"};
	// No bytecode written: the test leaves nothing behind, also in /usr.
	launch.env = {"ZELK_PYTHON_TEST=seen", "LC_ALL=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1"};
	launch.cwd = root;
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "argv: ['script.py', 'one', 'two words', '--help']\n"
			       "ZELK_PYTHON_TEST: seen\n"
			       "environment: ['LC_ALL', 'PYTHONDONTWRITEBYTECODE', 'ZELK_PYTHON_TEST']\n"
			       "extension modules: _ctypes _decimal _json\n"
			       "ctypes: -5 decimal: 0.125 json: {\"a\": [1, null]}\n");
	EXPECT_EQ(outcome.status, 7);
	remove_tree(root);
}

}  // namespace
