#include "instances/list_rows.h"

#include <algorithm>
#include <charconv>

namespace qx::admin {

namespace {

bool keyLess(const listRow::member& a, const listRow::member& b) { return a.key < b.key; }

// Sorted, a later duplicate winning (as a sorted map built member by member).
void sortMembers(std::vector<listRow::member>& members) {
  bool ordered = true;
  for (std::size_t i = 1; i < members.size() && ordered; ++i) ordered = members[i - 1].key < members[i].key;
  if (ordered) return;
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
  if (!m.text.empty())
    out.append(m.text);
  else
    qx::json_indent_append_at(out, m.value, mode, 2);
}

}  // namespace

const qx::SortedJson& listRow::member::get() const {
  if (text.empty()) return value;
  // A plain token: a string without escapes, an integer of at most 18 digits, or a word.
  if (text.front() == '"') {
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
  text = {};
  return value;
}

listRow::listRow(qx::SortedJson& map) {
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

// The first member in [first, last) whose key is not less than key.
template <class It>
It lowerBound(It first, It last, std::string_view key) {
  return std::lower_bound(first, last, key, [](const listRow::member& m, std::string_view k) { return m.key < k; });
}

}  // namespace

listRow::member* listRow::findMember(std::string_view key) {
  auto mid = members_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto it = lowerBound(members_.begin(), mid, key);
  if (it != mid && it->key == key) return &*it;
  it = lowerBound(mid, members_.end(), key);
  if (it != members_.end() && it->key == key) return &*it;
  return nullptr;
}

std::pair<listRow::member*, bool> listRow::place(std::string_view key) {
  if (member* m = findMember(key)) return {m, true};
  auto mid = members_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto it = members_.insert(lowerBound(mid, members_.end(), key), member{key, {}, {}});
  return {&*it, false};
}

const qx::SortedJson* listRow::find(std::string_view key) const {
  const member* m = const_cast<listRow*>(this)->findMember(key);
  return m ? &m->get() : nullptr;
}

qx::SortedJson* listRow::find(std::string_view key) {
  member* m = findMember(key);
  if (!m) return nullptr;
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
    if (j == members_.size() || (i < sorted_ && members_[i].key < members_[j].key))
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
