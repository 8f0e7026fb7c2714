// SPDX-License-Identifier: MIT
// peak_rss PROGRAM [ARG...]: start PROGRAM and print its peak resident
// memory in KiB.  Linux carries the high-water mark of the image a process
// replaces over into the new one, so PROGRAM is started from this small
// static process rather than from the benchmark itself.

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	pid_t pid = fork();
	if (pid == 0) {
		execv(argv[1], argv + 1);
		_exit(127);
	}
	int status;
	struct rusage usage;
	if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
		return 1;
	printf("%ld\n", usage.ru_maxrss);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
