// The failure path of FUZZ_CHECK, shared by every target.
#include <cstdio>
#include <cstdlib>

#include "FuzzInput.h"

void fuzz_check_failed(const char* condition, const char* file, int line)
{
	fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
	fflush(stderr);
	abort();
}
