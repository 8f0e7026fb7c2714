/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE /* dladdr */
/* A runtime that links a real library, zlib: compresses its first argument
   and back, and says what it got. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelk.h>
#include <zlib.h>

void __zelk_main(int argc, char **argv, char **envp)
{
	const char *text = argc > 1 ? argv[1] : "";
	unsigned char packed[256];
	char unpacked[256];
	uLongf packed_size = sizeof packed;
	uLongf unpacked_size = sizeof unpacked - 1;

	(void)envp;
	printf("zlib runtime (%s) has the process\n", ZELK_PROCESSOR_DIR);
	printf("zlib: %s\n", strcmp(zlibVersion(), ZLIB_VERSION) == 0 ?
	       "library as its header" : "library and header differ");
	if (compress(packed, &packed_size, (const Bytef *)text, strlen(text)) != Z_OK ||
	    uncompress((Bytef *)unpacked, &unpacked_size, packed, packed_size) != Z_OK) {
		puts("zlib: failed");
		exit(1);
	}
	unpacked[unpacked_size] = '\0';
	printf("crc32: %08lx\n", crc32(0L, (const Bytef *)text, (uInt)strlen(text)));
	printf("round trip: %s\n", unpacked);
	{
		Dl_info self;
		if (dladdr((const void *)&__zelk_main, &self) != 0)
			printf("opened as: %s\n", self.dli_fname);
	}
	exit(0);
}
