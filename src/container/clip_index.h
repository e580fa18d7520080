// Chunk set (main container file plus numbered chunk files) and the clip index.
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/krx_blocks.h"

constexpr uint32_t KRX_MAX_CHUNK_FILES = 100;

// Opens the main file and its chunk files ("rb"); *count receives the number opened
// (0 on failure). Close with close_chunks in the same request.
FILE** load_chunks(const char* path, uint32_t* count);
// As above; *complete becomes false when a chunk file failed to open for a reason
// other than its absence (too many open files, permissions): the set then ends
// there, but it is not the clip's whole set, so an index made from it is not saved.
FILE** load_chunks(const char* path, uint32_t* count, bool* complete);
void close_chunks(FILE** files, uint32_t count);
// Closes a chunk set when the scope that loaded it ends.
struct chunk_set_closer {
    FILE** files = nullptr;
    uint32_t count = 0;
    ~chunk_set_closer() { if (files) close_chunks(files, count); }
};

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
// Builds anew; when the index file cannot be written, or the chunk set was cut short,
// the index just built is returned from memory.
uint8_t* create_and_load_index(const char* path);
uint8_t* load_or_create_index(const char* path);
uint32_t count_indexed_video_frames(const char* path);

// Accessors over a validated index block.
uint32_t krx_index_entry_count(const uint8_t* index);
xref_entry krx_index_entry(const uint8_t* index, uint32_t i);
