// A FIFO holding a text, for tests of readers that must refuse what is no
// regular file without waiting. With a writer that stays, a reader that
// reads to the end waits for good, until the writer goes; with the writer
// gone (a read end held open keeps the text), a reader reads the text and
// then its end, as from a file.
//
//   FifoHoldingText fifo(folder + "/in.xml", "<a/>", FifoHoldingText::kWriterStays);
//   bool waited = false;
//   HRESULT hr = fifo.Bounded([&] { return load(fifo.path()); }, &waited);
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

class FifoHoldingText {
 public:
  enum Writer { kWriterStays, kWriterGone };

  FifoHoldingText(std::string path, const std::string& text, Writer writer) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    // Both ends at once, so that no open waits for the other end.
    held_ = ::open(path_.c_str(), (writer == kWriterStays ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    int fd = writer == kWriterStays ? held_ : ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (writer == kWriterGone && fd >= 0) ::close(fd);
    if (!written) Close();
  }
  ~FifoHoldingText() { Close(); }
  FifoHoldingText(const FifoHoldingText&) = delete;
  FifoHoldingText& operator=(const FifoHoldingText&) = delete;

  bool ready() const { return held_ >= 0; }
  const std::string& path() const { return path_; }

  // Runs step on a thread of its own and gives its result. A step still
  // waiting after 10 s is released by closing the FIFO (a reader then sees
  // the end of the text) and gives its result all the same; *waited tells
  // that it had to be.
  template <class Step>
  auto Bounded(Step step, bool* waited) {
    auto result = std::async(std::launch::async, step);
    *waited = result.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    if (*waited) Close();
    return result.get();
  }

  void Close() {
    if (held_ >= 0) ::close(held_);
    held_ = -1;
  }

 private:
  std::string path_;
  int held_ = -1;
};
