// Makes the next large allocation of a (death-test) child fail.
#pragma once

namespace corvex::test {

// Caps the address space `margin` bytes above what is mapped now. Not for sanitizer
// builds, which reserve far more address space than any such limit.
void cap_address_space(unsigned long margin = 16ul << 20);

}  // namespace corvex::test
