// netpkt show, text and requeue: one packet of a packet file, found by the
// offset of its header, which must be where a packet starts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/file.h"
#include "platform/lock.h"
#include "tools/netpkt_list.h"

namespace netpkt {

// "offset N of PATH", the path shown through ShowText.
std::string At(int64_t offset, const std::string& path);

// The entry at `offset` of `file` (the packet file at `path`), which must
// be a packet: found by a scan from the start, so only a real packet start
// is taken. Throws std::runtime_error naming the packets that start
// nearest before and after it.
Listed FindPacket(platform::File& file, const std::string& path,
                  int64_t offset);

// `path` opened as quorp opens LOCAL.NET: a regular file, a symbolic link
// only from root or this user, and a single name. Throws when it cannot be.
platform::File OpenForWriting(const std::string& path);

// Takes into `lock` the lock a quorp run holds on the directory of `path`,
// its network directory, without waiting. Throws BusyError while a run
// holds it, std::runtime_error when it cannot be taken.
void LockNetwork(platform::DirectoryLock& lock, const std::string& path);

enum class ShowForm { kFields, kRaw };

// Prints the packet at `offset` of the packet file at `operand` (opened as
// OpenPacketFile opens it, as far as that packet reaches) on `out`.
// kFields: each header field by name, the list, the recipient name of mail
// and the text, all shown through ShowText, with a line break behind each
// line feed of the text; a packet cut short says how many bytes are
// missing. kRaw: the packet's bytes unchanged, and a packet cut short is
// refused. Throws std::runtime_error when the file cannot be read and when
// no packet starts at `offset` (the message names the nearest starts).
void ShowPacket(const std::string& operand, int64_t offset, ShowForm form,
                std::ostream& out);

enum class TextPart { kText, kListAndText };

// Writes the text of the packet at `offset` of the packet file at `operand`
// (opened as ShowPacket opens it) on `out`, its bytes unchanged: of mail
// (pending or processed), what follows the recipient name and the NUL that ends
// it; of any other packet, the whole text. kListAndText writes the list's bytes
// first. A packet cut short is refused. Throws std::runtime_error as ShowPacket
// does.
void WritePacketText(const std::string& operand, int64_t offset, TextPart part,
                     std::ostream& out);

// Turns the processed mail at `offset` of the packet file at `path` back
// into pending mail: main_type 65535 becomes 7, and no other byte changes.
// Holds the lock that a quorp run holds on the directory of `path`, its
// network directory, while it checks and writes. Refuses, before writing,
// a packet that is not a whole packet of processed mail whose text begins
// with a recipient name. Prints one line on `out` saying what it did.
// Throws BusyError while another program holds the lock, and
// std::runtime_error otherwise.
void RequeuePacket(const std::string& path, int64_t offset, std::ostream& out);

}  // namespace netpkt
