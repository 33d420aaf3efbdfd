// Files: everything the program does with files and folders, gathered from its parts so a
// caller includes one header. Each part states its own contract:
//
//   paths.h         path pieces and clean forms by text, lookups, the working, temporary and
//                   home folders
//   file_io.h       whole-file reads, capped reads of a file a user named, plain writes
//   folders.h       folder listings, folders made with their parents, removals
//   atomic_write.h  the atomic writers: a temporary beside the output, flushed, renamed over it
//   claims.h        the claims that keep a sweep from taking what a running program writes
//   sweeps.h        removal of what a stopped or killed run left beside its outputs
//   build_folder.h  outputs of several entries, put in place as one change
//   temp_files.h    "corvalen-..." files and folders in the system temporary folder
//   locks.h         exclusive locks between writers
//   file_desc.h     an owned descriptor
//   beneath.h       lookups and writes beneath a folder held open
//
//   auto data = platform::ReadFile(path);              // Result<std::string>
//   auto st = platform::WriteFileAtomic(out, bytes);   // temp name in the same folder, then rename
//   platform::TempDir dir;                             // removed with everything in it at scope end
#pragma once

#include "internal/platform/atomic_write.h"
#include "internal/platform/beneath.h"
#include "internal/platform/build_folder.h"
#include "internal/platform/claims.h"
#include "internal/platform/file_desc.h"
#include "internal/platform/file_io.h"
#include "internal/platform/folders.h"
#include "internal/platform/locks.h"
#include "internal/platform/paths.h"
#include "internal/platform/sweeps.h"
#include "internal/platform/temp_files.h"
