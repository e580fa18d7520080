// Corrections whose algorithms are not built yet: each leaves the frame and its
// record unchanged, so enabling one serves the uncorrected frame.
#include "processing/corrections.h"
