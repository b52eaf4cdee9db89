// File stand-in: file handles opened without sharing, as the agent's HTTP
// server uses them, behind one narrow interface that tests can replace.
// Paths are wide; they are converted to UTF-8 for the file system. Only
// regular files are opened or created: any other kind of file at the path (a
// FIFO, a folder, a device) gives INVALID_HANDLE_VALUE with last error 5 at
// once, without waiting for a FIFO's other end.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace files {

class FileApi {
 public:
  virtual ~FileApi() = default;

  // Opens an existing file for reading, without sharing: while the handle is
  // open, no other handle of this service opens the same file. Gives the
  // handle (owned by the caller until Close), or INVALID_HANDLE_VALUE with
  // last error 2 (missing), 3 (folder missing), 5 (denied) or 32 (open
  // elsewhere).
  virtual HANDLE OpenForReading(const wchar_t* path) = 0;

  // Creates the file anew for reading and writing, without sharing: an
  // existing file is emptied. Gives the handle, or INVALID_HANDLE_VALUE with
  // last error 3, 5 or 32.
  virtual HANDLE CreateAlways(const wchar_t* path) = 0;

  // Writes size bytes at the end of what was written through the handle.
  // Gives true with *written = size, or false with the last error set.
  virtual bool Write(HANDLE file, const void* data, DWORD size, DWORD* written) = 0;

  // Reads up to size bytes from offset into buffer; *read is 0 at the end of
  // the file. Gives false with the last error set (6 for a bad handle).
  virtual bool ReadAt(HANDLE file, std::uint64_t offset, void* buffer, DWORD size, DWORD* read) = 0;

  // Stores the file's size in bytes in *size; false with last error 6 for a
  // bad handle.
  virtual bool GetSize(HANDLE file, std::uint64_t* size) = 0;

  // Forces what was written to the disk; false with the last error set.
  virtual bool Flush(HANDLE file) = 0;

  // Closes the handle; false with last error 6 for a bad handle.
  virtual bool Close(HANDLE file) = 0;

  // Puts the file `from` in place of `to` in one step (an existing `to` is
  // replaced; readers see either the old or the new file). False with the
  // last error set.
  virtual bool Replace(const wchar_t* from, const wchar_t* to) = 0;

  // Removes the file; false with last error 2 when it is missing.
  virtual bool Delete(const wchar_t* path) = 0;

  // Forces the folder that holds path (the file need not exist) to the disk,
  // so that a file created, renamed or replaced in it stays so after a
  // crash. False with the last error set (3 when the folder is missing).
  virtual bool FlushFolderOf(const wchar_t* path) = 0;
};

// The process-wide file service the agent calls.
FileApi* Current();

// Points Current() at api (not owned); nullptr restores the system one.
void SetCurrent(FileApi* api);

// Forwards every call to a target; tests derive from it to make single
// calls fail.
class FilesWrapper : public FileApi {
 public:
  explicit FilesWrapper(FileApi* target) : target_(target) {}
  HANDLE OpenForReading(const wchar_t* path) override { return target_->OpenForReading(path); }
  HANDLE CreateAlways(const wchar_t* path) override { return target_->CreateAlways(path); }
  bool Write(HANDLE file, const void* data, DWORD size, DWORD* written) override {
    return target_->Write(file, data, size, written);
  }
  bool ReadAt(HANDLE file, std::uint64_t offset, void* buffer, DWORD size, DWORD* read) override {
    return target_->ReadAt(file, offset, buffer, size, read);
  }
  bool GetSize(HANDLE file, std::uint64_t* size) override { return target_->GetSize(file, size); }
  bool Flush(HANDLE file) override { return target_->Flush(file); }
  bool Close(HANDLE file) override { return target_->Close(file); }
  bool Replace(const wchar_t* from, const wchar_t* to) override { return target_->Replace(from, to); }
  bool Delete(const wchar_t* path) override { return target_->Delete(path); }
  bool FlushFolderOf(const wchar_t* path) override { return target_->FlushFolderOf(path); }

 protected:
  FileApi* target() const { return target_; }

 private:
  FileApi* target_;
};

}  // namespace files
