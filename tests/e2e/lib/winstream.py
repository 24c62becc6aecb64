#!/usr/bin/python3
"""Writes Windows backup streams (the record sequence BackupRead produces for
one file) for the system tests, apart from the project's own writer, and a
manifest of what each record holds for the tests to compare restored files
against.

  winstream.py example                        print a description with every kind
                                              of record
  winstream.py write DESC STREAM MANIFEST [--expected DIR]
                                              write the stream DESC describes, its
                                              manifest and, in DIR, each data
                                              stream's bytes with zeros in holes
  winstream.py dump STREAM                    list a stream's records, one a line
  winstream.py value MANIFEST FORM OUT        write one record in the form a target
                                              takes; FORM is one of
      sd          the self-relative security descriptor, cut to its size
      ntfs-ea     the EAs with every next-entry offset set (system.ntfs_ea)
      ntacl       an xattr_NTACL version 1 blob (Samba's security.NTACL)
      object-id   the object id record's bytes
      reparse     the REPARSE_DATA_BUFFER
  winstream.py sddl sd|sd-hex|ntacl FILE      the SDDL, owner, group and ACEs of
                                              a descriptor (bytes or hex text) or
                                              of an NTACL blob read back from a
                                              target, as JSON

A description is JSON: {"records": [RECORD, ...]}, written in that order.
Contents are {"text": "..."}, {"hex": "..."} or {"random": N, "seed": S}
(the same bytes for the same seed). Records, by "type":

  security   {"sddl": "O:..G:..D:..", "domain_sid": "S-1-5-21-..."}
  ea         {"entries": [{"name": "N", "flags": 0, "value": CONTENT}, ...],
              "pad_last": true}   pad the last entry to 4 bytes, as the
                                  project's sample writer does
  data       {"content": CONTENT}, or sparse: {"size": N, "ranges":
              [{"offset": O, "content": CONTENT}, ...]}
  stream     {"name": "NAME", then like data}  an alternate data stream
  object_id  {"content": CONTENT}            16 or 64 bytes
  reparse    {"substitute": "\\??\\C:\\x", "print": "C:\\x", "relative": false}
             a symbolic link (tag 0xA000000C)
  link, property  {"content": CONTENT}       BACKUP_LINK, BACKUP_PROPERTY_DATA

A sparse data or alternate stream is written as the project reads it: its
record with the sparse attribute (8) and size 0, one sparse block (id 9) per
range (the 8-byte offset, then the bytes), and an empty block at the stream's
size.

Needs Debian's /usr/bin/python3 with python3-samba for the descriptors.
"""

import hashlib
import json
import random
import struct
import sys

from samba.dcerpc import security, xattr
from samba.ndr import ndr_pack, ndr_unpack

BACKUP_DATA = 1
BACKUP_EA_DATA = 2
BACKUP_SECURITY_DATA = 3
BACKUP_ALTERNATE_DATA = 4
BACKUP_LINK = 5
BACKUP_PROPERTY_DATA = 6
BACKUP_OBJECT_ID = 7
BACKUP_REPARSE_DATA = 8
BACKUP_SPARSE_BLOCK = 9
STREAM_SPARSE_ATTRIBUTE = 8

IO_REPARSE_TAG_SYMLINK = 0xA000000C
SYMLINK_FLAG_RELATIVE = 1

DEFAULT_DOMAIN_SID = "S-1-5-21-1004336348-1177238915-682003330"


def content_bytes(content):
    """The bytes a CONTENT description stands for."""
    if "text" in content:
        return content["text"].encode("utf-8")
    if "hex" in content:
        return bytes.fromhex(content["hex"])
    if "random" in content:
        return random.Random(content.get("seed", 0)).randbytes(content["random"])
    raise ValueError(f"content needs text, hex or random: {content}")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def head(stream_id, attributes, size, name=b""):
    """A record's 20-byte head and its UTF-16LE name."""
    return struct.pack("<IIQI", stream_id, attributes, size, len(name)) + name


