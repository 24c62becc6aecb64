/*
 * Walks the EA chain entry by entry, checking the header, name, terminating NUL and value against
 * the record with RecordBytes::fits() before each read. Entries collect in a local vector that
 * replaces entries_ only when the whole chain passes. On the first problem, fail() clears entries_
 * and records its offset and text. ntfsForm() serialises entries_ back, giving each entry its
 * 4-padded length as NextEntryOffset.
 */
#include "driver/records/EaList.h"

#include <string.h>

#include <utility>

#include "driver/records/RecordBytes.h"

namespace {

constexpr size_t kFlagsField = 4;
constexpr size_t kNameLengthField = 5;
constexpr size_t kValueLengthField = 6;
constexpr size_t kNulSize = 1;

std::string number(uint64_t v) { return std::to_string(v); }

// Rounds up to a multiple of kAlignment: 13 becomes 16, and 16 stays 16.
size_t padded(size_t length) {
  return (length + EaList::kAlignment - 1) / EaList::kAlignment * EaList::kAlignment;
}

}  // namespace

bool EaList::fail(size_t offset, const std::string& what) {
  entries_.clear();
  errorOffset_ = offset;
  error_ = RecordBytes::errorText(offset, what);
  return false;
}

bool EaList::parse(const uint8_t* bytes, size_t length) {
  entries_.clear();
  error_.clear();
  errorOffset_ = 0;
  // Collected locally and moved into entries_ only once the whole chain checks out.
  std::vector<Entry> entries;
  size_t at = 0;
  while (at < length) {
    const std::string entry = "EA entry " + number(entries.size());
    // The loop keeps at below length, so length - at cannot underflow; with 5 bytes left the
    // message says "5 of 8 bytes".
    if (!RecordBytes::fits(length, at, kEntryHeaderSize)) {
      return fail(at, entry + " header is cut off by the end of the record (" +
                          number(length - at) + " of 8 bytes)");
    }
    const uint8_t* p = bytes + at;
    const uint32_t next = RecordBytes::le32(p);
    const size_t nameLength = p[kNameLengthField];
    const size_t valueLength = RecordBytes::le16(p + kValueLengthField);
    const size_t nameAt = at + kEntryHeaderSize;
    if (nameLength == 0) return fail(at + kNameLengthField, entry + " has an empty name");
    if (!RecordBytes::fits(length, nameAt, nameLength)) {
      return fail(at + kNameLengthField, entry + " name of " + number(nameLength) +
                                             " bytes runs past the end of the record");
    }
    // nameAt + nameLength cannot overflow, because the previous check proved it is at most length.
    if (!RecordBytes::fits(length, nameAt + nameLength, kNulSize)) {
      return fail(nameAt + nameLength, entry + " name's NUL lies past the end of the record");
    }
    const void* nul = memchr(bytes + nameAt, 0, nameLength);
    if (nul != nullptr) {
      // The offset reported is that of the first NUL inside the name, counted from the start of
      // the body.
      return fail(static_cast<const uint8_t*>(nul) - bytes, entry + " name holds a NUL");
    }
    if (bytes[nameAt + nameLength] != 0) {
      return fail(nameAt + nameLength, entry + " name is not NUL-terminated");
    }
    const size_t valueAt = nameAt + nameLength + kNulSize;
    if (!RecordBytes::fits(length, valueAt, valueLength)) {
      return fail(at + kValueLengthField, entry + " value of " + number(valueLength) +
                                              " bytes runs past the end of the record");
    }
    // entryLength counts the header, name, NUL and value without padding: a name of 4 and a value
    // of 3 give 8 + 4 + 1 + 3 = 16.
    const size_t entryLength = valueAt + valueLength - at;
    // A non-zero next below entryLength would make the following entry overlap this one: for the
    // 16-byte entry above, next 12 is refused and next 16 accepted.
    if (next != 0 && next < entryLength) {
      return fail(at, entry + " next-entry offset " + number(next) +
                          " points inside the entry's own " + number(entryLength) + " bytes");
    }
    // next equal to length - at is accepted; at then becomes length and the loop ends, which is
    // how the padded form's last offset ends the chain.
    if (next != 0 && !RecordBytes::fits(length, at, next)) {
      return fail(
          at, entry + " next-entry offset " + number(next) + " points past the end of the record");
    }
    Entry e;
    e.flags = p[kFlagsField];
    e.name.assign(reinterpret_cast<const char*>(bytes + nameAt), nameLength);
    e.value.assign(reinterpret_cast<const char*>(bytes + valueAt), valueLength);
    entries.push_back(std::move(e));
    // An offset to the record's very end, as in ntfs-3g's form, ends the
    // chain like 0 does.
    if (next == 0) break;
    // at strictly grows, because next is at least entryLength and that is at least 8 + 1 + 1 = 10,
    // so the walk always terminates.
    at += next;
  }
  entries_ = std::move(entries);
  return true;
}

std::string EaList::ntfsForm() const {
  size_t total = 0;
  for (const Entry& e : entries_) {
    // The first pass sizes the output so that reserve() makes a single allocation.
    total += padded(kEntryHeaderSize + e.name.size() + kNulSize + e.value.size());
  }
  std::string out;
  out.reserve(total);
  for (const Entry& e : entries_) {
    const size_t length = kEntryHeaderSize + e.name.size() + kNulSize + e.value.size();
    uint8_t head[kEntryHeaderSize];
    // Every entry, the last included, gets its padded length: a name of 4 and an empty value give
    // 13, written as 16, with 3 zero bytes appended after the value.
    RecordBytes::putLe32(head, static_cast<uint32_t>(padded(length)));
    head[kFlagsField] = e.flags;
    // The name and value sizes fit their u8 and u16 fields, because entries_ is filled only by
    // parse(), which read them from those fields.
    head[kNameLengthField] = static_cast<uint8_t>(e.name.size());
    head[kValueLengthField] = static_cast<uint8_t>(e.value.size());
    // The value length is stored low byte first, matching the le16 read in parse().
    head[kValueLengthField + 1] = static_cast<uint8_t>(e.value.size() >> 8);
    out.append(reinterpret_cast<const char*>(head), kEntryHeaderSize);
    out += e.name;
    out += '\0';
    out += e.value;
    out.append(padded(length) - length, '\0');
  }
  return out;
}
