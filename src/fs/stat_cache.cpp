#include "fs/stat_cache.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/fault_cleanup.h"

namespace {

struct stat_cache_entry {
    stat_cache_entry* next;
    char* key;  // container path
    struct stat value;
    uint32_t frame_count;
};

constinit std::mutex stat_cache_lock;
stat_cache_entry* stat_cache = nullptr;

stat_cache_entry* find_locked(const char* key) {
    for (stat_cache_entry* e = stat_cache; e; e = e->next)
        if (std::strcmp(e->key, key) == 0) return e;
    return nullptr;
}

}  // namespace

const struct stat* stat_cache_find(const char* krx_path, uint32_t* frame_count) {
    if (!krx_path) return nullptr;
    fault_guarded_lock hold(stat_cache_lock);
    stat_cache_entry* e = find_locked(krx_path);
    if (e && frame_count) *frame_count = e->frame_count;
    return e ? &e->value : nullptr;
}

void stat_cache_add(const char* krx_path, const struct stat* record, uint32_t frame_count) {
    if (!krx_path || !record) return;
    fault_guarded_lock hold(stat_cache_lock);
    if (find_locked(krx_path)) return;
    auto* e = new (std::nothrow) stat_cache_entry{nullptr, strdup(krx_path), *record, frame_count};
    if (!e) return;
    if (!e->key) {
        delete e;
        return;
    }
    e->next = stat_cache;
    stat_cache = e;
}

void stat_cache_free_all() {
    fault_guarded_lock hold(stat_cache_lock);
    while (stat_cache_entry* e = stat_cache) {
        stat_cache = e->next;
        std::free(e->key);
        delete e;
    }
}
