// Files that a program keeps across its own restarts (the overseer's state
// and the watchers' positions), in a directory it holds open.
//
// A saved file is written whole or not at all: into a temporary file
// beside it, synced, renamed over it, and the directory synced, so that a
// crash or a power cut at any moment leaves either the old file or the
// new one, never a mix.  It is read back only when it is what we wrote: a
// regular file with one link, owned by our effective uid, reached without
// a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Writes text as name in the directory dirFd, atomically (name.tmp first,
// 0600).  0, or an errno value; on failure the file at name is untouched.
int writeSavedFile(int dirFd, const char* name, std::string_view text);

// Reads name in dirFd whole into text.  0; ENOENT when it is not there; an
// errno value (kFixed* of fixed_path.h for a file that is not ours to
// trust) otherwise.
int readSavedFile(int dirFd, const char* name, std::string& text);

// Removes name in dirFd (a missing one is no failure); 0 or an errno value.
int removeSavedFile(int dirFd, const char* name);

// Moves a file that was refused out of the way, beside itself, under
// "NAME.bad-SECONDS" (with a count when that is taken): never deleted.
// The new name, or "" when it could not be moved.
std::string keepAside(int dirFd, const char* name);

// FNV-1a, 64 bits: the fingerprints of saved files and of watched files.
uint64_t fingerprint(const void* data, size_t n);
