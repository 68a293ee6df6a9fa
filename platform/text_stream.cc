// DOS text streams over a File, with a read-ahead buffer and a write buffer
// of our own. The stream keeps its raw position itself and places every
// read and write there, so read-ahead never moves where a write lands.
#include "platform/text_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "platform/file.h"

namespace platform {
namespace {

constexpr size_t kBufferSize = 4096;
constexpr char kCtrlZ = 26;
// Far beyond any file the OS allows; keeps position arithmetic from
// wrapping.
constexpr int64_t kMaxOffset = int64_t{1} << 62;

// Moves the bytes of `file` from `from` to its `length` on by `by` bytes,
// the last ones first, through `buf` of `size` bytes, so that no byte is
// overwritten before it was moved. What stood at [from, from + by) stays
// as it was.
bool MoveTail(File& file, int64_t from, int64_t length, int64_t by, char* buf,
              size_t size) {
  if (by <= 0) {
    return true;
  }
  if (length > kMaxOffset - by) {
    errno = EFBIG;
    return false;
  }
  int64_t end = length;
  while (end > from) {
    const int64_t chunk =
        std::min<int64_t>(end - from, static_cast<int64_t>(size));
    const int64_t start = end - chunk;
    if (file.ReadAt(buf, static_cast<size_t>(chunk), start) != chunk ||
        file.WriteAt(buf, static_cast<size_t>(chunk), start + by) != chunk) {
      return false;
    }
    end = start;
  }
  return true;
}

}  // namespace

struct TextStream::State {
  File file;
  std::optional<FileStamp> opened;  // as OpenTextStream found it
  bool writable = false;
  bool failed = false;
  bool write_failed = false;
  // Raw offset of the next byte to read or write.
  int64_t pos = 0;
  // Bytes of the file from `pos` on, already read; [read_index, read_len).
  std::array<char, kBufferSize> read_buf;
  size_t read_index = 0;
  size_t read_len = 0;
  // Converted bytes not yet written; they belong at `pending_start`.
  std::string pending;
  int64_t pending_start = 0;

  void DropReadAhead() { read_index = read_len = 0; }

  bool FlushPending() {
    if (pending.empty()) {
      return true;
    }
    const bool ok = file.Seek(pending_start, Whence::kStart) == pending_start &&
                    file.Write(pending.data(), pending.size()) ==
                        static_cast<int64_t>(pending.size());
    pending.clear();
    if (!ok) {
      failed = write_failed = true;
    }
    return ok;
  }

  // The next raw byte without taking it, -1 at the end of the file, or -2
  // after a read error.
  int Peek() {
    if (read_index == read_len) {
      read_index = read_len = 0;
      const int64_t n = file.ReadAt(read_buf.data(), read_buf.size(), pos);
      if (n < 0) {
        failed = true;
        return -2;
      }
      if (n == 0) {
        return -1;
      }
      read_len = static_cast<size_t>(n);
    }
    return static_cast<unsigned char>(read_buf[read_index]);
  }

