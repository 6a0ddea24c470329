#include "collector/store/sqlite_wal_buffer.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace netcheck {
namespace {

// The default VFS on Unix writes at most 128 KiB - 1 bytes in one call.
constexpr int kBufferBytes = 96 * 1024;

sqlite3_vfs* baseVfs = nullptr;
sqlite3_vfs bufferingVfs;

// A log file: the default VFS's file, stored right after this header, and the writes gathered
// for it, which cover the bytes [start, start + used) of the file. SQLite allocates szOsFile
// bytes for it and never runs a constructor: every field is set in bufferingOpen.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  char* buffer;
  sqlite3_int64 start;
  int used;
};
static_assert(sizeof(LogFile) % 8 == 0);  // the default VFS's file follows, aligned

LogFile& logFile(sqlite3_file* file) {
  return *reinterpret_cast<LogFile*>(file);
}

int flush(LogFile& f) {
  if (f.used == 0) {
    return SQLITE_OK;
  }
  const int rc = f.real->pMethods->xWrite(f.real, f.buffer, f.used, f.start);
  f.used = 0;
  return rc;
}

int logClose(sqlite3_file* file) {
  auto& f = logFile(file);
  const int flushed = flush(f);
  const int closed = f.real->pMethods->xClose(f.real);
  std::free(f.buffer);
  f.buffer = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

int logRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  auto& f = logFile(file);
  const int rc = flush(f);
  return rc != SQLITE_OK ? rc : f.real->pMethods->xRead(f.real, out, amount, offset);
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto& f = logFile(file);
  if (f.used > 0 && offset == f.start + f.used && amount <= kBufferBytes - f.used) {
    std::memcpy(f.buffer + f.used, data, static_cast<std::size_t>(amount));
    f.used += amount;
    return SQLITE_OK;
  }
  // Anything else (an overwrite of a page written earlier in the transaction, the header of a
  // log started again) first puts what is gathered in the file, so the writes keep their order.
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  if (f.buffer == nullptr) {
    f.buffer = static_cast<char*>(std::malloc(kBufferBytes));
  }
  if (f.buffer == nullptr || amount > kBufferBytes) {
    return f.real->pMethods->xWrite(f.real, data, amount, offset);
  }
  std::memcpy(f.buffer, data, static_cast<std::size_t>(amount));
  f.start = offset;
  f.used = amount;
  return SQLITE_OK;
}

int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
  auto& f = logFile(file);
  const int rc = flush(f);
  return rc != SQLITE_OK ? rc : f.real->pMethods->xTruncate(f.real, size);
}

int logSync(sqlite3_file* file, int flags) {
  auto& f = logFile(file);
  const int rc = flush(f);
  return rc != SQLITE_OK ? rc : f.real->pMethods->xSync(f.real, flags);
}

int logFileSize(sqlite3_file* file, sqlite3_int64* size) {
  auto& f = logFile(file);
  const int rc = flush(f);
  return rc != SQLITE_OK ? rc : f.real->pMethods->xFileSize(f.real, size);
}

int logLock(sqlite3_file* file, int level) {
  auto& f = logFile(file);
  return f.real->pMethods->xLock(f.real, level);
}

int logUnlock(sqlite3_file* file, int level) {
  auto& f = logFile(file);
  return f.real->pMethods->xUnlock(f.real, level);
}

int logCheckReservedLock(sqlite3_file* file, int* out) {
  auto& f = logFile(file);
  return f.real->pMethods->xCheckReservedLock(f.real, out);
}

int logFileControl(sqlite3_file* file, int op, void* arg) {
  auto& f = logFile(file);
  const int rc = flush(f);
  return rc != SQLITE_OK ? rc : f.real->pMethods->xFileControl(f.real, op, arg);
}

int logSectorSize(sqlite3_file* file) {
  auto& f = logFile(file);
  return f.real->pMethods->xSectorSize(f.real);
}

int logDeviceCharacteristics(sqlite3_file* file) {
  auto& f = logFile(file);
  return f.real->pMethods->xDeviceCharacteristics(f.real);
}

// Version 1: a log file is never memory-mapped and has no shared-memory index of its own.
const sqlite3_io_methods kLogMethods = {
    .iVersion = 1,
    .xClose = logClose,
    .xRead = logRead,
    .xWrite = logWrite,
    .xTruncate = logTruncate,
    .xSync = logSync,
    .xFileSize = logFileSize,
    .xLock = logLock,
    .xUnlock = logUnlock,
    .xCheckReservedLock = logCheckReservedLock,
    .xFileControl = logFileControl,
    .xSectorSize = logSectorSize,
    .xDeviceCharacteristics = logDeviceCharacteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

constexpr int kHeaderBytes = static_cast<int>(sizeof(LogFile));

int bufferingOpen(sqlite3_vfs* /*vfs*/, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    // Every other file is the default VFS's own, in the same memory.
    return baseVfs->xOpen(baseVfs, name, file, flags, outFlags);
  }
  auto& f = logFile(file);
  f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderBytes);
  f.buffer = nullptr;
  f.used = 0;
  const int rc = baseVfs->xOpen(baseVfs, name, f.real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f.real->pMethods != nullptr) {
      f.real->pMethods->xClose(f.real);
    }
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &kLogMethods;
  return SQLITE_OK;
}

}  // namespace

const char* walBufferingVfs() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    baseVfs = sqlite3_vfs_find(nullptr);
    if (baseVfs == nullptr) {
      return;
    }
    bufferingVfs = *baseVfs;
    bufferingVfs.pNext = nullptr;
    bufferingVfs.zName = "netcheck-wal-buffer";
    bufferingVfs.szOsFile = kHeaderBytes + baseVfs->szOsFile;
    bufferingVfs.xOpen = bufferingOpen;
    if (sqlite3_vfs_register(&bufferingVfs, 0) == SQLITE_OK) {
      name = bufferingVfs.zName;
    }
  });
  return name;
}

}  // namespace netcheck
