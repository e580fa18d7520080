// The operations table handed to the FUSE loop.
#pragma once
#include <fuse.h>

extern const struct fuse_operations corvex_operations;
