// Buffered text streams in DOS text mode, for the profile file: lines end
// in CR LF on disk and in a bare '\n' in memory, and a Ctrl-Z ends the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/checked_open.h"
#include "platform/file_stamp.h"
#include "platform/whole_file.h"

namespace platform {

enum class TextMode {
  kRead,             // existing file, read only
  kReadWrite,        // existing file, read and write, not emptied
  kCreateReadWrite,  // created, or emptied if it exists; read and write
};

// An open text stream, or none. Move-only; flushes and closes itself.
// Reading drops every CR wherever it stands, and a Ctrl-Z (byte 26) ends the
// text. Writing turns every '\n' into CR LF. Positions are raw byte offsets
// in the file (a CR LF counts two). After reading to the end of the text, a
// write goes at the end of the text: over a Ctrl-Z that stands there.
class TextStream {
 public:
  TextStream() = default;
  ~TextStream();
  TextStream(TextStream&& other) noexcept;
  TextStream& operator=(TextStream&& other) noexcept;
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  bool is_open() const;

  // Reads one line into `buf` of `capacity` bytes (at least 2), as fgets
  // does: at most capacity - 1 characters, stopping after a '\n', which stays
  // in the text; a longer line comes in pieces. Always NUL-terminates.
  // Returns the number of characters read, which counts NUL bytes of the
  // file too; 0 when nothing was read at the end of the text, or on a read
  // error (then failed() is true), even one after part of a line.
  [[nodiscard]] size_t ReadLine(char* buf, size_t capacity);
  // True once a read or write has failed.
  bool failed() const;

  // Writes `text` at the current position, '\n' as CR LF. Returns false if
  // any of it could not be written.
  [[nodiscard]] bool Write(std::string_view text);

  // Writes `text` as Write does where the text ends, after ReadLine has read
  // to that end: where a Ctrl-Z ended it, the Ctrl-Z and every byte behind
  // it move behind what is written, so they stay behind the mark and out of
  // the text. The position ends up behind `text`. Returns false if any of it
  // could not be written or the bytes behind the mark could not be moved.
  [[nodiscard]] bool WriteAtEndOfText(std::string_view text);

  // The identity of the file the stream is open on, or nullopt.
  std::optional<FileStamp> Stamp() const;
  // The identity the file had when OpenTextStream opened it (and checked
  // it), without a further look; nullopt for a stream that emptied it.
  const std::optional<FileStamp>& StampAtOpen() const;

  // Raw byte position of the next character to read or write, or -1.
  int64_t Tell();
  // Moves to raw byte position `offset` from the start. Returns false on
  // failure.
  bool Seek(int64_t offset);

  // Takes an exclusive advisory lock on the open file as File::LockExclusive
  // does: waiting for it, but not past a stop signal. It goes when the
  // stream is closed. Others who take the same lock wait meanwhile; readers
  // who take none are not held up. Returns false on failure.
  bool LockExclusive();

  // Flushes and closes. Returns false if a pending write failed.
  bool Close();

 private:
  friend TextStream OpenTextStream(std::string_view, TextMode, OpenCheck*);
  struct State;
  std::unique_ptr<State> state_;  // null when not open
};

// Opens `host_path` (translated with NativePath) as a text stream: never
// blocking, and only on a regular file (a FIFO or a device such as
// /dev/zero is refused). Returns a stream that is not open on failure, with
// errno set and, when `check` is not null, why in `*check` (kFailed or
// kNotRegular); kOk when it opened.
[[nodiscard]] TextStream OpenTextStream(std::string_view host_path,
                                        TextMode mode,
                                        OpenCheck* check = nullptr);

// Creates the text file `host_path` holding `text` ('\n' as CR LF) as
// CreateWholeFile does: no one sees it in part, and it is not made when
// anything stands at the name already.
[[nodiscard]] NewFile CreateTextFile(std::string_view host_path,
                                     std::string_view text);

}  // namespace platform
