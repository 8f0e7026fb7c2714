// SPDX-License-Identifier: MIT
#include "handover_receive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "../handover.h"
#include "lent_entry.h"
#include "reporters.h"
#include "trace_output.h"


void refuse(const char *subject, const char *problem)
{
	char *text = NULL;
	if (subject == NULL)
		write_line(2, problem);
	else if (asprintf(&text, "%s: %s", subject, problem) >= 0)
		write_line(2, text);  // the process ends here
	_exit(2);
}

// Whether the descriptor is a socket bound to the abstract name that
// starts with want.
static bool bound_to(int fd, const char *want, size_t want_len)
{
	struct sockaddr_un address;
	socklen_t len = sizeof address;
	return getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &len) == 0 &&
	       address.sun_family == AF_UNIX && len >= offsetof(struct sockaddr_un, sun_path) + 1 + want_len &&
	       address.sun_path[0] == '\0' && memcmp(address.sun_path + 1, want, want_len) == 0;
}

int find_handover_socket(void)
{
	char want[64];
	int want_len = snprintf(want, sizeof want, HANDOVER_NAME "%d/", static_cast<int>(getpid()));
	for (int fd = handover_descriptor_top() - 1; fd >= 0; fd--)
		if (bound_to(fd, want, static_cast<size_t>(want_len)))
			return fd;
	return -1;
}

// Receives the message and the trace descriptor; returns the message
// (to be freed), or null.
static struct handover *receive_handover(int sock, int *fd, struct handover_texts *texts)
{
	ssize_t size = recv(sock, NULL, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
	if (size < static_cast<ssize_t>(sizeof(struct handover)))
		return NULL;
	struct handover *message = static_cast<struct handover *>(malloc(static_cast<size_t>(size)));
	if (message == NULL)
		return NULL;
	struct msghdr msg;
	struct iovec data_vector;
	union handover_control control;
	handover_message_setup(&msg, &data_vector, message, static_cast<size_t>(size), &control);
	struct cmsghdr *cmsg = NULL;
	if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != size || (cmsg = CMSG_FIRSTHDR(&msg)) == NULL ||
	    cmsg->cmsg_type != SCM_RIGHTS) {
		free(message);
		return NULL;
	}
	memcpy(fd, CMSG_DATA(cmsg), sizeof *fd);
	if (!handover_unpack(message, static_cast<size_t>(size), texts)) {
		free(message);
		close(*fd);
		return NULL;
	}
	return message;
}

// The trace's first lines: which loader, and whether it is one.
static bool write_first_lines(int fd, const struct handover_texts *texts)
{
	char *first = NULL;
	if (asprintf(&first, "loader %s (" ZELK_PROCESSOR_NAME ")", texts->loader) < 0)
		return false;
	bool written = write_line(fd, first) && (*texts->note == '\0' || write_line(fd, texts->note));
	free(first);
	return written;
}

bool take_handover(int sock)
{
	int fd = -1;
	struct handover_texts texts;
	struct handover *message = receive_handover(sock, &fd, &texts);
	if (message == NULL)
		return false;
	if (!restore_environment(message, texts.entry)) {
		free(message);
		close(fd);
		return false;
	}
	// The trace takes the socket's place, high above what the loader's
	// and the runtime's constructors will open, and close-on-exec.
	if (dup3(fd, sock, O_CLOEXEC) < 0)
		refuse(texts.target, strerror(errno));
	close(fd);
	if (*texts.note != '\0')
		trace_program_that_is_not_a_loader();
	struct timespec started = {static_cast<time_t>(message->start_sec), static_cast<long>(message->start_nsec)};
	if (!write_first_lines(sock, &texts) || !begin_trace(sock, &started))
		refuse(texts.target, strerror(errno));
	free(message);
	return true;
}