  void Take() {
    ++read_index;
    ++pos;
  }
};

TextStream::~TextStream() { (void)Close(); }

TextStream::TextStream(TextStream&& other) noexcept = default;

TextStream& TextStream::operator=(TextStream&& other) noexcept {
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool TextStream::is_open() const { return state_ != nullptr; }

bool TextStream::failed() const { return state_ != nullptr && state_->failed; }

size_t TextStream::ReadLine(char* buf, size_t capacity) {
  if (capacity == 0) {
    return 0;
  }
  buf[0] = '\0';
  if (!state_ || !state_->FlushPending()) {
    return 0;
  }
  size_t n = 0;
  while (n + 1 < capacity) {
    const int c = state_->Peek();
    if (c == -2) {
      buf[n] = '\0';
      return 0;
    }
    // The Ctrl-Z is left unread: the text ends before it, and Tell shows
    // its offset, where a later write goes over it.
    if (c == -1 || c == kCtrlZ) {
      break;
    }
    state_->Take();
    if (c == '\r') {
      continue;
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  buf[n] = '\0';
  return n;
}

bool TextStream::Write(std::string_view text) {
  if (!state_) {
    return false;
  }
  State& s = *state_;
  if (!s.writable) {
    s.failed = true;
    errno = EBADF;
    return false;
  }
  // Each byte may become two; the position must stay within kMaxOffset.
  if (text.size() > static_cast<uint64_t>(kMaxOffset - s.pos) / 2) {
    s.failed = s.write_failed = true;
    errno = EFBIG;
    return false;
  }
  s.DropReadAhead();
  if (s.pending.empty()) {
    s.pending_start = s.pos;
  }
  bool ok = true;
  for (const char c : text) {
    if (c == '\n') {
      s.pending += '\r';
      ++s.pos;
    }
    s.pending += c;
    ++s.pos;
    if (s.pending.size() >= kBufferSize) {
      ok = s.FlushPending() && ok;
      s.pending_start = s.pos;
    }
  }
  return ok;
}

bool TextStream::WriteAtEndOfText(std::string_view text) {
  if (!state_ || !state_->FlushPending()) {
    return false;
  }
  State& s = *state_;
  const int64_t length = s.file.Length();
  if (length < 0) {
    s.failed = s.write_failed = true;
    return false;
  }
  if (length <= s.pos) {
    return Write(text);
  }
  std::string bytes;
  for (const char c : text) {
    if (c == '\n') {
      bytes += '\r';
    }
    bytes += c;
  }
  s.DropReadAhead();
  if (!MoveTail(s.file, s.pos, length, static_cast<int64_t>(bytes.size()),
                s.read_buf.data(), s.read_buf.size())) {
    s.failed = s.write_failed = true;
    return false;
  }
  // The mark is overwritten last: until then the text still ends there.
  return Write(text);
}

const std::optional<FileStamp>& TextStream::StampAtOpen() const {
  static const std::optional<FileStamp> kNone;
  return state_ ? state_->opened : kNone;
}

std::optional<FileStamp> TextStream::Stamp() const {
  if (!state_) {
    return std::nullopt;
  }
  return StampOf(state_->file);
}

int64_t TextStream::Tell() { return state_ ? state_->pos : -1; }

bool TextStream::Seek(int64_t offset) {
  if (!state_) {
    return false;
  }
  if (offset < 0 || offset > kMaxOffset) {
    errno = EINVAL;
    return false;
  }
  const bool ok = state_->FlushPending();
  state_->DropReadAhead();
  state_->pos = offset;
  return ok;
}

bool TextStream::LockExclusive() {
  return state_ != nullptr && state_->FlushPending() &&
         state_->file.LockExclusive();
}

bool TextStream::Close() {
  if (!state_) {
    return true;
  }
  bool ok = state_->FlushPending() && !state_->write_failed;
  ok = state_->file.Close() && ok;
  state_.reset();
  return ok;
}

TextStream OpenTextStream(std::string_view host_path, TextMode mode,
                          OpenCheck* check) {
  CheckedFile opened;
  switch (mode) {
    case TextMode::kRead:
      opened = OpenRegular(host_path, Access::kReadOnly);
      break;
    case TextMode::kReadWrite:
      opened = OpenRegular(host_path, Access::kReadWrite);
      break;
    case TextMode::kCreateReadWrite:
      opened =
          OpenRegular(host_path, Access::kReadWrite, Create::kYes, Empty::kYes);
      break;
  }
  if (check != nullptr) {
    *check = opened.check;
  }
  TextStream stream;
  if (opened.check != OpenCheck::kOk) {
    return stream;
  }
  stream.state_ = std::make_unique<TextStream::State>();
  stream.state_->file = std::move(opened.file);
  stream.state_->opened = opened.stamp;
  stream.state_->writable = mode != TextMode::kRead;
  return stream;
}

NewFile CreateTextFile(std::string_view host_path, std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      bytes += '\r';
    }
    bytes += c;
  }
  return CreateWholeFile(host_path, bytes);
}

}  // namespace platform
