// SPDX-License-Identifier: MIT
// What zelk-trace leaves for its tracing library across the exec of the
// loader.  Nothing of it goes through the environment, which the loader and
// the runtime must see as the caller made it: zelk-trace writes it, with
// the trace descriptor, into a datagram socket that the exec keeps open,
// and the library finds that socket among its descriptors by the socket's
// name.  Only zelk-trace's own end of the pair can send to it.
//
// The two sides are built for different processors, so the message holds
// fixed-size fields only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

// The socket's abstract name is HANDOVER_NAME "<pid>/<n>": the pid the
// loader will run as, and a number that makes it unique.
#define HANDOVER_NAME "zelk-trace/"
#define HANDOVER_MAGIC 0x7a6b7472U

// The entry of the loader's environment that carries the tracing library.
#define AUDIT_VARIABLE "LD_AUDIT="

// Descriptors are looked for below this number (or the descriptor limit, if
// lower), from the top down: a descriptor of the trace's own up there is
// one that the loader's and the runtime's constructors never get from
// their own opens.
#define HANDOVER_HIGHEST_FD 1024

struct handover {
	uint32_t magic;
	uint32_t start_sec;   // CLOCK_MONOTONIC when zelk-trace started the loader
	uint32_t start_nsec;
	// The loader's environment entry that zelk-trace used for LD_AUDIT.
	uint32_t slot;
	// 1: the caller had no entry the dynamic linker does not read, so the
	// slot was added and must end the environment again.
	uint32_t appended;
	// 1: the LD_AUDIT entry is as long as the caller's, which goes back
	// into the kernel's own string, byte for byte.
	uint32_t in_place;
	// Lengths of the strings that follow, each with its NUL: the caller's
	// entry that the slot held (empty when appended), the loader's path,
	// the name of where the trace goes, and the line that says the program
	// is not a zelk loader (empty when it is one).
	uint32_t entry_size;
	uint32_t loader_size;
	uint32_t target_size;
	uint32_t note_size;
};

// The strings that follow the message's fixed part, in this order.
struct handover_texts {
	const char *entry;
	const char *loader;
	const char *target;
	const char *note;
};

// Room for the one descriptor a message carries: the trace's.
union handover_control {
	char buf[CMSG_SPACE(sizeof(int))];
	struct cmsghdr align;
};

// One past the highest descriptor the socket is kept at or looked for:
// HANDOVER_HIGHEST_FD, or the descriptor limit where that is lower.
int handover_descriptor_top(void);

// A message of size bytes at data, with room for the trace descriptor.
void handover_message_setup(struct msghdr *msg, struct iovec *data_vector, void *data, size_t size,
			    union handover_control *control);

// The whole message: the fixed part, its sizes filled in, and the texts;
// to be freed, or null where memory ran out.
char *handover_pack(struct handover *message, const struct handover_texts *texts, size_t *size);

// The texts of a message received whole, of size bytes; false if it is not
// one that zelk-trace sent.
bool handover_unpack(const struct handover *message, size_t size, struct handover_texts *texts);
