// The clip's broadcast-wave file: a 1690-byte header (RIFF, bext, iXML, fmt, data)
// followed by the payloads of the clip's audio blocks in index order.
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/krx_blocks.h"

constexpr uint64_t WAV_HEADER_SIZE = 1690;

// 1 when the first 52 bytes are a KRXI block with audio_class 1. Closes `main` in every case.
int krx_file_has_audio(FILE* main);
uint64_t wav_file_size(const char* path);
int wav_read_clip_blocks(const char* path, krxi_block* krxi, wavi_block* wavi, rtci_block* rtci,
                         idnt_block* idnt);
// Bytes served (0 on failure or at/after the end). A chunk file that fails to
// read in the middle of the range, or while the clip's audio blocks are found,
// gives 0 with *error (when given) set to EIO: the range cannot be served,
// which is no end of file.
uint64_t wav_read(const char* path, uint8_t* out, uint64_t offset, uint64_t size, int* error = nullptr);

// Builds the header and fills `out` with `count` bytes of the file from `position`.
// `originator_number` is the clip's number for OriginatorReference (stable per clip).
uint64_t wav_fill_range(FILE** chunks, uint32_t chunk_count, const uint8_t* index, const krxi_block* krxi,
                        const wavi_block* wavi, const rtci_block* rtci, const idnt_block* idnt,
                        uint64_t total, int originator_number, uint8_t* out, uint64_t position,
                        uint64_t count);

// The header bytes alone.
void wav_build_header(uint8_t out[WAV_HEADER_SIZE], const krxi_block* krxi, const wavi_block* wavi,
                      const rtci_block* rtci, const idnt_block* idnt, uint64_t total, int originator_number);
// The clip's OriginatorReference number: drawn from rand once per clip path, then kept for the run.
int wav_originator_number(const char* path);
void wav_free_all();
