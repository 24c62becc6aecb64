// Fuzz target: arbitrary bytes as the body of a metadata record, through the
// record decoders (StreamName, SecurityDescriptor, EaList, ReparsePoint,
// ObjectId).
//
// Input: byte 0 picks the decoder (its value modulo 6; 5 runs every decoder
// on the same body) and, for stream names, the UTF-8 byte limit (its value
// divided by 6, modulo the number of limits); the rest is the body, in an
// allocation of exactly its size so a read past it shows under ASan.
//
// Checked: a refusal says "byte N: ..." with N at most the body's size and
// leaves nothing decoded; an accepted stream name is non-empty, within the
// limit and free of NUL, '/', '\' and ':'; an accepted descriptor's exact size
// lies between 20 and the body's size, its bytes are the body's first ones,
// they parse again to the same size, and its NTACL blob is the 8-byte header
// and the descriptor with exactly the non-zero offsets raised by 8; an
// accepted EA list's ntfs-3g form is a multiple of 4 long, its next-entry
// offsets are non-zero multiples of 4 adding up to its size, and it parses back
// to the same entries; an accepted reparse buffer has the size its header
// announces and a target exactly for links and junctions; an object id is
// accepted exactly from 16 to 64 bytes.
#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <string>
#include <vector>

#include "driver/records/EaList.h"
#include "driver/records/ObjectId.h"
#include "driver/records/RecordBytes.h"
#include "driver/records/ReparsePoint.h"
#include "driver/records/SecurityDescriptor.h"
#include "driver/records/StreamName.h"
#include "fuzz/FuzzCheck.h"

extern const char* const kFuzzTargetName = "record decoders";

