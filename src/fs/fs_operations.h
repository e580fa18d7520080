// The file-system operations the FUSE layer calls (through the table in
// operations_table.h). Each returns 0, a byte count or a negated errno.
#pragma once
#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>

int corvex_getattr(const char* path, struct stat* st);
int corvex_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi);
int corvex_open(const char* path, struct fuse_file_info* fi);
int corvex_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int corvex_release(const char* path, struct fuse_file_info* fi);
int corvex_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int corvex_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int corvex_mkdir(const char* path, mode_t mode);
int corvex_rmdir(const char* path);
int corvex_rename(const char* from, const char* to);
int corvex_truncate(const char* path, off_t size);
int corvex_fsync(const char* path, int datasync, struct fuse_file_info* fi);

