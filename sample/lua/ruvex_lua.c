/* SPDX-License-Identifier: MIT */
/*
 * A runtime that embeds Lua 5.4, an example of one that links a real
 * library: it runs the script its first argument names, with the whole
 * command line in the global table arg (arg[0] the script), as lua(1) does.
 */
#include <stdio.h>
#include <stdlib.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <zelk.h>

ZELK_EXPORT void __zelk_main(int argc, char **argv, char **envp)
{
	lua_State *lua;
	int i;

	(void)envp;
	if (argc < 2) {
		fprintf(stderr, "%s: usage: %s SCRIPT [ARG...]\n", argv[0], argv[0]);
		exit(2);
	}
	lua = luaL_newstate();
	if (lua == NULL) {
		fprintf(stderr, "%s: no memory for Lua\n", argv[0]);
		exit(1);
	}
	luaL_openlibs(lua);
	lua_createtable(lua, argc - 2, 2);
	for (i = 0; i < argc; i++) {
		lua_pushstring(lua, argv[i]);
		lua_rawseti(lua, -2, i - 1);
	}
	lua_setglobal(lua, "arg");
	if (luaL_dofile(lua, argv[1]) != LUA_OK) {
		fprintf(stderr, "%s: %s\n", argv[0], lua_tostring(lua, -1));
		lua_close(lua);
		exit(1);
	}
	lua_close(lua);
	exit(0);
}
