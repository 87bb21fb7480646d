/*
 * Pulls all parser events into a vector first, then walks them by index, so the shape check can
 * look at an event before consuming it. A parser error skips the walk and leaves ok false with
 * problem set. Names and ids are copied into strings before the events are deleted, so the result
 * outlives the parser.
 */
#pragma once
// Reads a whitelist dump back with libyaml's parser and checks its shape: at most one
// document, either empty or a mapping of record names to sequences of scalars.
#include <yaml.h>

#include <string>
#include <vector>

namespace wl_yaml {

// A name that occurs twice in the mapping gives two records, in document order.
struct Record {
  std::string name;
  std::vector<std::string> ids;
};

// Read records only when ok is true: a document that fails the shape check can leave some behind,
// with has_document already set.
struct Parsed {
  bool ok = false;
  std::string problem;
  bool has_document = false;
  std::vector<Record> records;
};

inline Parsed parse_dump(const std::string &text) {
  Parsed out;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    out.problem = "parser init";
    return out;
  }
  // The parser reads text in place, so text must stay alive and unchanged until parsing ends.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  std::vector<yaml_event_t> events;
  bool parsed = false;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser, &e)) {
      out.problem = parser.problem ? parser.problem : "parse error";
      break;
    }
    // A shallow copy: the vector now owns the event's buffers, which are freed once, after the
    // walk.
    events.push_back(e);
    if (e.type == YAML_STREAM_END_EVENT) {
      parsed = true;
      break;
    }
  }
  // Reading past the end gives YAML_NO_EVENT, which matches no expected type, so a short stream
  // fails the check.
  auto type_at = [&](std::size_t k) { return k < events.size() ? events[k].type : YAML_NO_EVENT; };
  auto scalar = [&](std::size_t k) {
    return std::string(reinterpret_cast<const char *>(events[k].data.scalar.value), events[k].data.scalar.length);
  };
  // STREAM_START [DOCUMENT_START (empty SCALAR | MAPPING of SCALAR -> SEQUENCE) DOCUMENT_END] STREAM_END
  std::size_t i = 0;
  if (parsed) {
    if (type_at(i++) != YAML_STREAM_START_EVENT) {
      out.problem = "no stream start";
    } else if (type_at(i) == YAML_STREAM_END_EVENT) {
      out.ok = true;
    } else if (type_at(i++) != YAML_DOCUMENT_START_EVENT) {
      out.problem = "no document";
    } else {
      out.has_document = true;
      bool shape = true;
      if (type_at(i) == YAML_SCALAR_EVENT && events[i].data.scalar.length == 0) {
        ++i;
      } else if (type_at(i) == YAML_MAPPING_START_EVENT) {
        ++i;
        while (shape && type_at(i) == YAML_SCALAR_EVENT) {
          Record r{scalar(i++), {}};
          if (type_at(i++) != YAML_SEQUENCE_START_EVENT) shape = false;
          while (shape && type_at(i) == YAML_SCALAR_EVENT) r.ids.push_back(scalar(i++));
          if (shape && type_at(i++) != YAML_SEQUENCE_END_EVENT) shape = false;
          out.records.push_back(r);
        }
        if (shape && type_at(i++) != YAML_MAPPING_END_EVENT) shape = false;
      } else {
        shape = false;
      }
      // Requiring the stream end right after the document end rejects a second document.
      if (!shape || type_at(i++) != YAML_DOCUMENT_END_EVENT || type_at(i) != YAML_STREAM_END_EVENT)
        out.problem = "unexpected shape";
      else
        out.ok = true;
    }
  }
  for (auto &e : events) yaml_event_delete(&e);
  yaml_parser_delete(&parser);
  return out;
}

}  // namespace wl_yaml
