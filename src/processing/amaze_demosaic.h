// AMaZE demosaic (Aliasing Minimization and Zipper Elimination) of an RGGB float mosaic.
#pragma once
#include <mutex>

// Smallest width and height the demosaic accepts: the mirrored tile borders read image
// rows and columns up to 32 and down to size - 17.
constexpr int amaze_min_size = 33;

// Serialises demosaics program-wide. The function itself takes no lock; its callers hold
// this one around each call (and release it before taking any dual-ISO step lock),
// through fault_guarded_lock so that an operation guard can let go of it after a fault.
extern std::mutex amaze_demosaic_lock;

// Turns `height` rows of `width` RGGB samples (red where row and column are both even,
// blue where both are odd; 65535 = white, larger values allowed) into full red, green
// and blue planes on the same scale, nothing clamped. Prints "AMaZE interpolation ...\n"
// and "Amaze took %.2f s\n" (processor time) on standard output.
// Returns 1 when every pixel of the three planes is written; 0 when width or height is
// below amaze_min_size (nothing printed, nothing written) or the working block cannot be
// allocated (only the first line printed, nothing written). Never throws.
int amaze_demosaic(const float* const* raw, float* const* red, float* const* green, float* const* blue,
                   int width, int height) noexcept;

// The same demosaic with every stage run one site at a time: the plain form the vectorised
// stages must match bit for bit. For tests and benchmarks.
int amaze_demosaic_one_site(const float* const* raw, float* const* red, float* const* green, float* const* blue,
                            int width, int height) noexcept;
