// SPDX-License-Identifier: MIT
// The tracing library's reading of the hand-over message, whatever the
// socket brought: its magic, sizes and texts, the descriptor beside it (one,
// none, two, or credentials instead), and the environment entry it gives
// back into the slot the message names, in an environment laid out as a
// start's.  No descriptor may stay open after a message it refuses.

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "handover.h"
#include "library/handover_receive.h"
#include "library/lent_entry.h"
#include "library/reporters.h"

// A started loader's environment: an entry, zelk-trace's LD_AUDIT entry of
// audit_len bytes after its name, and another entry unless the LD_AUDIT
// entry was appended.
static char **laid_out(size_t audit_len, bool audit_last, char *audit)
{
	static char first[] = "PATH=/usr/bin";
	static char last[] = "HOME=/";
	memcpy(audit, AUDIT_VARIABLE, sizeof AUDIT_VARIABLE - 1);
	memset(audit + sizeof AUDIT_VARIABLE - 1, 'a', audit_len);
	audit[sizeof AUDIT_VARIABLE - 1 + audit_len] = '\0';
	static char *env[4];
	env[0] = first;
	env[1] = audit;
	env[2] = audit_last ? NULL : last;
	env[3] = NULL;
	return env;
}

// Each text lies within the message, and ends with its NUL, where its size
// says.
static void check_texts(const struct handover *message, size_t size, const struct handover_texts *texts)
{
	const char *begin = reinterpret_cast<const char *>(message + 1);
	const char *end = reinterpret_cast<const char *>(message) + size;
	const char *text[] = {texts->entry, texts->loader, texts->target, texts->note};
	const uint32_t sizes[] = {message->entry_size, message->loader_size, message->target_size, message->note_size};
	for (size_t i = 0; i < 4; i++) {
		if (text[i] < begin || text[i] + sizes[i] > end || strlen(text[i]) + 1 > sizes[i])
			abort();
		begin = text[i] + sizes[i];
	}
}

// refuse() ends the process, here a finding: linked with --wrap=_exit, so
// that libFuzzer keeps the input.
extern "C" [[noreturn]] void __wrap__exit(int status);
extern "C" void __wrap__exit(int status)
{
	(void)status;
	abort();
}

// The reporters are not linked: what a note tells them changes only the
// trace's last line, which this target never reaches.
void trace_program_that_is_not_a_loader(void)
{
}

// What comes beside the message, as the first byte chooses: with
// CREDENTIALS, a socket that is told the sender's, first, and the
// descriptor after them.
enum beside { ONE_DESCRIPTOR, NO_DESCRIPTOR, TWO_DESCRIPTORS, CREDENTIALS };

static void send_message(int sock, const void *data, size_t size, enum beside what, int fd)
{
	union {
		char buf[CMSG_SPACE(2 * sizeof(int))];
		struct cmsghdr align;
	} control = {};
	struct iovec data_vector = {const_cast<void *>(data), size};
	struct msghdr msg = {};
	msg.msg_iov = &data_vector;
	msg.msg_iovlen = 1;
	if (what != NO_DESCRIPTOR) {
		msg.msg_control = control.buf;
		msg.msg_controllen = sizeof control.buf;
		struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
		cmsg->cmsg_level = SOL_SOCKET;
		int fds[2] = {fd, fd};
		size_t n = what == TWO_DESCRIPTORS ? 2 : 1;
		cmsg->cmsg_type = SCM_RIGHTS;
		cmsg->cmsg_len = CMSG_LEN(n * sizeof(int));
		memcpy(CMSG_DATA(cmsg), fds, n * sizeof(int));
		msg.msg_controllen = CMSG_SPACE(n * sizeof(int));
	}
	if (sendmsg(sock, &msg, 0) != static_cast<ssize_t>(size))
		abort();
}

// The lowest descriptor not open.
static int lowest_free(void)
{
	int fd = dup(0);
	close(fd);
	return fd;
}

// The message through a socket, as the tracing library takes it.
static void take_through_socket(const uint8_t *data, size_t size, enum beside what, bool audit_last,
				size_t audit_len)
{
	int free_before = lowest_free();
	int pair[2];
	int trace = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (trace < 0 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
		abort();
	int one = 1;
	if (what == CREDENTIALS && setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
		abort();
	send_message(pair[1], data, size, what, trace);
	close(trace);
	char **own = environ;
	char audit[sizeof AUDIT_VARIABLE + 64];
	environ = laid_out(audit_len, audit_last, audit);
	char *slots[3] = {environ[0], environ[1], environ[2]};
	if (take_handover(pair[0])) {
		give_back_lent_entry();
		for (size_t i = 0; i < 3; i++)
			if (environ[i] != NULL && environ[i] != slots[i])
				free(environ[i]);
	}
	environ = own;
	close(pair[0]);  // the socket, or the trace in its place
	close(pair[1]);
	if (lowest_free() != free_before)
		abort();
}

// The input: a byte that chooses what comes beside the message, the
// message, and a byte that chooses the LD_AUDIT entry's length and place.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	enum beside what = static_cast<enum beside>(data[0] % 4);
	size_t audit_len = data[size - 1] % 64;
	bool audit_last = (data[size - 1] & 0x80) != 0;
	const uint8_t *bytes = data + 1;
	size -= 2;
	take_through_socket(bytes, size, what, audit_last, audit_len);
	if (size < sizeof(struct handover))
		return 0;

	// Exactly the message's bytes, as received, so that a read past them is seen.
	struct handover *message = static_cast<struct handover *>(malloc(size));
	memcpy(message, bytes, size);
	struct handover_texts texts;
	if (!handover_unpack(message, size, &texts)) {
		free(message);
		return 0;
	}
	check_texts(message, size, &texts);

	char **own = environ;
	char audit[sizeof AUDIT_VARIABLE + 64];
	environ = laid_out(audit_len, audit_last, audit);
	char *slot_before = message->slot < 3 ? environ[message->slot] : NULL;
	if (restore_environment(message, texts.entry)) {
		give_back_lent_entry();
		// The entry is back, whole, in the slot or in the string it had.
		const char *now = message->slot < 3 ? environ[message->slot] : NULL;
		if (message->appended == 0 && (now == NULL || strcmp(now, texts.entry) != 0))
			abort();
		if (now != NULL && now != slot_before)
			free(const_cast<char *>(now));
	}
	environ = own;
	free(message);
	return 0;
}
