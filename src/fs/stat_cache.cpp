/*
 * Keeps two stores keyed by container path under one mutex: a linked list of attribute records,
 * and a map of clip identities with the time each was looked up. An identity from
 * stat_cache_clip_identity can be passed to stat_cache_find and stat_cache_add to tie a record to
 * the files it describes. List entries are only prepended and never edited, which keeps handed-out
 * pointers valid until stat_cache_free_all.
 */
#include "fs/stat_cache.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <new>
#include <string>

#include "common/fault_cleanup.h"

namespace {

struct stat_cache_entry {
    stat_cache_entry* next;
    char* key;  // container path
    struct stat value;
    uint32_t frame_count;
    clip_identity identity;
};

constinit std::mutex stat_cache_lock;
stat_cache_entry* stat_cache = nullptr;

// The newest entry of the key. An entry for files the clip no longer has stays
// in the list below the new one: a record handed out is valid until exit.
stat_cache_entry* find_locked(const char* key) {
    for (stat_cache_entry* e = stat_cache; e; e = e->next)
        if (std::strcmp(e->key, key) == 0) return e;
    return nullptr;
}

bool same_identity(const stat_cache_entry* e, const clip_identity* identity) {
    return !identity || e->identity == *identity;
}

}  // namespace

const struct stat* stat_cache_find(const char* krx_path, uint32_t* frame_count, const clip_identity* identity) {
    if (!krx_path) return nullptr;
    fault_guarded_lock hold(stat_cache_lock);
    stat_cache_entry* e = find_locked(krx_path);
    // Only the newest entry is compared: after adds for identity A and then B, a search for A
    // misses although its record is still in the list.
    if (!e || !same_identity(e, identity)) return nullptr;
    if (frame_count) *frame_count = e->frame_count;
    return &e->value;
}

void stat_cache_add(const char* krx_path, const struct stat* record, uint32_t frame_count,
                    const clip_identity* identity) {
    if (!krx_path || !record) return;
    try {
        clip_identity id = identity ? *identity : clip_identity{};
        fault_guarded_lock hold(stat_cache_lock);
        // Check and insertion share one lock hold, so two threads that computed the same record
        // add a single entry.
        if (stat_cache_entry* old = find_locked(krx_path); old && old->identity == id) return;
        auto* e = new (std::nothrow) stat_cache_entry{nullptr, strdup(krx_path), *record, frame_count, std::move(id)};
        if (!e) return;
        // strdup reports failure by null, not by bad_alloc; find_locked passes each key to strcmp,
        // so a keyless entry must not be linked.
        if (!e->key) {
            delete e;
            return;
        }
        e->next = stat_cache;
        stat_cache = e;
    } catch (const std::bad_alloc&) {
        // not added: the next getattr computes the record again
    }
}

namespace {

struct checked_identity {
    clip_identity identity;
    std::chrono::steady_clock::time_point when;
};
std::map<std::string, checked_identity>* checked = nullptr;  // under stat_cache_lock

}  // namespace

bool stat_cache_clip_identity(const char* krx_path, bool fresh, clip_identity* out) {
    // Taken before the disk look-up, so a look-up lasting 0.3 s leaves about 0.7 s of reuse.
    const auto now = std::chrono::steady_clock::now();
    try {
        if (!fresh) {
            fault_guarded_lock hold(stat_cache_lock);
            if (checked) {
                auto it = checked->find(krx_path);
                if (it != checked->end() && now - it->second.when < std::chrono::seconds(1)) {
                    *out = it->second.identity;
                    return true;
                }
            }
        }
        // Runs without the lock, so disk access does not hold up other threads. A failure leaves
        // the map as it was.
        if (!clip_identity_of(krx_path, out)) return false;
        fault_guarded_lock hold(stat_cache_lock);
        if (!checked) checked = new std::map<std::string, checked_identity>;
        (*checked)[krx_path] = {*out, now};
    } catch (const std::bad_alloc&) {
        // kept or not, *out holds what was found
    }
    return true;
}

void stat_cache_free_all() {
    fault_guarded_lock hold(stat_cache_lock);
    delete checked;
    checked = nullptr;
    while (stat_cache_entry* e = stat_cache) {
        stat_cache = e->next;
        std::free(e->key);
        delete e;
    }
}
