// SPDX-License-Identifier: MIT
#include "handover_send.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include "fail.h"

// Passes the packed message and the trace descriptor across the exec in a Unix datagram socket
// pair. The receiving end is named, one datagram is queued on it, and that end alone is kept,
// moved to a high number. The datagram waits in the socket, so nothing has to be receiving yet. A
// step that fails ends the process through fail.
[[noreturn]] static void cannot_hand_over(void)
{
	fail("cannot hand the trace over", strerror(errno));
}

// The highest descriptor number below the limit that is not open.
static int highest_free_descriptor(void)
{
	for (int fd = handover_descriptor_top() - 1; fd >= 0; fd--)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			return fd;
	char problem[64];
	(void)snprintf(problem, sizeof problem, "no descriptor below %d is free for the trace",
		       handover_descriptor_top());
	fail(NULL, problem);
}

static void bind_handover_name(int sock)
{
	for (unsigned n = 0;; n++) {
		// Zeroed, and printed into from the second byte, so that the path begins with a null byte:
		// on Linux this is an abstract name, which leaves no file behind.
		struct sockaddr_un address = {};
		address.sun_family = AF_UNIX;
		int len = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, HANDOVER_NAME "%d/%u",
				   static_cast<int>(getpid()), n);
		// Every byte counted here is part of an abstract name, so the size stops at the last
		// printed character.
		socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
							 static_cast<size_t>(len));
		if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), size) == 0)
			return;
		// Only a name already taken is worth another number; after 1000 the search gives up.
		if (errno != EADDRINUSE || n == 1000)
			cannot_hand_over();
	}
}

// Sends the message, with the trace descriptor, from one end of the pair
// to the other.
static void send_message(const int pair[2], int trace_fd, char *data, size_t size)
{
	int buffer = static_cast<int>(2 * size + 4096);
	(void)setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
	(void)setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
	struct msghdr msg;
	struct iovec data_vector;
	union handover_control control;
	handover_message_setup(&msg, &data_vector, data, size, &control);
	struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	cmsg->cmsg_len = CMSG_LEN(sizeof trace_fd);
	memcpy(CMSG_DATA(cmsg), &trace_fd, sizeof trace_fd);
	if (sendmsg(pair[0], &msg, 0) != static_cast<ssize_t>(size))
		cannot_hand_over();
}

void hand_over(struct handover *message, const struct handover_texts *texts, int trace_fd)
{
	size_t size = 0;
	char *data = handover_pack(message, texts, &size);
	if (data == NULL)
		fail(NULL, strerror(ENOMEM));
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
		cannot_hand_over();
	bind_handover_name(pair[1]);
	send_message(pair, trace_fd, data, size);
	free(data);
	close(pair[0]);
	// The queued datagram holds its own reference to the open trace, so closing this number does
	// not end it.
	close(trace_fd);
	// Kept across the exec, high above the caller's descriptors.
	int high = highest_free_descriptor();
	// The copy dup2 makes lacks the close-on-exec flag that pair[1] was created with, which is
	// what lets it outlive the exec.
	if (dup2(pair[1], high) < 0)
		cannot_hand_over();
	close(pair[1]);
}
