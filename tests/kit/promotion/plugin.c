/* SPDX-License-Identifier: MIT */
/* A plug-in that, as extension modules do, expects the runtime's symbols in
   the global scope: it is not linked against the runtime. */
int ruvex_answer(void);
int ruvex_plugin_answer(void);

int ruvex_plugin_answer(void)
{
	return ruvex_answer() + 1;
}