def sparse_block(offset, data=b""):
    return head(BACKUP_SPARSE_BLOCK, 0, 8 + len(data)) + struct.pack("<Q", offset) + data


def stream_name(name):
    return f":{name}:$DATA".encode("utf-16-le")


def data_records(stream_id, name, rec):
    """A $DATA or alternate stream record, sparse or plain, and what the
    stream holds: (record bytes, file bytes, ranges or None)."""
    if "ranges" not in rec:
        data = content_bytes(rec["content"])
        return head(stream_id, 0, len(data), name) + data, data, None
    size = rec["size"]
    out = bytearray(head(stream_id, STREAM_SPARSE_ATTRIBUTE, 0, name))
    file = bytearray(size)
    ranges = []
    end = 0
    for r in rec["ranges"]:
        data = content_bytes(r["content"])
        offset = r["offset"]
        if offset < end or offset + len(data) > size or not data:
            raise ValueError(f"sparse ranges must be non-empty, in order and inside {size}: {r}")
        out += sparse_block(offset, data)
        file[offset:offset + len(data)] = data
        ranges.append([offset, len(data)])
        end = offset + len(data)
    out += sparse_block(size)
    return bytes(out), bytes(file), ranges


def ea_entries(entries, pad_last, pad_every):
    """FILE_FULL_EA_INFORMATION entries. BackupRead leaves the last entry's
    next-entry offset 0; pad_every sets it too (ntfs-3g requires that)."""
    out = bytearray()
    for i, e in enumerate(entries):
        name = e["name"].encode("ascii")
        value = content_bytes(e["value"])
        entry = struct.pack("<BBH", e.get("flags", 0), len(name), len(value)) + name + b"\0" + value
        length = 4 + len(entry)
        padded = (length + 3) & ~3
        last = i == len(entries) - 1
        next_offset = padded if (not last or pad_every) else 0
        out += struct.pack("<I", next_offset) + entry
        if not last or pad_last or pad_every:
            out += b"\0" * (padded - length)
    return bytes(out)


def reparse_symlink(substitute, print_name, relative):
    sub = substitute.encode("utf-16-le")
    prt = print_name.encode("utf-16-le")
    body = struct.pack("<HHHHI", 0, len(sub), len(sub), len(prt),
                       SYMLINK_FLAG_RELATIVE if relative else 0) + sub + prt
    return struct.pack("<IHH", IO_REPARSE_TAG_SYMLINK, len(body), 0) + body


def ace_list(acl):
    if acl is None:
        return None
    # "numeric" is TYPE/0xFLAGS/0xMASK, the form smbcacls --numeric prints.
    return [{"type": a.type, "flags": a.flags, "mask": f"0x{a.access_mask:08x}",
             "sid": str(a.trustee),
             "numeric": f"{a.type}/0x{a.flags:x}/0x{a.access_mask:08x}"} for a in acl.aces]


def describe_sd(sd, domain_sid):
    return {
        "sddl": sd.as_sddl(domain_sid),
        "owner": str(sd.owner_sid),
        "group": str(sd.group_sid),
        "control": f"0x{sd.type:04x}",
        "dacl": ace_list(sd.dacl),
        "sacl": ace_list(sd.sacl),
    }


