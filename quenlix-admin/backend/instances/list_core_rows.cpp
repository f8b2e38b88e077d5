// The core's list reply read into the list's rows.
#include "instances/list_rows.h"

#include <qx/text.hpp>

#include "core/core_config.h"

namespace qx::admin {

namespace {

// Not the shape the rows are read in: the whole reply goes the general way.
struct otherShape {};

}  // namespace

void parseCoreListRows(listRows& list) {
  const std::string& body = list.body;
  list.rows.clear();
  try {
    qx::JsonPull p(body);
    if (p.next() != '[') throw otherShape{};
    p.take();
    std::string scratch;
    std::vector<listRow::member> members;
    if (p.next() == ']') {
      p.take();
    } else {
      for (;;) {
        char c = p.next();
        if (c == 'n') {
          if (!p.sorted_value(1).is_null()) throw otherShape{};
          list.rows.emplace_back();
        } else if (c == '{') {
          p.take();
          members.clear();
          if (p.next() == '}') {
            p.take();
          } else {
            for (;;) {
              std::string_view key = p.string(scratch);
              if (!key.empty() && key.data() == scratch.data()) key = list.keys.emplace_back(scratch);
              if (p.next() != ':') throw otherShape{};
              p.take();
              if (std::string_view text = p.plain_token(); !text.empty())
                members.push_back({key, text, {}});
              else
                members.push_back({key, {}, p.sorted_value(2)});
              c = p.next();
              p.take();
              if (c == ',') continue;
              if (c == '}') break;
              throw otherShape{};
            }
          }
          std::size_t count = members.size();
          list.rows.emplace_back(std::move(members));
          members = {};
          members.reserve(count + 8);  // rows are alike
        } else {
          throw otherShape{};
        }
        c = p.next();
        p.take();
        if (c == ',') continue;
        if (c == ']') break;
        throw otherShape{};
      }
    }
    if (p.next() != '\0' || p.pos() != body.size()) throw otherShape{};
    return;
  } catch (const otherShape&) {
  } catch (const std::exception&) {
  }
  // Anything else (another shape, a malformed text) is read as a whole, which
  // gives the rows or the error the general reading gives.
  list.rows.clear();
  list.keys.clear();
  list.kept = decodeCoreInstanceRows(qx::parse_json_strict_sorted(body));
  list.rows.reserve(list.kept.size());
  for (auto& row : list.kept) list.rows.emplace_back(row);
}

std::vector<coreInstanceSummary> coreListSummaries(const std::vector<listRow>& rows) {
  // The members the typed view reads (its field names in any case), as small sorted maps.
  static const std::string_view kFields[] = {"name", "owner_deploy_id", "network_mode", "enable_ssh",
                                             "ssh_port", "ssh_forward_enabled", "ssh_forward_port",
                                             "ssh_forward_target_port", "ssh_forward_target_selector",
                                             "status"};
  std::vector<qx::SortedJson> views;
  views.reserve(rows.size());
  for (const auto& row : rows) {
    qx::SortedJson view = qx::SortedJson::object();
    auto& viewMembers = view.get_ref<qx::SortedJson::object_t&>();
    row.forEach([&](const listRow::member& m) {
      for (auto f : kFields) {
        if (f.size() == m.key.size() && (f[0] | 0x20) == (m.key[0] | 0x20) && qx::iequals(f, m.key)) {
          viewMembers.emplace(std::string(m.key), m.get());
          break;
        }
      }
    });
    views.push_back(std::move(view));
  }
  return decodeCoreInstanceSummaries(views);
}

}  // namespace qx::admin
