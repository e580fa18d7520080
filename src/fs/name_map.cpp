/*
 * Keeps a singly linked list of path pairs behind one mutex, searched linearly from the newest
 * entry. Entries stay unchanged until name_map_free_all, so name_map_find can return a stored
 * pointer that outlives its lock.
 */
#include "fs/name_map.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/fault_cleanup.h"

namespace {

struct name_map_entry {
    name_map_entry* next;
    char* key;    // virtual path of the display-name directory
    char* value;  // container path
};

// Innermost lock: taken by producers while they hold an image buffer's lock.
constinit std::mutex name_map_lock;
name_map_entry* name_map = nullptr;

// The caller holds name_map_lock.
name_map_entry* find_locked(const char* key) {
    for (name_map_entry* e = name_map; e; e = e->next)
        if (std::strcmp(e->key, key) == 0) return e;
    return nullptr;
}

}  // namespace

const char* name_map_find(const char* virtual_path) {
    if (!virtual_path) return nullptr;
    fault_guarded_lock hold(name_map_lock);
    name_map_entry* e = find_locked(virtual_path);
    return e ? e->value : nullptr;
}

void name_map_add(const char* krx_path, const char* virtual_path) {
    if (!krx_path || !virtual_path) return;
    fault_guarded_lock hold(name_map_lock);
    // Checked under the same lock as the insertion, so two threads adding one path cannot both
    // link it.
    if (find_locked(virtual_path)) return;
    auto* e = new (std::nothrow) name_map_entry{nullptr, strdup(virtual_path), strdup(krx_path)};
    // On a null allocation the initializers never ran, so no copies need freeing.
    if (!e) return;
    // Either copy may have failed alone; free ignores the null one.
    if (!e->key || !e->value) {
        std::free(e->key);
        std::free(e->value);
        delete e;
        return;
    }
    e->next = name_map;
    name_map = e;
}

void name_map_free_all() {
    fault_guarded_lock hold(name_map_lock);
    while (name_map_entry* e = name_map) {
        name_map = e->next;
        std::free(e->key);
        std::free(e->value);
        delete e;
    }
}
