// The pack writer's inner step, apart from the stages in vorlan.h: make_pak
// is the exclusive create of the archive, write_pak and the close. The tests
// call it on a stream of their own to reach the 2 GiB limit without writing
// gigabytes.
#pragma once

#include <cstdio>

#include "vorlan.h"

// Writes the placeholder header at the stream's position, each level demo
// after it, the directory, then the real header at the start of the file;
// the caller closes the stream. Offsets are positions in the stream, so an
// archive just created starts its first demo at 12. Statuses: 0,
// PAK_NO_MEMORY, PAK_CORRUPT_DEMO, PAK_WRITE_FAILED (any write, the seek, or
// an archive whose end, directory included, would pass 2^31 - 1 bytes).
int write_pak(FILE* archive, const marathon_demo* levels, int level_count);
