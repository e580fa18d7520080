// Ownership of blocks that come from malloc (the C-style interfaces hand those out).
#pragma once
#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using malloc_ptr = std::unique_ptr<T, free_deleter>;