namespace {

enum Decoder { kStreamName, kDescriptor, kEaList, kReparse, kObjectId, kAll, kDecoders };
constexpr size_t kNameLimits[] = {0, 1, 3, 64, 255, 1000};
constexpr size_t kDescriptorOffsetFields[] = {4, 8, 12, 16};

void checkRefusal(const std::string& error, size_t offset, size_t size) {
  check(offset <= size, "error offset beyond the body");
  check(error.rfind("byte " + std::to_string(offset) + ": ", 0) == 0,
        "error does not begin with its offset");
}

void streamName(const uint8_t* body, size_t size, size_t limit) {
  StreamName name;
  if (!name.parse(body, size, limit)) {
    checkRefusal(name.error(), name.errorOffset(), size);
    check(name.name().empty(), "refused stream name left a name");
    return;
  }
  check(size % 2 == 0 && size >= 2 && body[0] == ':' && body[1] == 0,
        "accepted a name without ':' or of odd length");
  check(!name.name().empty() && name.name().size() <= limit, "name empty or over the limit");
  check(name.name().find_first_of(std::string("/\\:\0", 4)) == std::string::npos,
        "name holds a forbidden character");
}

void descriptor(const uint8_t* body, size_t size) {
  SecurityDescriptor sd;
  if (!sd.parse(body, size)) {
    checkRefusal(sd.error(), sd.errorOffset(), size);
    check(sd.exactBytes().empty() && sd.sambaNtAcl().empty(), "refused descriptor left bytes");
    return;
  }
  const std::string& exact = sd.exactBytes();
  check(exact.size() >= SecurityDescriptor::kHeaderSize && exact.size() <= size,
        "exact size outside 20 to the body's size");
  check(exact.compare(0, exact.size(), reinterpret_cast<const char*>(body), exact.size()) == 0,
        "exact bytes are not the body's first bytes");
  check(sd.owner().rfind("S-1-", 0) == 0 && sd.group().rfind("S-1-", 0) == 0,
        "owner or group not a SID text");

  SecurityDescriptor again;
  check(again.parse(exact) && again.exactSize() == exact.size(),
        "exact bytes do not parse to the same size");

  const std::string blob = sd.sambaNtAcl();
  check(blob.size() == SecurityDescriptor::kNtAclHeaderSize + exact.size(), "NTACL blob size");
  check(blob.compare(0, 8, std::string("\1\0\1\0\0\0\2\0", 8)) == 0, "NTACL blob header");
  const uint8_t* shifted = reinterpret_cast<const uint8_t*>(blob.data()) + 8;
  const uint8_t* original = reinterpret_cast<const uint8_t*>(exact.data());
  for (size_t field : kDescriptorOffsetFields) {
    const uint32_t was = RecordBytes::le32(original + field);
    check(RecordBytes::le32(shifted + field) == (was == 0 ? 0 : was + 8),
          "NTACL offset not shifted by exactly 8");
  }
  check(blob.compare(8 + 20, std::string::npos, exact, 20, std::string::npos) == 0,
        "NTACL blob changed bytes after the header");
}

void eaList(const uint8_t* body, size_t size) {
  EaList list;
  if (!list.parse(body, size)) {
    checkRefusal(list.error(), list.errorOffset(), size);
    check(list.entries().empty(), "refused EA list left entries");
    return;
  }
  check(size > 0 || list.entries().empty(), "empty body gave entries");
  const std::string form = list.ntfsForm();
  check(form.size() % EaList::kAlignment == 0, "ntfs EA form not a multiple of 4");
  check(form.empty() == list.entries().empty(), "ntfs EA form empty for entries or not");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(form.data());
  size_t at = 0;
  size_t count = 0;
  while (at < form.size()) {
    check(form.size() - at >= EaList::kEntryHeaderSize, "ntfs EA form cut in a header");
    const uint32_t next = RecordBytes::le32(p + at);
    check(next != 0 && next % EaList::kAlignment == 0 && next <= form.size() - at,
          "ntfs EA offset zero, unaligned or past the form");
    at += next;
    ++count;
  }
  check(at == form.size() && count == list.entries().size(),
        "ntfs EA offsets do not add up to the form's size");

  EaList again;
  check(again.parse(form), "ntfs EA form does not parse");
  check(again.entries().size() == list.entries().size(), "ntfs EA form lost entries");
  for (size_t i = 0; i < list.entries().size(); ++i) {
    const EaList::Entry& a = list.entries()[i];
    const EaList::Entry& b = again.entries()[i];
    check(a.name == b.name && a.flags == b.flags && a.value == b.value,
          "ntfs EA form changed an entry");
  }
}

void reparse(const uint8_t* body, size_t size) {
  ReparsePoint rp;
  if (!rp.parse(body, size)) {
    checkRefusal(rp.error(), rp.errorOffset(), size);
    check(!rp.hasTarget() && rp.target().empty(), "refused reparse buffer left a target");
    return;
  }
  const size_t announced = ReparsePoint::kHeaderSize + RecordBytes::le16(body + 4) +
                           (rp.isMicrosoftTag() ? 0 : RecordBytes::kGuidSize);
  check(size == announced, "accepted a reparse buffer of another size than announced");
  check(rp.hasTarget() == (rp.tag() == ReparsePoint::kTagSymbolicLink ||
                           rp.tag() == ReparsePoint::kTagMountPoint),
        "target decoded for the wrong tags");
  check(rp.guid().empty() == rp.isMicrosoftTag(), "GUID for the wrong tags");
  check(rp.target() == (rp.printName().empty() ? rp.substituteName() : rp.printName()),
        "target is neither the print nor the substitute name");
  check(!rp.isRelative() || rp.tag() == ReparsePoint::kTagSymbolicLink,
        "relative but not a symbolic link");
}

void objectId(const uint8_t* body, size_t size) {
  ObjectId id;
  const bool accepted = id.parse(body, size);
  check(accepted == (size >= ObjectId::kMinSize && size <= ObjectId::kMaxSize),
        "object id size rule");
  if (!accepted) {
    checkRefusal(id.error(), id.errorOffset(), size);
    return;
  }
  check(id.objectId().size() == 38 && id.objectId()[0] == '{', "object id text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int decoder = data[0] % kDecoders;
  const size_t limit = kNameLimits[data[0] / kDecoders % std::size(kNameLimits)];
  const std::vector<uint8_t> body(data + 1, data + size);
  const uint8_t* b = body.data();
  const size_t n = body.size();
  if (decoder == kStreamName || decoder == kAll) streamName(b, n, limit);
  if (decoder == kDescriptor || decoder == kAll) descriptor(b, n);
  if (decoder == kEaList || decoder == kAll) eaList(b, n);
  if (decoder == kReparse || decoder == kAll) reparse(b, n);
  if (decoder == kObjectId || decoder == kAll) objectId(b, n);
  return 0;
}
