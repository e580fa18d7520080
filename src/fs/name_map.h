// Virtual paths of clip directories shown under display names, mapped to their
// container files. Entries are added by readdir and kept until exit.
#pragma once

// The container path stored for the virtual path, or null. Compared byte for
// byte. The text stays valid until name_map_free_all; the caller copies it.
const char* name_map_find(const char* virtual_path);
// Adds the mapping unless the virtual path is already present (the first
// mapping stays). An entry that cannot be allocated is simply not added.
void name_map_add(const char* krx_path, const char* virtual_path);
// Frees every entry. Called at exit.
void name_map_free_all();
