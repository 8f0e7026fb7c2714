// SPDX-License-Identifier: MIT
// zelk-trace's reading of LD_AUDIT and GLIBC_TUNABLES, whatever they hold:
// it either lets the start go or refuses it with its one line.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "audit_room.h"
#include "environment_input.h"
#include "fail_caught.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char **env = environment_of(data, size, "LD_AUDIT=/zelk-trace/lib/zelk-trace.so");
	if (setjmp(fuzz_refused) != 0) {
		if (strstr(fuzz_refusal, "no audit module is left for the trace") == NULL)
			abort();
	} else {
		// The loader names no audit lists of its own.
		const struct audit_lists none = {0, 0};
		check_audit_room("loader", env, &none);
	}
	free_environment(env);
	return 0;
}
