// SPDX-License-Identifier: MIT
// The tracing library zelk-trace puts into a loader.  It is an audit
// module of the dynamic linker (LD_AUDIT), so it lives in a namespace of
// its own: nothing of it is visible to the loader, to the caller's
// preloads or to the runtime, and it runs before any of their code.
//
// At the start it takes what zelk-trace left for it (the trace descriptor
// and the caller's environment entry that zelk-trace lent to LD_AUDIT), and
// puts that entry back, so every constructor, the loader and the runtime
// see the environment the caller made.  Then, as the dynamic linker binds
// the loader's own imports, it binds the few the search uses to the
// reporters: calls from anywhere else never reach them.

#include <link.h>
#include <stdint.h>
#include <string.h>

#include "handover_receive.h"
#include "lent_entry.h"
#include "loader_libc.h"
#include "reporters.h"
#include "trace_output.h"

// What the dynamic linker calls; everything else of this library's is
// hidden.
#define AUDIT_ENTRY extern "C" __attribute__((visibility("default")))

static struct link_map *main_program;  // the loader

AUDIT_ENTRY unsigned int la_version(unsigned int version)
{
	// Binding a loader's imports at start (-z now) is audited from
	// version 2 on.
	if (version < 2)
		return 0;
	int sock = find_handover_socket();
	if (sock < 0)
		return 0;  // not started by zelk-trace: stay out of the way
	if (!take_handover(sock))
		refuse(NULL, "the trace could not be handed over to the loader");
	return LAV_CURRENT;
}

// The loader's bindings are audited from it to whatever defines them; what
// opens after the hand-over, or in another namespace, is left alone.
// NOLINTNEXTLINE(readability-non-const-parameter): the dynamic linker's interface
AUDIT_ENTRY unsigned int la_objopen(struct link_map *map, Lmid_t lmid, uintptr_t *cookie)
{
	(void)cookie;
	if (lmid != LM_ID_BASE || !tracing())
		return 0;
	if (main_program == NULL) {
		give_back_lent_entry();
		main_program = map;
		return LA_FLG_BINDFROM;
	}
	size_t len = strlen(map->l_name);
	if (len >= 10 && strcmp(map->l_name + len - 10, "/libc.so.6") == 0)
		remember_loader_libc(map);
	return LA_FLG_BINDTO;
}

// The loader's import of name, bound to what lies at value: a reporter
// instead, for the calls its search makes.  The dynamic linker asks here
// also for what anyone's dlsym finds (in every object, since all are marked
// as bound to): only what the loader itself binds is changed.
static uintptr_t bind_import(const uintptr_t *from, uintptr_t value, const char *name, unsigned int flags)
{
	if (*from != reinterpret_cast<uintptr_t>(main_program))
		return value;
	// What the loader's own lookup of its entry found.
	if ((flags & LA_SYMB_DLSYM) != 0) {
		lookup_found(name, value);
		return value;
	}
	return reporter_for(name, value);
}

// The dynamic linker's interface, as <link.h> declares it for this
// processor.
#if defined(__x86_64__)
#define AUDIT_SYMBIND la_symbind64
#else
#define AUDIT_SYMBIND la_symbind32
#endif
// NOLINTBEGIN(bugprone-easily-swappable-parameters,readability-non-const-parameter)
AUDIT_ENTRY uintptr_t AUDIT_SYMBIND(ElfW(Sym) *sym, unsigned int ndx, uintptr_t *refcook, uintptr_t *defcook,
				    unsigned int *flags, const char *symname)
{
	(void)ndx;
	(void)defcook;
	return bind_import(refcook, sym->st_value, symname, *flags);
}
// NOLINTEND(bugprone-easily-swappable-parameters,readability-non-const-parameter)
