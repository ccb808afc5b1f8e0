// Requests kept parsed for the pages that repeat them. Reading a result page by page sends the
// same request again with each page's cursor; parsing it again (every pattern, expression and id
// list turned into the engine's form) would cost each page as much as the first. A request whose
// content is made of plain values only (exact dicts with str keys, lists, tuples, str, int,
// float, bool, bytes and None) parses to the same form whenever its content is the same, since
// the parse reads nothing else and no user code runs when such values are read or compared. So a
// copy of that content is kept beside the parsed form, and a later request whose content matches
// it value for value (the same types, the same keys in the same order, floats by their bits) but
// for its cursor takes the parsed form and parses its cursor alone. Anything else is parsed as it
// stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "binding.h"

namespace quarvelle::py {

// The content of an exact dict of plain values, laid out flat in visiting order: each container
// as its kind and size, each dict key and each leaf as the object itself (held). Matching a
// request against it reads the request alone: a page that repeats a request of many ids compares
// its id list's item addresses with the kept ones as one block, and reads an id as a value only
// where its address differs.
class RequestSnapshot {
 public:
  // Empty: the request held something other than plain values.
  explicit operator bool() const { return !items_.empty(); }

  enum class Kind : uint8_t { Leaf, Key, Dict, List, Tuple };
  struct Item {
    Kind kind = Kind::Leaf;
    // A list or tuple whose items are all leaves: they are not items of their own but `size`
    // leaves side by side in `leaves_` from `first` on, which a page that repeats its request
    // (a long id list) compares in one pass, as one block of object pointers where it can.
    bool leaves = false;
    // A container's entries: its pairs (dict) or items (list, tuple).
    Py_ssize_t size = 0;
    size_t first = 0;
    // The leaf or the key.
    PyRef object;
  };

 private:
  friend RequestSnapshot request_snapshot(PyObject* request, PyObject* skip);
  friend bool request_matches(const RequestSnapshot& snapshot, PyObject* request, PyObject* skip);
  std::vector<Item> items_;
  // The leaves of the lists and tuples of leaves, held: an object kept alive here is never
  // another object's address, so an item found at the same address is the same (immutable) leaf.
  std::vector<PyRef> leaves_;
};

// The snapshot of the exact dict `request` without its top-level key `skip`; empty when it holds
// anything but plain values.
RequestSnapshot request_snapshot(PyObject* request, PyObject* skip);
// Whether the exact dict `request` has the content of `snapshot` but for its top-level key `skip`.
bool request_matches(const RequestSnapshot& snapshot, PyObject* request, PyObject* skip);

// One kept request: its snapshot, its parsed form without the cursor and what the engine keeps
// for its pages. Owned by one call at a time: taken out for the call and handed back after it.
template <class Parsed, class Memo>
struct KeptRequestParse {
  RequestSnapshot snapshot;
  Parsed parsed;
  Memo memo;
};

// A few kept requests of one kind, the least recently used dropped when a new one does not fit.
// Guarded by the interpreter lock (its snapshots are Python objects).
template <class Parsed, class Memo>
class KeptRequestParses {
 public:
  using Entry = KeptRequestParse<Parsed, Memo>;
  static constexpr size_t kMaxEntries = 4;

  // The entry whose snapshot `request` matches, taken out; null when none does. The most
  // recently used is tried first: the pages of one read repeat the request they follow, and
  // comparing them first against another kept request walks its whole content in vain.
  std::unique_ptr<Entry> take(PyObject* request, PyObject* skip) {
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (request_matches((*it)->snapshot, request, skip)) {
        std::unique_ptr<Entry> found = std::move(*it);
        entries_.erase(it);
        return found;
      }
    }
    return nullptr;
  }

  void keep(std::unique_ptr<Entry> entry) {
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back(std::move(entry));
  }

  void clear() { entries_.clear(); }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;  // least recently used first
};

}  // namespace quarvelle::py
