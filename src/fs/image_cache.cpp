#include "fs/image_cache.h"

#include "common/fault_cleanup.h"
#include "common/frame_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int IDLE_LIMIT = 4;   // above this, idle unpinned entries go
constexpr int HARD_LIMIT = IMAGE_BUFFER_IN_USE_LIMIT;  // above this, unpinned entries go even if in use

struct image_buffer_list {
    image_buffer* head = nullptr;
    int32_t count = 0;
};

constinit std::mutex list_lock;
image_buffer_list list;

void free_entry(image_buffer* e) {
    std::free(e->name);
    frame_memory_give(e->header);
    frame_memory_give(e->data);
    delete e;
}

image_buffer* find_locked(const char* name) {
    for (image_buffer* e = list.head; e; e = e->next)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

bool is_idle(image_buffer* e) {
    fault_guarded_lock hold(e->lock);
    return e->in_use.load() == 0;
}

// Removes the oldest unpinned entry (also idle when `idle_only`); false when
// there is none. Pins are only added under the list lock, so an entry seen
// unpinned here cannot be reached by anybody else.
bool remove_oldest_unpinned(bool idle_only) {
    for (image_buffer** link = &list.head; *link; link = &(*link)->next) {
        image_buffer* e = *link;
        // Pins first: never wait here for an entry that is being produced.
        if (e->pins.load() != 0) continue;
        if (idle_only && !is_idle(e)) continue;
        *link = e->next;
        free_entry(e);
        list.count--;
        return true;
    }
    return false;
}

// Runs under the list lock before every insertion.
void image_buffer_evict() {
    while (list.count > IDLE_LIMIT && remove_oldest_unpinned(true)) {
    }
    while (list.count > HARD_LIMIT && remove_oldest_unpinned(false)) {
    }
}

// Runs under the list lock: evicts, then appends a new unproduced entry in use.
image_buffer* image_buffer_new(const char* name) {
    image_buffer_evict();
    auto* e = new (std::nothrow) image_buffer{};
    if (!e) return nullptr;
    e->name = strdup(name);
    if (!e->name) {
        delete e;
        return nullptr;
    }
    e->in_use.store(1);
    image_buffer** tail = &list.head;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    list.count++;
    return e;
}

// After a fault: the caller's pin ends.
void unpin_after_fault(void* entry, uint64_t) { static_cast<image_buffer*>(entry)->pins.fetch_sub(1); }

// An unproduced entry is wholly empty: nothing half-made is kept.
void drop_if_unproduced(image_buffer* e) {
    if (e->data) return;
    frame_memory_give(e->header);
    e->header = nullptr;
    e->header_size = 0;
    e->data_size = 0;
}

// After a fault in a production: whatever the producer left is dropped, so
// that the next request produces the entry again, and the lock is let go.
void abandon_production(void* entry, uint64_t) {
    auto* e = static_cast<image_buffer*>(entry);
    drop_if_unproduced(e);
    e->lock.unlock();
}

// The entry's lock for one production, recorded while held.
struct production_hold {
    image_buffer* e;
    explicit production_hold(image_buffer* entry) : e(entry) {
        e->lock.lock();
        fault_cleanup_push(abandon_production, e);
    }
    ~production_hold() {
        fault_cleanup_pop(abandon_production, e);
        e->lock.unlock();
    }
};

}  // namespace

image_buffer* image_buffer_get(const char* name, image_buffer_producer producer) {
    if (!name) return nullptr;
    image_buffer* e;
    {
        fault_guarded_lock hold(list_lock);
        e = find_locked(name);
        if (!e && !(e = image_buffer_new(name))) return nullptr;
        e->pins.fetch_add(1);
        // The pin outlives this call: unpin or release forgets it.
        fault_cleanup_push(unpin_after_fault, e);
    }
    // Outside the list lock: other names proceed while this one is produced,
    // and a second request for it waits here and finds it produced.
    production_hold hold(e);
    if (!e->data && producer) {
        producer(e);
        drop_if_unproduced(e);
    }
    return e;
}

image_buffer* image_buffer_find_produced(const char* name) {
    if (!name) return nullptr;
    image_buffer* e;
    {
        fault_guarded_lock hold(list_lock);
        e = find_locked(name);
        if (!e) return nullptr;
        e->pins.fetch_add(1);
        fault_cleanup_push(unpin_after_fault, e);
    }
    // Data is set under the entry's lock and never changes while pinned.
    bool produced = false;
    if (e->lock.try_lock()) {
        produced = e->data != nullptr;
        e->lock.unlock();
    }
    if (produced) return e;
    image_buffer_unpin(e);
    return nullptr;
}

image_buffer* image_buffer_hold(const char* name) {
    if (!name) return nullptr;
    fault_guarded_lock hold(list_lock);
    image_buffer* e = find_locked(name);
    if (!e && !(e = image_buffer_new(name))) return nullptr;
    // Wanted again soon: spared while at most IMAGE_BUFFER_IN_USE_LIMIT entries exist.
    e->in_use.store(1);
    e->pins.fetch_add(1);
    return e;
}

void image_buffer_produce_held(image_buffer* entry, image_buffer_producer producer) {
    production_hold hold(entry);
    if (!entry->data && producer) {
        producer(entry);
        drop_if_unproduced(entry);
    }
}

void image_buffer_drop_hold(image_buffer* entry) {
    if (entry) entry->pins.fetch_sub(1);
}

bool image_buffer_pinned(const char* name) {
    if (!name) return false;
    fault_guarded_lock hold(list_lock);
    const image_buffer* e = find_locked(name);
    return e && e->pins.load() != 0;
}

void image_buffer_unpin(image_buffer* entry) {
    if (!entry) return;
    fault_cleanup_pop(unpin_after_fault, entry);
    entry->pins.fetch_sub(1);
}

void image_buffer_release(image_buffer* entry) {
    if (!entry) return;
    {
        fault_guarded_lock hold(entry->lock);
        entry->in_use.store(0);
    }
    fault_cleanup_pop(unpin_after_fault, entry);
    // The last touch: once unpinned the entry may be freed at once.
    entry->pins.fetch_sub(1);
}

void image_buffer_release_name(const char* name) {
    if (!name) return;
    fault_guarded_lock hold(list_lock);
    if (image_buffer* e = find_locked(name)) e->in_use.store(0);
}

void image_buffer_free_all() {
    while (image_buffer* e = list.head) {
        list.head = e->next;
        free_entry(e);
    }
    list.count = 0;
}

int image_buffer_count() {
    fault_guarded_lock hold(list_lock);
    return list.count;
}

std::vector<std::string> image_buffer_names() {
    fault_guarded_lock hold(list_lock);
    std::vector<std::string> names;
    for (image_buffer* e = list.head; e; e = e->next) names.emplace_back(e->name);
    return names;
}
