// Frames produced ahead of a reader that takes a clip's frames in order.
//
// A read by one caller that reaches the samples of frame k of a clip, after
// one by the same caller that reached those of frame k - 1, counts as
// playback (a caller is the reading thread the FUSE layer names; a new caller
// goes on where one that has ended stopped, as a program run per frame does):
// the next frames of the clip are then produced into the image-buffer cache
// on a few threads of this module while the reader copies frame k. A reader
// that arrives while its frame is being produced waits on the entry (the
// cache produces each entry once); reads in any other order produce nothing
// ahead.
//
// Bounds: READ_AHEAD_FRAMES per reader, and READ_AHEAD_TOTAL produced ahead
// and not yet read over all readers, less while many readers are followed
// (the cache keeps at most IMAGE_BUFFER_IN_USE_LIMIT entries in use, each
// reader's own frame is one of them, and room is kept for a reader more). One thread per core but the reader's
// own produces, up to READ_AHEAD_FRAMES: a frame's decode is mostly one
// core's work, so a lone reader gets frames at about that many times the
// one-frame rate. Entries made ahead are ordinary cache
// entries, in use until their file is released, so the cache's own limits
// hold; a reader that stops leaves its unread ones idle after
// READ_AHEAD_IDLE_SECONDS (or when its place is taken), and eviction removes
// them as any idle entry.
//
// Productions read the settings when they start, as on demand.
#pragma once
#include <cstdint>

#include "fs/image_cache.h"

constexpr int READ_AHEAD_FRAMES = 14;
constexpr int READ_AHEAD_TOTAL = 14;
constexpr int READ_AHEAD_READERS = 8;  // readers followed at once
constexpr int READ_AHEAD_IDLE_SECONDS = 2;

// Called by a read of the frame file `path` (of the clip at `krx_path`) that
// reaches its samples, made by `caller`; `producer` makes the clip's frames.
// Returns at once.
void read_ahead_note(const char* path, const char* krx_path, uint64_t caller, image_buffer_producer producer);

// The caller of the current operation: the FUSE request's thread id once
// read_ahead_serving() was called, else 0 (operations called directly).
uint64_t read_ahead_caller();
// Called once the FUSE session exists, before it serves requests.
void read_ahead_serving();

// Waits until nothing is queued or being produced ahead.
void read_ahead_wait_idle();
// Ends the threads after their current production and forgets every reader;
// called at exit before the cache is freed. A later note starts them again.
void read_ahead_stop();

// Threads that produce ahead on this machine.
int read_ahead_thread_count();

// Frames queued for production ahead so far (diagnostics and tests).
uint64_t read_ahead_queued();
