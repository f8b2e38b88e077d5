// The rows of GET /api/list, taken apart once and written straight out.
//
// A row is a flat vector of members sorted by key: no tree node per member,
// the keys view the core's reply (or literals, or a map the list keeps), the
// values are JSON values. The reply written from them has the bytes the rows
// as sorted maps gave (json_indent_append of the array).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qx/json.hpp>

namespace qx::admin {

struct coreInstanceSummary;

class listRow {
 public:
  // A member's value is either the text it came as (when the encoder's form
  // of it follows from that text, so it goes out without a value being made)
  // or a JSON value; a value asked for is read from its text once. The text
  // is a plain token (written as it is) or a container of plain tokens with
  // keys in order (written re-indented), as JsonPull::plain_value gives them.
  struct member {
    std::string_view key;
    mutable std::string_view text;
    mutable qx::SortedJson value;
    const qx::SortedJson& get() const;
  };

  listRow() = default;
  // Takes the values of a map (moved out); its keys stay in the map, which must outlive the row.
  explicit listRow(qx::SortedJson& map);
  // Members as read, in any order; a later duplicate key wins.
  explicit listRow(std::vector<member> members);

  // Enough of a map's reading surface for the row helpers written for maps.
  bool is_object() const { return !other_; }
  const qx::SortedJson* find(std::string_view key) const;
  qx::SortedJson* find(std::string_view key);
  const qx::SortedJson* end() const { return nullptr; }
  // The member of key, its value not made (nullptr when the row lacks it).
  const member* lookup(std::string_view key) const;
  // f(member) for every member, in key order.
  template <class F>
  void forEach(F&& f) const {
    std::size_t i = 0, j = sorted_;
    while (i < sorted_ || j < members_.size()) {
      if (j == members_.size() || (i < sorted_ && members_[i].key < members_[j].key))
        f(members_[i++]);
      else
        f(members_[j++]);
    }
  }

  // Sets key, which must outlive the row (a literal, or a text the list keeps).
  template <class V>
  void set(std::string_view key, V&& value) {
    qx::SortedJson v(std::forward<V>(value));  // before place, which may move the members
    auto [m, found] = place(key);
    m->text = {};
    m->value = std::move(v);
  }
  void set(std::string_view key, bool value) { setText(key, value ? "true" : "false"); }
  // Adds key with make()'s value when the row lacks it (key as for set).
  template <class Make>
  void add_missing(std::string_view key, Make&& make) {
    if (lookup(key)) return;
    qx::SortedJson v(make());
    place(key).first->value = std::move(v);
  }
  // Adds members the row lacks (distinct keys as for set, values made), in any order, at once.
  void add_absent(std::vector<member> members);

  // Appends the row as the indented encoder writes an object one level deep.
  void encode(std::string& out, qx::HtmlEscape mode) const;

 private:
  member* findMember(std::string_view key);
  void setText(std::string_view key, std::string_view text);
  // The member of key, or a new null one put in order among the added ones; true when found.
  std::pair<member*, bool> place(std::string_view key);
  // Members [0, sorted_) are the row's own, in key order; the ones set and
  // add_missing add follow them, in key order too.
  std::vector<member> members_;
  std::size_t sorted_ = 0;
  // A row that is not an object (kept as it came).
  std::unique_ptr<qx::SortedJson> other_;
};

// The core's list and what its rows' texts live in.
struct listRows {
  std::string body;
  std::deque<std::string> keys;        // key texts that had escapes to decode
  std::vector<qx::SortedJson> kept;    // maps whose keys adopted rows view
  std::vector<listRow> rows;
};

// The rows of body as decodeCoreInstanceRows(parse_json_strict_sorted(body))
// gives them (a null row as an empty one), with the same errors.
void parseCoreListRows(listRows& list);

// The same while the body arrives: more() reads the rows complete so far,
// finish() the rest once the whole body is there (it throws the errors).
// The rows view the body, which must not move meanwhile (reserve it); if it
// has to, abandon() first: finish() then reads it whole.
class coreListReader {
 public:
  explicit coreListReader(listRows& list);
  void more();
  void finish();
  void abandon();

 private:
  // Reads elements from pos_; false when the text is not read this way (complete only).
  bool step(bool complete);
  listRows& list_;
  std::size_t pos_ = 0;
  bool opened_ = false;
  bool closed_ = false;
  bool failed_ = false;
  std::string scratch_;
  std::vector<listRow::member> members_;
};
// decodeCoreInstanceSummaries of the same rows.
std::vector<coreInstanceSummary> coreListSummaries(const std::vector<listRow>& rows);
// json_indent_append of the rows as an array (the final "\n" included).
void encodeListRows(std::string& out, const std::vector<listRow>& rows, qx::HtmlEscape mode);

}  // namespace qx::admin