def write(desc, stream_path, manifest_path, expected_dir=None):
    out = bytearray()
    manifest = {"records": [], "streams": [], "eas": []}
    for index, rec in enumerate(desc["records"]):
        kind = rec["type"]
        entry = {"index": index, "type": kind, "offset": len(out)}
        if kind == "security":
            domain = security.dom_sid(rec.get("domain_sid", DEFAULT_DOMAIN_SID))
            sd = security.descriptor.from_sddl(rec["sddl"], domain)
            body = ndr_pack(sd)  # self-relative, exactly its size
            out += head(BACKUP_SECURITY_DATA, 0, len(body)) + body
            manifest["security"] = dict(describe_sd(sd, domain), sddl_in=rec["sddl"],
                                        size=len(body), hex=body.hex())
        elif kind == "ea":
            entries = rec["entries"]
            body = ea_entries(entries, rec.get("pad_last", True), False)
            out += head(BACKUP_EA_DATA, 0, len(body)) + body
            manifest["eas"] = [{"name": e["name"], "flags": e.get("flags", 0),
                                "value_hex": content_bytes(e["value"]).hex()} for e in entries]
            manifest["ea_record_hex"] = body.hex()
            manifest["ntfs_ea_hex"] = ea_entries(entries, True, True).hex()
        elif kind in ("data", "stream"):
            name = stream_name(rec["name"]) if kind == "stream" else b""
            record_id = BACKUP_ALTERNATE_DATA if kind == "stream" else BACKUP_DATA
            body, data, ranges = data_records(record_id, name, rec)
            out += body
            info = {"size": len(data), "sha256": sha256(data), "sparse": ranges is not None,
                    "ranges": ranges}
            if kind == "stream":
                info = dict(name=rec["name"], **info)
                if expected_dir:
                    info["expected"] = f"{expected_dir}/stream-{len(manifest['streams'])}"
                manifest["streams"].append(info)
            else:
                if expected_dir:
                    info["expected"] = f"{expected_dir}/data"
                manifest["data"] = info
            if expected_dir:
                with open(info["expected"], "wb") as f:
                    f.write(data)
        elif kind == "object_id":
            body = content_bytes(rec["content"])
            if len(body) not in (16, 64):
                raise ValueError(f"an object id has 16 or 64 bytes, not {len(body)}")
            out += head(BACKUP_OBJECT_ID, 0, len(body)) + body
            manifest["object_id"] = {"hex": body.hex(), "size": len(body)}
        elif kind == "reparse":
            body = reparse_symlink(rec["substitute"], rec["print"], rec.get("relative", False))
            out += head(BACKUP_REPARSE_DATA, 0, len(body)) + body
            manifest["reparse"] = {"tag": f"0x{IO_REPARSE_TAG_SYMLINK:08x}",
                                   "substitute": rec["substitute"], "print": rec["print"],
                                   "relative": rec.get("relative", False),
                                   "size": len(body), "hex": body.hex()}
        elif kind in ("link", "property"):
            body = content_bytes(rec["content"])
            record_id = BACKUP_LINK if kind == "link" else BACKUP_PROPERTY_DATA
            out += head(record_id, 0, len(body)) + body
            manifest[kind] = {"size": len(body), "sha256": sha256(body)}
        else:
            raise ValueError(f"unknown record type {kind}")
        entry["end"] = len(out)
        manifest["records"].append(entry)
    with open(stream_path, "wb") as f:
        f.write(out)
    manifest["stream"] = {"size": len(out), "sha256": sha256(out)}
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")


def example():
    """A description with a record of every kind: odd-length EA names and
    values, a 120-character stream name, sparse data and a sparse stream."""
    return {"records": [
        {"type": "security", "domain_sid": DEFAULT_DOMAIN_SID,
         # Masks in hex: Samba 4.17 reads "FA" as 0x1ff, not 0x1f01ff.
         "sddl": "O:S-1-5-21-1004336348-1177238915-682003330-1001G:S-1-5-21-1004336348-1177238915-682003330-513"
                 "D:PAI(A;;0x001f01ff;;;S-1-5-21-1004336348-1177238915-682003330-1001)"
                 "(A;;0x001200a9;;;S-1-1-0)(D;;0x00000002;;;S-1-5-32-546)"},
        {"type": "ea", "pad_last": True, "entries": [
            {"name": "A", "value": {"text": "x"}},
            {"name": "KELP.NOTE", "value": {"text": "restored by a test!"}},
            {"name": "ODD", "flags": 0x80, "value": {"hex": "000102fffe"}},
        ]},
        {"type": "data", "size": 1 << 20, "ranges": [
            {"offset": 0, "content": {"random": 5000, "seed": 1}},
            {"offset": 65536 * 3 + 7, "content": {"random": 70001, "seed": 2}},
            {"offset": (1 << 20) - 3, "content": {"text": "end"}},
        ]},
        {"type": "stream", "name": "Zone.Identifier",
         "content": {"text": "[ZoneTransfer]\r\nZoneId=3\r\n"}},
        {"type": "stream", "name": "L" * 119 + "x", "content": {"random": 4097, "seed": 3}},
        {"type": "stream", "name": "holes", "size": 70000, "ranges": [
            {"offset": 100, "content": {"random": 3000, "seed": 4}},
            {"offset": 65536, "content": {"random": 9, "seed": 5}},
        ]},
        {"type": "object_id", "content": {"hex": "6b656c702d6f626a6563742d69642d31" + "11" * 16
                                                 + "22" * 16 + "33" * 16}},
        {"type": "reparse", "substitute": "\\??\\C:\\kelp\\target", "print": "C:\\kelp\\target"},
        {"type": "link", "content": {"text": "\\kelp\\other-name"}},
        {"type": "property", "content": {"random": 33, "seed": 6}},
    ]}


