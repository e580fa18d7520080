// The clip index: every block of a clip's chunk set in time order, kept in an
// index file beside the main container file.
#pragma once
#include <cstdint>
#include <cstdio>

#include "common/malloc_ptr.h"
#include "container/chunk_set.h"
#include "container/krx_blocks.h"

// The clip index is handled as the raw bytes of one "XREF" block, exactly as
// stored in the index file: 24 + 12 * entry_count bytes, allocated with malloc.
// Index results are released with free(). make_index yields null when memory runs
// out or the index would not fit a 32-bit block size.
uint8_t* make_index(FILE** files, uint32_t count);
void build_index(const char* path, FILE** files, uint32_t count);
void save_index(const char* path, const uint8_t* main_header52, uint32_t count, const uint8_t* index);
// Null unless the index file holds an XREF block with
// 24 + 12 * entry_count <= block_size <= the bytes left in the file.
uint8_t* load_index(const char* path);

// The index of a clip whose chunk set is open. An index file not younger than
// a status change of any of the clip's files (ctime at or after the index's
// mtime) is stale and built again. An index that cannot be saved beside the clip
// (read-only folder) is kept in memory for the run, for as long as the clip's
// files keep their identity; one built from an incomplete set, or from a file
// that failed to read, is not kept.
uint8_t* load_or_create_index(const chunk_set& set, const char* path);
// Builds anew and saves; when the index file cannot be written, or the chunk set
// was cut short or one of its files failed to read, the index just built is
// returned from memory.
uint8_t* create_and_load_index(const chunk_set& set, const char* path);
// The same, opening the clip's chunk set for the call.
uint8_t* create_and_load_index(const char* path);
uint8_t* load_or_create_index(const char* path);
uint32_t count_indexed_video_frames(const char* path);
// Frees the indexes kept in memory. Called at exit.
void clip_index_free_all();

// Accessors over an index block. The count never reaches past the block's size;
// an entry asked for past the count reads as all zero.
uint32_t krx_index_entry_count(const uint8_t* index);
xref_entry krx_index_entry(const uint8_t* index, uint32_t i);
uint32_t krx_index_video_count(const uint8_t* index);

// A clip opened for one piece of work: its chunk set and its index, opened and
// loaded once and handed to every step that reads the clip.
struct krx_clip {
    const char* path = nullptr;
    chunk_set chunks;
    malloc_ptr<uint8_t> index;
    explicit operator bool() const { return chunks && index; }
};
// Opens the chunk set (an empty clip when it does not open) and obtains the
// index (null when there is none).
krx_clip krx_open_clip(const char* path);
// The clip's number of video frames: an index without any is built once more
// (it may have been made while the clip was still being written).
uint32_t krx_clip_video_frames(krx_clip& clip);
