// The core's list reply read into the list's rows.
#include "instances/list_rows.h"

#include <charconv>

#include <qx/text.hpp>

#include "core/core_config.h"

namespace qx::admin {

namespace {

// Not the shape the rows are read in: the whole reply goes the general way.
struct otherShape {};

}  // namespace

coreListReader::coreListReader(listRows& list) : list_(list) { list_.rows.clear(); }

bool coreListReader::step(bool complete) {
  std::string_view text = list_.body;
  qx::JsonPull p(text, pos_);
  std::size_t start = pos_;
  try {
    if (!opened_) {
      if (p.next() != '[') throw otherShape{};
      p.take();
      opened_ = true;
      pos_ = start = p.pos();
      if (p.next() == ']') {
        p.take();
        closed_ = true;
        pos_ = p.pos();
      }
    }
    while (!closed_) {
      // One element and the comma or bracket after it; pos_ moves past them.
      char c = p.next();
      if (c == 'n') {
        if (!p.sorted_value(1).is_null()) throw otherShape{};
        c = p.next();
        p.take();
        if (c != ',' && c != ']') throw otherShape{};
        list_.rows.emplace_back();
      } else if (c == '{') {
        p.take();
        members_.clear();
        if (p.next() == '}') {
          p.take();
        } else {
          for (;;) {
            std::string_view key = p.string(scratch_);
            if (!key.empty() && key.data() == scratch_.data()) key = list_.keys.emplace_back(scratch_);
            if (p.next() != ':') throw otherShape{};
            p.take();
            if (std::string_view token = p.plain_value(); !token.empty())
              members_.push_back({key, token, {}});
            else
              members_.push_back({key, {}, p.sorted_value(2)});
            c = p.next();
            p.take();
            if (c == ',') continue;
            if (c == '}') break;
            throw otherShape{};
          }
        }
        c = p.next();
        p.take();
        if (c != ',' && c != ']') throw otherShape{};
        std::size_t count = members_.size();
        list_.rows.emplace_back(std::move(members_));
        members_ = {};
        members_.reserve(count + 8);  // rows are alike
      } else {
        throw otherShape{};
      }
      closed_ = c == ']';
      pos_ = start = p.pos();
    }
    if (complete && (p.next() != '\0' || p.pos() != text.size())) throw otherShape{};
    return true;
  } catch (const otherShape&) {
  } catch (const std::exception&) {
  }
  // An element cut where the text has come so far is read again when more has come.
  pos_ = start;
  if (!complete) return true;
  return false;
}

void coreListReader::more() {
  if (!failed_) step(false);
}

void coreListReader::finish() {
  if (!failed_ && step(true)) return;
  // Anything else (another shape, a malformed text) is read as a whole, which
  // gives the rows or the error the general reading gives.
  list_.rows.clear();
  list_.keys.clear();
  list_.kept = decodeCoreInstanceRows(qx::parse_json_strict_sorted(list_.body));
  list_.rows.reserve(list_.kept.size());
  for (auto& row : list_.kept) list_.rows.emplace_back(row);
}

void coreListReader::abandon() {
  failed_ = true;
  list_.rows.clear();
  list_.keys.clear();
}

void parseCoreListRows(listRows& list) {
  coreListReader reader(list);
  reader.finish();
}

std::vector<coreInstanceSummary> coreListSummaries(const std::vector<listRow>& rows) {
  // The members in key order, as decodeCoreInstanceSummaries visits a sorted row's; a plain
  // token of the kind its field takes is read where it lies, anything else as its value.
  std::vector<coreInstanceSummary> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    coreInstanceSummary& summary = out.emplace_back();
    row.forEach([&](const listRow::member& m) {
      int field = coreInstanceSummaryField(m.key);
      if (field < 0) return;
      std::string_view t = m.text;
      if (t == "null") return;
      if (!t.empty()) {
        switch (coreInstanceSummaryFieldKind(field)) {
          case coreSummaryField::text:
            if (t.front() == '"') {
              coreInstanceSummaryText(summary, field).assign(t.substr(1, t.size() - 2));
              return;
            }
            break;
          case coreSummaryField::flag:
            if (t == "true" || t == "false") {
              coreInstanceSummaryFlag(summary, field) = t == "true";
              return;
            }
            break;
          case coreSummaryField::number:
            if (t.front() == '-' || (t.front() >= '0' && t.front() <= '9')) {
              // At most 18 digits: always an int64.
              std::int64_t n = 0;
              std::from_chars(t.data(), t.data() + t.size(), n);
              coreInstanceSummaryNumber(summary, field) = n;
              return;
            }
            break;
        }
      }
      decodeCoreInstanceSummaryField(summary, field, m.get());
    });
  }
  return out;
}

}  // namespace qx::admin
