/* SPDX-License-Identifier: MIT */
/* The one real audit module the differential target starts with. */
unsigned la_version(unsigned version);

unsigned la_version(unsigned version)
{
	return version;
}
