// The JSON property text of binary batch records read straight into property values, in one
// pass and without building a JSON document first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/prop_value.h"

namespace quarvelle::py {

// One reader serves all the texts of a buffer, so that its scratch space is allocated once.
class JsonPropsReader {
 public:
  // The value of one JSON text, converted as the reference reader's document is by
  // json_to_prop_value. Returns nothing for any text it does not take itself: a syntax error,
  // nesting beyond kMaxPropsJsonDepth, a leading byte order mark, a number beyond the range of
  // a double. The caller then hands the text to the reference reader, which gives the error
  // description, or the value of the rare well-formed text this reader leaves to it.
  std::optional<PropValue> read(std::span<const uint8_t> text);
  // The same for the texts of record props, which must be objects: reads an object's members
  // straight into `out` (empty) and returns true, or returns false and leaves `out` alone for any
  // text it does not take, a well-formed non-object among them.
  bool read_map(std::span<const uint8_t> text, PropertyMap& out);

 private:
  struct Cursor;
  // `enclosing`: the containers around the value; `level`: the container's own, from 1.
  bool read_value(Cursor& c, PropValue& out, int enclosing);
  bool read_object(Cursor& c, PropValue& out, int level);
  // The members of the object at the cursor, appended to members_.
  bool read_members(Cursor& c, int level);
  // Moves members_[base...] into `map`, in key order, and drops them.
  void take_members(size_t base, PropertyMap& map);
  bool read_array(Cursor& c, PropValue& out, int level);
  static bool read_string(Cursor& c, std::string& out);
  static bool read_number(Cursor& c, PropValue& out);

  // Members and items of the open containers, innermost last: a container collects its own at
  // the end and moves them out when it closes, so each map or array is allocated at its size.
  std::vector<PropertyMap::Entry> members_;
  std::vector<PropValue> items_;
};

}  // namespace quarvelle::py
