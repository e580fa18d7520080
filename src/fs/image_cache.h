// The image-buffer cache: finished file images (a DNG's header area and
// samples, a preview GIF) under the exact name they were asked for.
//
// Every caller of image_buffer_get holds a pin on the entry until its
// image_buffer_unpin or image_buffer_release; eviction never frees a pinned
// entry. The in-use mark is one flag per entry, set at creation and cleared by
// the first release; while at most IMAGE_BUFFER_IN_USE_LIMIT entries exist
// eviction spares entries in use.
//
// Lock order: the list lock, then an entry's lock, then the name map's lock
// (a producer maps its name while it holds the entry's lock). Producers never
// call back into this cache.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Entries in use are spared by eviction while at most this many entries exist;
// 18 leaves a lone reader fourteen frames made ahead and room for two more
// readers' frames.
constexpr int IMAGE_BUFFER_IN_USE_LIMIT = 18;
// Unless entries are pinned, the cache holds at most this many.
constexpr int IMAGE_BUFFER_MOST_ENTRIES = IMAGE_BUFFER_IN_USE_LIMIT + 1;

struct image_buffer {
    image_buffer* next;    // next newer entry; the list's head is the oldest
    char* name;            // the key, compared byte for byte
    uint64_t header_size;  // 65,536 for a DNG, 0 for a preview GIF
    uint64_t data_size;
    // Both from malloc or frame_memory_take (producer), given back with
    // frame_memory_give (cache).
    uint8_t* header;       // null for a GIF
    uint8_t* data;         // null until produced
    std::mutex lock;       // held while the entry is produced
    std::atomic<uint32_t> in_use;
    std::atomic<uint32_t> pins;
};

// Fills an entry whose data is null, called with the entry's lock held. It
// sets header, header_size, data and data_size, and should set data only once
// the image is complete: leaving data null means nothing could be produced,
// and the next image_buffer_get of the name calls the producer again.
typedef void (*image_buffer_producer)(image_buffer* entry);

// Finds or creates the entry of the exact name, pins it and produces it when
// it is not produced yet. The caller may read the four size and buffer fields
// until it unpins or releases. Null only when a new entry cannot be allocated.
image_buffer* image_buffer_get(const char* name, image_buffer_producer producer);
// The entry of the exact name, pinned, when it is produced and not being
// produced right now; null otherwise. Never produces and never waits for a
// production. The caller unpins it.
image_buffer* image_buffer_find_produced(const char* name);
// A hold that outlives the calling operation (work queued for later): finds or
// creates the entry of the exact name, marks it in use and pins it, without
// producing it and without waiting for its production. Null only when a new
// entry cannot be allocated. image_buffer_produce_held produces the entry if
// it is not produced yet; image_buffer_drop_hold ends the hold.
image_buffer* image_buffer_hold(const char* name);
void image_buffer_produce_held(image_buffer* entry, image_buffer_producer producer);
void image_buffer_drop_hold(image_buffer* entry);
// True while somebody holds the entry of the exact name: a read copying from
// it or waiting for its production, or work queued for it.
bool image_buffer_pinned(const char* name);
// Ends the hold taken by image_buffer_get.
void image_buffer_unpin(image_buffer* entry);
// Clears the entry's in-use mark and ends the hold taken by image_buffer_get.
void image_buffer_release(image_buffer* entry);
// Clears the in-use mark of the first entry of that exact name; ends no hold.
void image_buffer_release_name(const char* name);
// Frees every entry without locking. Only at exit, when no other thread runs.
void image_buffer_free_all();

// Number of cached entries, and their names oldest first (diagnostics and tests).
int image_buffer_count();
std::vector<std::string> image_buffer_names();
