#pragma once

namespace netcheck {

// The name of an SQLite VFS that is the system's default one, except that the writes a connection
// makes to a write-ahead log are gathered in memory and reach the file in one write each time the
// log is synced, read, truncated, sized or closed, or when 96 KiB have gathered. SQLite writes
// every page of a commit to the log as two writes (a 24-byte frame header, then the page), so
// that a batch of reports took some hundred system calls, each copying into two page-cache
// pages; gathered, it is one.
//
// Only for a connection with synchronous=FULL (or EXTRA): there each commit syncs the log before
// the shared index makes its pages visible to other connections, and the sync writes what is
// gathered first. With NORMAL or OFF, a reader could be pointed at pages not yet in the file.
//
// Registered on the first call; nullptr (use the default VFS) if SQLite has no default VFS.
const char* walBufferingVfs();

}  // namespace netcheck
