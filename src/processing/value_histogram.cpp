/*
 * Counts 16-bit samples into a heap array of counters and finds a median by walking their running
 * sum up to half of the stored total.
 */
#include "processing/value_histogram.h"

#include <cstdlib>

#include "common/malloc_ptr.h"
#include "processing/scratch_alloc.h"

value_histogram* value_histogram_create(uint16_t max_value) {
    // The owning pointer frees the struct if the counters cannot be allocated.
    malloc_ptr<value_histogram> h(static_cast<value_histogram*>(scratch_malloc(1, sizeof(value_histogram))));
    if (!h) return nullptr;
    h->counters = static_cast<uint32_t*>(scratch_calloc(size_t(max_value) + 1, sizeof(uint32_t)));
    if (!h->counters) return nullptr;
    h->max_value = max_value;
    h->total = 0;
    return h.release();
}

void value_histogram_add(value_histogram* h, const uint16_t* values, uint32_t count, uint16_t skip) {
    // In 32 bits: a skip of 65535 is a stride of 65536, not 0.
    const uint32_t stride = uint32_t(skip) + 1;
    const uint16_t max = h->max_value;
    uint32_t* counters = h->counters;
    // The index has 64 bits because a 32-bit one could wrap past a count near its top.
    for (uint64_t i = 0; i < count; i += stride) {
        const uint16_t v = values[i];
        counters[v < max ? v : max]++;
    }
    h->total += count / stride;
}

uint16_t value_histogram_median(const value_histogram* h) {
    const uint64_t half = h->total / 2;
    uint64_t sum = 0;
    // A 16-bit v would wrap at a max_value of 65535, and an empty histogram would then loop
    // forever.
    for (uint32_t v = 0; v <= h->max_value; v++) {
        sum += h->counters[v];
        if (sum > half) return uint16_t(v);
    }
    return 0;
}

void value_histogram_destroy(value_histogram* h) {
    if (!h) return;
    std::free(h->counters);
    std::free(h);
}
