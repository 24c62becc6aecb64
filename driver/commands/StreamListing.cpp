/*
 * Lists each record head of a backup stream on stdout, as a fixed-width table or as one JSON line
 * per record, followed by a totals line. print() opens the input and lets BackupStreamReader::walk
 * call back once per record. The callback decodes the names of alternate data records and the
 * bodies of the four metadata records through describeBody. It also tracks whether sparse blocks
 * belong to an alternate stream. Totals are printed after the walk, and only then is a truncated
 * or invalid stream or a broken sparse layout reported.
 */
#include "driver/commands/StreamListing.h"

#include <stdio.h>

#include <string>

#include "common/BackupStreamFormat.h"
#include "driver/cli/JsonLine.h"
#include "driver/input/BackupStreamReader.h"
#include "driver/input/SparseInput.h"
#include "driver/input/StreamRecordPlan.h"
#include "driver/io/FileIo.h"
#include "driver/records/EaList.h"
#include "driver/records/ObjectId.h"
#include "driver/records/ReparsePoint.h"
#include "driver/records/SecurityDescriptor.h"
#include "driver/records/StreamName.h"

namespace {

// Stream names are listed up to NTFS's 255 UTF-16 units in UTF-8.
constexpr size_t kMaxListedStreamName = 255 * 3;

// What a record other than data holds, decoded for the listing: the text
// after its name and the same as JSON fields. Bodies past the file or above
// StreamRecordPlan::kMaxMetadataBody are left undecoded.
void describeBody(int fd, uint64_t fileSize, const BackupStreamRecord& r, std::string* text,
                  JsonLine* fields) {
  const uint32_t id = r.dwStreamId;
  // An alternate data record gets only its name decoded. The name sits right after the head, and
  // the body, which is the stream itself, is never read here.
  if (id == backup_stream::kAlternateData) {
    // The name as a target would store it, or why it would refuse it.
    std::string raw(r.dwStreamNameSize, '\0');
    // The bounds compare against what is left after nameAt instead of adding, so a name size near
    // the limit cannot overflow the sum. If the name lies past the file or the read falls short,
    // nothing is decoded and the caller shows the reader's lenient name.
    const uint64_t nameAt = r.offset + backup_stream::kHeadSize;
    if (nameAt > fileSize || raw.size() > fileSize - nameAt ||
        !preadAll(fd, &raw[0], raw.size(), nameAt).complete())
      return;
    StreamName name;
    // The limit is 765 bytes (255 units × at most 3 UTF-8 bytes each).
    if (name.parse(raw, kMaxListedStreamName)) {
      fields->addString("stream_name", name.name());
    } else {
      *text = r.name + " (invalid: " + name.error() + ")";
      fields->addString("decode_error", name.error());
    }
    return;
  }
  // Data records, sparse blocks and every other id get no decoded text, so the caller prints the
  // record's name instead.
  if (id != backup_stream::kSecurityData && id != backup_stream::kEaData &&
      id != backup_stream::kObjectId && id != backup_stream::kReparseData)
    return;
  // The body follows the head and the name. A body past the file or above the metadata cap is
  // skipped before anything is allocated, so a huge announced Size costs nothing.
  const uint64_t body = r.offset + backup_stream::kHeadSize + r.dwStreamNameSize;
  if (body > fileSize || r.Size > fileSize - body || r.Size > StreamRecordPlan::kMaxMetadataBody)
    return;
  std::string bytes(static_cast<size_t>(r.Size), '\0');
  if (!preadAll(fd, &bytes[0], bytes.size(), body).complete()) return;
  // A parse failure replaces the text with the parser's error and adds it as decode_error. The
  // normal fields for that record are then left out.
  auto invalid = [&](const std::string& error) {
    *text = "invalid: " + error;
    fields->addString("decode_error", error);
  };
  if (id == backup_stream::kSecurityData) {
    SecurityDescriptor sd;
    if (!sd.parse(bytes)) return invalid(sd.error());
    *text = "owner " + sd.owner() + ", group " + sd.group() + ", " +
            std::to_string(sd.daclAceCount()) + (sd.daclAceCount() == 1 ? " ACE" : " ACEs");
    fields->addString("owner", sd.owner())
        .addString("group", sd.group())
        .addUnsigned("aces", sd.daclAceCount());
  } else if (id == backup_stream::kEaData) {
    EaList list;
    if (!list.parse(bytes)) return invalid(list.error());
    std::vector<JsonLine> eas;
    std::string flagged;
    // Entries are joined with ", ". For example, two EAs give "a (3 bytes), b (0 bytes)".
    for (const EaList::Entry& entry : list.entries()) {
      *text += (text->empty() ? "" : ", ") + entry.name + " (" +
               std::to_string(entry.value.size()) + " bytes)";
      eas.push_back(JsonLine()
                        .addString("name", entry.name)
                        .addUnsigned("size", entry.value.size())
                        .addUnsigned("flags", entry.flags));
      if (entry.flags != 0) {
        // snprintf truncates rather than overruns if a flag value ever needs more than the 7
        // characters "0x%02x" leaves room for.
        char flags[8];
        snprintf(flags, sizeof flags, "0x%02x", entry.flags);
        flagged += (flagged.empty() ? "" : ", ") + entry.name + " " + flags;
      }
    }
    // A Samba share keeps each EA as user.NAME with its value alone.
    if (!flagged.empty()) *text += "; flags " + flagged + " (not kept on a Samba share)";
    // The eas array is added even when the list is empty.
    fields->addObjects("eas", eas);
  } else if (id == backup_stream::kObjectId) {
    ObjectId objectId;
    if (!objectId.parse(bytes)) return invalid(objectId.error());
    *text = objectId.objectId();
    fields->addString("object_id", objectId.objectId());
  } else {
    ReparsePoint point;
    if (!point.parse(bytes)) return invalid(point.error());
    *text = point.tagName() + (point.hasTarget() ? " -> " + point.target() : "");
    fields->addString("reparse_tag", point.tagName());
    if (point.hasTarget()) fields->addString("target", point.target());
  }
}

}  // namespace

