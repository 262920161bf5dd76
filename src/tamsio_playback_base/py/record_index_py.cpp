// The Python class RecordIndex: the records of a data log file as one NumPy
// structured array (a read-only view of the index, no copy), what follows the
// last complete record, and the file header. Built from a path, or by
// TamsioPlayback.record_index() for the open file. Failures raise OSError.
#include "tamsio_playback_base/py/record_index_py.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "python/bindings.hpp"
#include "python/path_argument.hpp"
#include "tamsio_playback_base/data_log_format.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

using data_log::FileEnd;
using data_log::RecordEntry;
using data_log::RecordIndex;

// Maps every FileEnd to the name that the `end` property and __repr__ report.
const char* end_name(FileEnd end) {
  switch (end) {
    case FileEnd::Complete: return "complete";
    case FileEnd::NoSignature: return "no_signature";
    case FileEnd::FileHeaderCut: return "file_header_cut";
    case FileEnd::RecordHeaderCut: return "record_header_cut";
    case FileEnd::PayloadCut: return "payload_cut";
    case FileEnd::RecordTooLong: return "record_too_long";
    case FileEnd::LengthPastMessage: return "length_past_message";
    case FileEnd::BadFileHeader: return "bad_file_header";
    case FileEnd::BadRecordHeader: return "bad_record_header";
    case FileEnd::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the enumerators handled above; it reports 'complete'.
  return "complete";
}

// The dtype of RecordEntry as it lies in memory, padding included.
py::dtype record_dtype() {
  // Names, formats and offsets describe RecordEntry field by field. offsetof and sizeof take the
  // layout from the compiled struct, while the formats are fixed little-endian.
  py::dict spec;
  spec["names"] = py::make_tuple("offset", "timestamp_seconds", "timestamp_nanoseconds", "data_size", "frame_index_log",
                                 "message_version", "message_type");
  spec["formats"] = py::make_tuple("<u8", "<i8", "<i4", "<u4", "<u4", "<u4", "<u2");
  spec["offsets"] = py::make_tuple(offsetof(RecordEntry, offset), offsetof(RecordEntry, timestamp_seconds),
                                   offsetof(RecordEntry, timestamp_nanoseconds), offsetof(RecordEntry, data_size),
                                   offsetof(RecordEntry, frame_index_log), offsetof(RecordEntry, message_version),
                                   offsetof(RecordEntry, message_type));
  // itemsize includes trailing padding, so NumPy steps through the records with the same stride as
  // the C++ storage.
  spec["itemsize"] = sizeof(RecordEntry);
  return py::dtype::from_args(spec);
}

// A read-only view of the records that keeps the index alive.
py::array records_view(const PyRecordIndex& self) {
  // records() exposes the index's contiguous storage, and the array points straight into it.
  const auto records = self.index->records();
  // The capsule owns a heap copy of the shared_ptr and serves as the array's base, so the index
  // outlives every view and is released with the last one.
  auto* owner = new std::shared_ptr<const RecordIndex>(self.index);
  py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<const RecordIndex>*>(p); });
  // Empty strides let NumPy derive a C-order stride from the dtype's itemsize.
  py::array view(record_dtype(), {static_cast<py::ssize_t>(records.size())}, {}, records.data(), base);
  // Cleared because the memory belongs to an index that every view shares.
  view.attr("flags").attr("writeable") = false;
  return view;
}

// `field` is a pointer to a member of DataLogHeader. Files that end at no_signature or
// file_header_cut have no header, so they yield None.
py::object header_field(const PyRecordIndex& self, auto field) {
  const auto& header = self.index->file_header();
  if (!header) return py::none();
  return py::int_((*header).*field);
}

}  // namespace

