/* SPDX-License-Identifier: MIT */
/* Started by the differential target: it only has to start. */
int main(void)
{
	return 0;
}
