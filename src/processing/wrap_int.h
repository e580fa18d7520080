// 32-bit signed arithmetic of the pixel corrections. The EV of a sample at the
// black level is INT32_MIN, so gradients and weighted sums can overflow; they
// must wrap as two's complement, and a division must never trap.
#pragma once
#include <cstdint>

inline int32_t wadd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wsub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t wmul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
inline int32_t wneg(int32_t a) { return int32_t(0u - uint32_t(a)); }
// |INT32_MIN| stays INT32_MIN, as in two's complement.
inline int32_t wabs(int32_t a) { return a < 0 ? wneg(a) : a; }
// Truncating division; INT32_MIN / -1 gives the wrapped quotient INT32_MIN and a
// zero divisor gives 0 instead of a processor fault.
inline int32_t wdiv(int32_t a, int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return wneg(a);
    return a / b;
}