void init_record_index(py::module_& m) {
  py::class_<PyRecordIndex> cls(m, "RecordIndex",
                                "RecordIndex(file_path)\n--\n\n"
                                "The records of a Tamsio data log file, from one pass over their headers\n"
                                "Payloads are not read: each record's offset, timestamp, payload size,\n"
                                "running record number, message version and message type, and what follows the last\n"
                                "complete record. A damaged file is described, not refused.");
  cls.def(py::init([](py::object file_path) {
            // build opens, walks and closes the file. Only a failure to read raises; a damaged
            // file still yields an index that describes its end.
            auto built = RecordIndex::build(to_path(file_path, "file_path"));
            if (!built) raise(PyExc_OSError, built.error().message());
            // Held as a shared_ptr to const so that arrays handed out by `records` can share
            // ownership of it.
            return PyRecordIndex{std::make_shared<const RecordIndex>(std::move(*built))};
          }),
          py::arg("file_path"),
          "__init__($self, file_path)\n--\n\n"
          "Walk the record headers of a data log file; OSError when it cannot be read");

  // Format constants exposed as class attributes.
  cls.attr("FIRST_RECORD_OFFSET") = py::int_(data_log::kFirstFrameOffset);
  cls.attr("RECORD_HEADER_SIZE") = py::int_(data_log::kFrameHeaderSize);

  cls.def(
      "__len__", [](const PyRecordIndex& self) { return self.index->size(); },
      "__len__($self)\n--\n\nReturn len(self).");
  cls.def_property_readonly("records", &records_view,
                            "The complete records, in file order, as a read-only structured array: offset,\n"
                            "timestamp_seconds, timestamp_nanoseconds, data_size, frame_index_log (the\n"
                            "recording's running record number, not the frame's index), message_version\n"
                            "(packed) and message_type");
  cls.def_property_readonly(
      "file_size", [](const PyRecordIndex& self) { return self.index->file_size(); },
      "The file's size in bytes when it was walked");
  cls.def_property_readonly(
      "end", [](const PyRecordIndex& self) { return end_name(self.index->end()); },
      "What follows the last complete record: 'complete' (nothing), the cut tails\n"
      "'record_header_cut' and 'payload_cut' (the complete frames are used), or damage:\n"
      "'no_signature', 'file_header_cut', 'bad_file_header', 'record_too_long' (a length above\n"
      "the record limit), 'length_past_message' (a length past the end of the file that hides the\n"
      "records after it), 'bad_record_header' or 'unsupported' (a version newer than this reader)");
  cls.def_property_readonly(
      "end_offset", [](const PyRecordIndex& self) { return self.index->end_offset(); },
      "First byte after the complete records and the headers before them");
  cls.def_property_readonly(
      "cut_data_size",
      [](const PyRecordIndex& self) -> py::object {
        // Set only when the walk stopped at a record it could not accept, which is the record
        // whose declared size is reported.
        const auto& cut = self.index->cut_record();
        if (!cut) return py::none();
        return py::int_(cut->data_size);
      },
      "Payload size declared by the record the end of the file cuts short (or whose length\n"
      "is above the limit), else None");
  cls.def_property_readonly(
      "damage",
      [](const PyRecordIndex& self) -> py::object {
        // Complete files and cut tails have no damage, and the property reports None for them.
        const auto damage = self.index->damage();
        if (!damage) return py::none();
        return py::str(damage->message());
      },
      "The error playback meets at end_offset (naming the record and byte), or None where it\n"
      "ends readably (complete, or a cut tail)");
  cls.def_property_readonly(
      "cut_tail",
      [](const PyRecordIndex& self) -> py::object {
        // Text only for the record_header_cut and payload_cut ends.
        const auto cut = self.index->cut_tail();
        if (!cut) return py::none();
        return py::str(*cut);
      },
      "How the record after the last complete one is cut short ('frame record 7 at byte 4130\n"
      "has 512 of its 4096 payload bytes'), or None when the file does not end in a cut tail");
  cls.def_property_readonly(
      "created_seconds",
      [](const PyRecordIndex& self) { return header_field(self, &data_log::DataLogHeader::created_seconds); },
      "File creation time, whole seconds since the Unix epoch; None without a file header");
  cls.def_property_readonly(
      "created_nanoseconds",
      [](const PyRecordIndex& self) { return header_field(self, &data_log::DataLogHeader::created_nanoseconds); },
      "Nanoseconds part of the creation time; None without a file header");
  cls.def_property_readonly(
      "api_version",
      [](const PyRecordIndex& self) { return header_field(self, &data_log::DataLogHeader::api_version); },
      "Packed interface version of the writer; None without a file header");
  cls.def_static(
      "version_text",
      [](py::object packed) {
        // The argument is converted to uint32 under the name 'packed', unpacked, and rendered in
        // short form.
        return data_log::unpack_version(to_integer<uint32_t>(packed, "packed")).short_text();
      },
      py::arg("packed"),
      "version_text(packed)\n--\n\n"
      "The short form (0.7.1-dev) of a packed version as the file stores them");
  cls.def(
      "__repr__",
      [](const PyRecordIndex& self) {
        // Python's str.format builds the text, for example RecordIndex(records=120,
        // end='payload_cut').
        return py::str("RecordIndex(records={}, end='{}')").format(self.index->size(), end_name(self.index->end()));
      },
      "__repr__($self)\n--\n\nReturn repr(self).");
}

}  // namespace tamsio::py_bind