StreamListing::StreamListing(const DriverOptions& options, const DriverReport& report)
    : options_(options), report_(report) {}

int StreamListing::print() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return report_.fail(input.error());
  BackupStreamReader reader;
  const bool json = options_.json;
  if (!json) {
    printf("%12s  %-2s %-27s  %-10s  %12s  %s\n", "offset", "id", "type", "attributes", "size",
           "name or sparse range");
  }
  // Sparse blocks after an alternate data record are that stream's.
  bool inAlternateStream = false;
  bool ok = reader.walk(
      input.fd(), input.size(), [json, &inAlternateStream, &input](const BackupStreamRecord& r) {
        std::string decoded;
        JsonLine decodedFields;
        describeBody(input.fd(), input.size(), r, &decoded, &decodedFields);
        // Only $DATA and alternate data records change the flag; every other record leaves it as
        // it was. Each sparse block is therefore credited to the nearest data record before it.
        if (r.dwStreamId == backup_stream::kData) inAlternateStream = false;
        if (r.dwStreamId == backup_stream::kAlternateData) inAlternateStream = true;
        // A sparse block's body starts with its file offset, and the rest is the range. The reader
        // sets hasSparseOffset only when Size is at least the offset size, so this cannot wrap. A
        // Size equal to the offset size gives length 0, which is listed as the end marker.
        const uint64_t length =
            r.hasSparseOffset ? r.Size - backup_stream::kSparseBlockOffsetSize : 0;
        if (json) {
          JsonLine line;
          line.addString("kind", "record")
              .addUnsigned("offset", r.offset)
              .addUnsigned("stream_id", r.dwStreamId)
              .addString("type", backup_stream::streamIdName(r.dwStreamId))
              .addUnsigned("attributes", r.dwStreamAttributes)
              .addUnsigned("size", r.Size)
              .addString("name", r.name)
              .addFields(decodedFields);
          if (r.hasSparseOffset) {
            line.addUnsigned("file_offset", r.sparseOffset)
                .addUnsigned("length", length)
                .addBool("end_marker", length == 0)
                .addBool("alternate_stream", inAlternateStream);
          }
          line.print(stdout);
          return;
        }
        // Decoded text replaces the record's name. For a sparse block, both are replaced by its
        // file offset and length.
        std::string detail = decoded.empty() ? r.name : decoded;
        if (r.hasSparseOffset) {
          detail = "file offset " + std::to_string(r.sparseOffset) + ", " +
                   (length == 0 ? std::string("end marker") : std::to_string(length) + " bytes") +
                   (inAlternateStream ? " (alternate stream)" : "");
        }
        // The casts make the 64-bit values match %llu whatever type uint64_t is.
        printf("%12llu  %2u %-27s  0x%08X  %12llu  %s\n", static_cast<unsigned long long>(r.offset),
               r.dwStreamId, backup_stream::streamIdName(r.dwStreamId), r.dwStreamAttributes,
               static_cast<unsigned long long>(r.Size), detail.c_str());
      });
  // walk() returns false only when a read fails, and then nothing past the records already printed
  // is shown. Structural problems are reported from the summary below, after the totals.
  if (!ok) return report_.fail(input.path() + ": " + reader.error());
  const BackupStreamSummary& s = reader.summary();
  if (json) {
    JsonLine()
        .addString("kind", "totals")
        .addUnsigned("records", s.records)
        .addUnsigned("stream_bytes", input.size())
        .addUnsigned("data_bytes", s.dataBytes)
        .addUnsigned("other_bytes", s.otherBytes)
        .addUnsigned("sparse_blocks", s.sparseBlocks)
        .addUnsigned("sparse_bytes", s.sparseBytes)
        .print(stdout);
  } else {
    // The $DATA total is what the heads announce, so it can exceed the bytes actually present in a
    // truncated stream.
    printf("%llu records, %llu bytes: %llu of $DATA, %llu in other records",
           static_cast<unsigned long long>(s.records),
           static_cast<unsigned long long>(input.size()),
           static_cast<unsigned long long>(s.dataBytes),
           static_cast<unsigned long long>(s.otherBytes));
    if (s.sparseBlocks > 0) {
      printf(" (%llu in %llu sparse blocks)", static_cast<unsigned long long>(s.sparseBytes),
             static_cast<unsigned long long>(s.sparseBlocks));
    }
    printf("\n");
  }
  // Flushed before any failure is reported, so the whole listing has been written out by then.
  fflush(stdout);
  // The reader's stop() sets exactly one of truncated or invalid, which picks the wording here.
  if (s.truncated || s.invalid) {
    return report_.fail(input.path() + ": " +
                        (s.truncated ? "truncated stream: " : "invalid stream: ") + s.problem +
                        " at offset " + std::to_string(s.stopOffset));
  }
  // The sparse layout is checked last, so a stream that is both truncated and badly laid out
  // reports only the truncation.
  if (reader.sparseLayout().failed())
    return report_.fail(input.path() + ": " + reader.sparseLayout().error());
  return 0;
}
