// SPDX-License-Identifier: MIT
// What both ends of the hand-over agree on: the message's layout, how a
// message with a descriptor is set up, and where the socket may lie.  Built
// into zelk-trace and into each tracing library.

#include "handover.h"

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

int handover_descriptor_top(void)
{
	struct rlimit limit;
	rlim_t top = HANDOVER_HIGHEST_FD;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top)
		top = limit.rlim_cur;
	return static_cast<int>(top);
}

void handover_message_setup(struct msghdr *msg, struct iovec *data_vector, void *data, size_t size,
			    union handover_control *control)
{
	*data_vector = {data, size};
	*control = {};
	*msg = {};
	msg->msg_iov = data_vector;
	msg->msg_iovlen = 1;
	msg->msg_control = control->buf;
	msg->msg_controllen = sizeof control->buf;
}

static uint32_t text_size(const char *text)
{
	return static_cast<uint32_t>(strlen(text) + 1);
}

char *handover_pack(struct handover *message, const struct handover_texts *texts, size_t *size)
{
	message->entry_size = text_size(texts->entry);
	message->loader_size = text_size(texts->loader);
	message->target_size = text_size(texts->target);
	message->note_size = text_size(texts->note);
	*size = sizeof *message + message->entry_size + message->loader_size + message->target_size +
		message->note_size;
	char *data = static_cast<char *>(malloc(*size));
	if (data == NULL)
		return NULL;
	char *at = data;
	memcpy(at, message, sizeof *message);
	memcpy(at += sizeof *message, texts->entry, message->entry_size);
	memcpy(at += message->entry_size, texts->loader, message->loader_size);
	memcpy(at += message->loader_size, texts->target, message->target_size);
	memcpy(at + message->target_size, texts->note, message->note_size);
	return data;
}

// A text of size bytes at at, its NUL the last of them.
static bool is_text(const char *at, uint32_t size)
{
	return size > 0 && at[size - 1] == '\0';
}

bool handover_unpack(const struct handover *message, size_t size, struct handover_texts *texts)
{
	// Summed wide, so that no sizes add up to size by wrapping around.
	uint64_t whole = static_cast<uint64_t>(sizeof *message) + message->entry_size +
			 message->loader_size + message->target_size + message->note_size;
	if (message->magic != HANDOVER_MAGIC || whole != size)
		return false;
	texts->entry = reinterpret_cast<const char *>(message + 1);
	texts->loader = texts->entry + message->entry_size;
	texts->target = texts->loader + message->loader_size;
	texts->note = texts->target + message->target_size;
	return is_text(texts->entry, message->entry_size) && is_text(texts->loader, message->loader_size) &&
	       is_text(texts->target, message->target_size) && is_text(texts->note, message->note_size);
}