def dump(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        if len(data) - pos < 20:
            print(f"{pos}: truncated head")
            return 1
        stream_id, attributes, size, name_size = struct.unpack_from("<IIQI", data, pos)
        name = data[pos + 20:pos + 20 + name_size].decode("utf-16-le", "replace")
        extra = ""
        if stream_id == BACKUP_SPARSE_BLOCK and size >= 8:
            extra = f" at {struct.unpack_from('<Q', data, pos + 20 + name_size)[0]}"
        print(f"{pos}: id {stream_id} attributes {attributes} size {size} name '{name}'{extra}")
        pos += 20 + name_size + size
    return 0 if pos == len(data) else 1


def value(manifest, form):
    m = json.load(open(manifest))
    if form == "sd":
        return bytes.fromhex(m["security"]["hex"])
    if form == "ntfs-ea":
        return bytes.fromhex(m["ntfs_ea_hex"])
    if form == "ntacl":
        blob = xattr.NTACL()
        blob.version = 1
        blob.info = ndr_unpack(security.descriptor, bytes.fromhex(m["security"]["hex"]))
        return ndr_pack(blob)
    if form == "object-id":
        return bytes.fromhex(m["object_id"]["hex"])
    if form == "reparse":
        return bytes.fromhex(m["reparse"]["hex"])
    raise ValueError(f"unknown form {form}")


def sddl(form, path):
    data = open(path, "rb").read()
    domain = security.dom_sid(DEFAULT_DOMAIN_SID)
    if form == "sd-hex":  # hex digits, white space ignored (ntfssecaudit's dump)
        form, data = "sd", bytes.fromhex("".join(data.decode("ascii").split()))
    if form == "sd":
        sd = ndr_unpack(security.descriptor, data)
    elif form == "ntacl":
        blob = ndr_unpack(xattr.NTACL, data)
        if blob.version != 1:
            raise ValueError(f"NTACL version {blob.version}; only version 1 is read here")
        sd = blob.info
    else:
        raise ValueError(f"unknown form {form}")
    return json.dumps(describe_sd(sd, domain), indent=1)


def main(argv):
    usage = __doc__.split("\n\n")[1]
    if len(argv) < 2:
        sys.exit(usage)
    command, args = argv[1], argv[2:]
    if command == "example" and not args:
        json.dump(example(), sys.stdout, indent=1)
        print()
    elif command == "write" and len(args) in (3, 5) and (len(args) == 3 or args[3] == "--expected"):
        write(json.load(open(args[0])), args[1], args[2], args[4] if len(args) == 5 else None)
    elif command == "dump" and len(args) == 1:
        return dump(args[0])
    elif command == "value" and len(args) == 3:
        with open(args[2], "wb") as f:
            f.write(value(args[0], args[1]))
    elif command == "sddl" and len(args) == 2:
        print(sddl(args[0], args[1]))
    else:
        sys.exit(usage)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
