/*
 * Builds the plain-text snapshot from the line builders that the full screen also uses. It writes
 * the header, a counted attention list ("nothing" when it is empty), the perch table with a Psyche
 * line under each row that has one, and then the first k_flow_shown events of s.flow in their
 * stored order. Empty lines separate the sections, and every entry is indented two spaces.
 */
#include "top/top.hpp"
#include "top/view.hpp"

namespace vell::top {

namespace {

// The most events of the flow a snapshot shows.
constexpr std::size_t k_flow_shown = 20;
// The first column is as wide as the ids need, but never narrower than 12 or wider than 40
// columns.
constexpr std::size_t k_id_least = 12;
constexpr std::size_t k_id_most = 40;

void add(std::string& out, const std::string& line) {
  out.append(line).append("\n");
}

void add_indented(std::string& out, const std::string& line) {
  out.append("  ").append(line).append("\n");
}

} // namespace

std::string plain_snapshot(const Snapshot& s, bool all) {
  std::string out;
  for (const auto& line : header_lines(s)) {
    add(out, line);
  }
  add(out, "");
  add(out, "needs attention (" + std::to_string(s.attention.size()) + "):");
  if (s.attention.empty()) {
    add_indented(out, "nothing");
  }
  for (const auto& item : s.attention) {
    add_indented(out, attention_line(item));
  }
  // These are pointers into s.perches and s.remote, valid only while s lives. With all false, only
  // active local perches are kept; remote rows join only with all.
  std::vector<const PerchRow*> rows;
  for (const auto& row : s.perches) {
    if (all || row.state == "active") {
      rows.push_back(&row);
    }
  }
  if (all) {
    for (const auto& row : s.remote) {
      rows.push_back(&row);
    }
  }
  add(out, "");
  add(out, std::string(all ? "perches, all" : "perches, active") + " (" + std::to_string(rows.size()) + "):");
  std::size_t id_width = id_width_for(rows, k_id_least, k_id_most);
  add_indented(out, perch_head(id_width));
  for (const auto* row : rows) {
    add_indented(out, perch_line(*row, s.taken_s, id_width));
    if (row->psyche) {
      // The Psyche line sits two columns past its row's own indentation, so a row at depth 1 puts
      // it at column 4.
      add_indented(out, psyche_line(*row->psyche, s.taken_s, row->depth * 2 + 2));
    }
  }
  add(out, "");
  add(out, "flow, newest first:");
  for (std::size_t i = 0; i < s.flow.size() && i < k_flow_shown; ++i) {
    add_indented(out, flow_line(s.flow[i]));
  }
  return out;
}

} // namespace vell::top
