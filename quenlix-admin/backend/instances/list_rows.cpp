/*
 * Keeps a list row as one vector of two sorted runs, the members it began with and those added
 * later, so a lookup is at most two binary searches and encoding is a merge. A member stays as
 * source text until get() makes a value of it; from then on the text is empty and the value alone
 * counts. A per-thread table of earlier positions shortens repeated lookups. Keys and texts are
 * views, so what they point into must outlive the rows, and an insertion may move members, which
 * ends the use of pointers to them.
 */
#include "instances/list_rows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace qx::admin {

namespace {

bool keyLess(const listRow::member& a, const listRow::member& b) { return a.key < b.key; }

// Sorted, a later duplicate winning (as a sorted map built member by member).
void sortMembers(std::vector<listRow::member>& members) {
  bool ordered = true;
  // Strictly less, so two equal neighbours count as unordered and reach the removal of duplicates
  // below.
  for (std::size_t i = 1; i < members.size() && ordered; ++i) ordered = members[i - 1].key < members[i].key;
  if (ordered) return;
  // Stable, so equal keys keep the order they were read in and the last of a run is the latest.
  // From b=1, a=2, b=3 comes a=2, b=1, b=3; b=1 is skipped because its neighbour has the same key,
  // and two members remain.
  std::stable_sort(members.begin(), members.end(), keyLess);
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

void encodeMember(std::string& out, const listRow::member& m, qx::HtmlEscape mode, bool first) {
  out.append(first ? "\n    " : ",\n    ", first ? 5 : 6);
  qx::json_quote_append(out, m.key, mode);
  out.append(": ", 2);
  // Empty text means a value was made or set, and that is encoded. A container's text is indented
  // anew; a plain token goes out as it came.
  if (m.text.empty())
    qx::json_indent_append_at(out, m.value, mode, 2);
  else if (m.text.front() == '[' || m.text.front() == '{')
    qx::json_plain_indent_append_at(out, m.text, 2);
  else
    out.append(m.text);
}

}  // namespace

// Const for the caller, yet it fills the mutable value on first use, so two threads must not read
// the same member at once. An empty JSON string is still two quote characters as text, so it is
// not mistaken for a value already made.
const qx::SortedJson& listRow::member::get() const {
  if (text.empty()) return value;
  // A plain token: a string without escapes, an integer of at most 18 digits, or a word; or a
  // container of them.
  if (text.front() == '[' || text.front() == '{') {
    value = qx::parse_json_strict_sorted(text);
  } else if (text.front() == '"') {
    value = std::string(text.substr(1, text.size() - 2));
  } else if (text == "true" || text == "false") {
    value = text == "true";
  } else if (text == "null") {
    value = nullptr;
  } else {
    std::int64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    value = n;
  }
  // Dropped so that encode writes the value from now on; a change made through find() would
  // otherwise be lost behind the old text.
  text = {};
  return value;
}

listRow::listRow(qx::SortedJson& map) {
  // A row that is no object moves whole into other_, and its member vector stays empty.
  if (!map.is_object()) {
    other_ = std::make_unique<qx::SortedJson>(std::move(map));
    return;
  }
  auto& src = map.get_ref<qx::SortedJson::object_t&>();
  members_.reserve(src.size());
  for (auto& [k, v] : src) members_.push_back({k, {}, std::move(v)});
  sorted_ = members_.size();
}

listRow::listRow(std::vector<member> members) : members_(std::move(members)) {
  sortMembers(members_);
  sorted_ = members_.size();
}

namespace {

// Key order without a library call per comparison: keys are short and most
// differ in their first eight bytes.
inline bool keyBefore(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // Swapping the bytes puts the first character in the highest place on a little-endian machine,
    // so comparing the numbers compares the text. The first differing byte decides, as it would
    // byte by byte.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

inline bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The first member in [first, last) whose key is not less than key.
template <class It>
It lowerBound(It first, It last, std::string_view key) {
  return std::lower_bound(first, last, key, [](const listRow::member& m, std::string_view k) { return keyBefore(m.key, k); });
}

}  // namespace

namespace {

// The rows of a list are alike, and the keys looked up are mostly literals:
// a key is tried first where it was last found (on this thread), by the
// address of its text.
struct keyHint {
  const char* key = nullptr;
  std::size_t at = 0;
};
thread_local std::array<keyHint, 256> hints;

keyHint& hintFor(std::string_view key) {
  auto a = reinterpret_cast<std::uintptr_t>(key.data());
  // The mask works as a remainder because the table size, 256, is a power of two. Keys that share
  // a slot simply overwrite each other's hint.
  return hints[((a >> 3) ^ (a >> 11) ^ key.size()) & (hints.size() - 1)];
}

}  // namespace

listRow::member* listRow::findMember(std::string_view key) {
  keyHint& hint = hintFor(key);
  // The address is only a guess: the same memory may hold another text by now, and this row may be
  // shorter or ordered differently. Hence the range check and the comparison of the key itself.
  if (hint.key == key.data() && hint.at < members_.size() && sameKey(members_[hint.at].key, key))
    return &members_[hint.at];
  auto found = [&](std::vector<member>::iterator it) {
    hint = {key.data(), static_cast<std::size_t>(it - members_.begin())};
    return &*it;
  };
  auto mid = members_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto it = lowerBound(members_.begin(), mid, key);
  if (it != mid && sameKey(it->key, key)) return found(it);
  if (mid == members_.end()) return nullptr;
  it = lowerBound(mid, members_.end(), key);
  if (it != members_.end() && sameKey(it->key, key)) return found(it);
  return nullptr;
}

const listRow::member* listRow::lookup(std::string_view key) const {
  return const_cast<listRow*>(this)->findMember(key);
}

std::pair<listRow::member*, bool> listRow::place(std::string_view key) {
  if (member* m = findMember(key)) return {m, true};
  auto mid = members_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  // Inserted into the added run at its sorted place; the row's own members before sorted_ keep
  // their positions.
  auto it = members_.insert(lowerBound(mid, members_.end(), key), member{key, {}, {}});
  return {&*it, false};
}

void listRow::setText(std::string_view key, std::string_view text) {
  auto [m, found] = place(key);
  m->text = text;
  // Releases the old value; the text, which is not empty here, now speaks for the member.
  m->value = nullptr;
}

void listRow::add_absent(std::vector<member> members) {
  if (members.empty()) return;
  auto before = [](const member& a, const member& b) { return keyBefore(a.key, b.key); };
  if (!std::is_sorted(members.begin(), members.end(), before)) std::sort(members.begin(), members.end(), before);
  // With nothing added before, the sorted newcomers become the added run as they are.
  if (sorted_ == members_.size()) {
    members_.reserve(members_.size() + members.size());
    for (auto& m : members) members_.push_back(std::move(m));
    return;
  }
  // Otherwise the two sorted runs are merged aside, then the old added run is cut off and the
  // merged one put in its place. Keys already in the row are not looked for, so the caller must
  // leave them out.
  std::vector<member> added;
  added.reserve(members_.size() - sorted_ + members.size());
  auto a = members_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto b = members.begin();
  while (a != members_.end() || b != members.end()) {
    if (b == members.end() || (a != members_.end() && keyBefore(a->key, b->key)))
      added.push_back(std::move(*a++));
    else
      added.push_back(std::move(*b++));
  }
  members_.resize(sorted_);
  members_.reserve(sorted_ + added.size());
  for (auto& m : added) members_.push_back(std::move(m));
}

const qx::SortedJson* listRow::find(std::string_view key) const {
  const member* m = lookup(key);
  return m ? &m->get() : nullptr;
}

qx::SortedJson* listRow::find(std::string_view key) {
  member* m = findMember(key);
  if (!m) return nullptr;
  // Makes the value and clears the text first, so what the caller writes through the pointer is
  // what gets encoded.
  m->get();
  return &m->value;
}

void listRow::encode(std::string& out, qx::HtmlEscape mode) const {
  if (other_) {
    qx::json_indent_append_at(out, *other_, mode, 1);
    return;
  }
  if (members_.empty()) {
    out.append("{}", 2);
    return;
  }
  // The added members are merged into the row's own as they go out.
  out += '{';
  bool first = true;
  std::size_t i = 0, j = sorted_;
  while (i < sorted_ || j < members_.size()) {
    // Takes the smaller key of the two runs, or the rest of one when the other is used up.
    if (j == members_.size() || (i < sorted_ && keyBefore(members_[i].key, members_[j].key)))
      encodeMember(out, members_[i++], mode, first);
    else
      encodeMember(out, members_[j++], mode, first);
    first = false;
  }
  out.append("\n  }", 4);
}

void encodeListRows(std::string& out, const std::vector<listRow>& rows, qx::HtmlEscape mode) {
  if (rows.empty()) {
    out.append("[]\n", 3);
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& row : rows) {
    out.append(first ? "\n  " : ",\n  ", first ? 3 : 4);
    first = false;
    row.encode(out, mode);
  }
  out.append("\n]\n", 3);
}

}  // namespace qx::admin
