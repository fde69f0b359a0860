#include "psyche/health.hpp"

#include <algorithm>

namespace vell::psyche {
namespace {

constexpr std::int64_t k_first_unwell_wait_ms = 10'000;
constexpr std::int64_t k_max_unwell_wait_ms = 300'000;

} // namespace

Health::Verdict Health::become_unwell(std::int64_t now_ms) {
  Verdict verdict;
  verdict.next = Next::unwell;
  verdict.newly_unwell = !m_unwell;
  if (!m_unwell) {
    m_unwell = Spell{k_first_unwell_wait_ms, 0};
  } else {
    m_unwell->wait_ms = std::min(k_max_unwell_wait_ms, m_unwell->wait_ms * 2);
  }
  m_unwell->next_ms = now_ms + m_unwell->wait_ms;
  verdict.at_ms = m_unwell->next_ms;
  // The agent is to blame: nothing stays charged to an input.
  m_retry.reset();
  m_attempts.clear();
  m_held.clear();
  return verdict;
}

Health::Verdict Health::failed(const std::string& input, FailureKind kind, std::int64_t now_ms) {
  m_failed_in_row.insert(input);
  if (kind == FailureKind::cannot_run || m_unwell || m_failed_in_row.size() >= 2) {
    // An agent that could not run says nothing about its input, which keeps
    // its place; one that ran and failed may have met an input at fault.
    if (kind == FailureKind::input) {
      m_avoid = input;
    } else {
      m_avoid.reset();
    }
    return become_unwell(now_ms);
  }
  Verdict verdict;
  verdict.attempt = ++m_attempts[input];
  if (verdict.attempt >= k_max_attempts) {
    verdict.next = Next::hold;
    m_held.insert(input);
    m_retry.reset();
    return verdict;
  }
  verdict.next = Next::retry;
  verdict.at_ms = now_ms + (std::int64_t{1000} << (verdict.attempt - 1));
  m_retry = Retry{input, verdict.at_ms};
  return verdict;
}

Health::Success Health::succeeded() {
  Success success;
  success.dead_letters.assign(m_held.begin(), m_held.end());
  success.recovered = m_unwell.has_value();
  m_held.clear();
  m_retry.reset();
  m_attempts.clear();
  m_failed_in_row.clear();
  m_unwell.reset();
  m_avoid.reset();
  return success;
}

std::optional<std::string> Health::choose(const std::vector<std::string>& candidates, std::int64_t now_ms) {
  if (m_unwell) {
    if (now_ms < m_unwell->next_ms || candidates.empty()) {
      return std::nullopt;
    }
    // Another input than the one the last try failed on, when there is one:
    // an input at fault must not keep a recovered agent looking unwell.
    auto other = std::find_if(candidates.begin(), candidates.end(),
                              [&](const std::string& c) { return !m_avoid || c != *m_avoid; });
    return other != candidates.end() ? *other : candidates.front();
  }
  if (m_retry) {
    if (std::find(candidates.begin(), candidates.end(), m_retry->input) == candidates.end()) {
      forget(m_retry->input);
    } else if (now_ms < m_retry->at_ms) {
      return std::nullopt;
    } else {
      return m_retry->input;
    }
  }
  for (const auto& c : candidates) {
    if (!held(c)) {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> Health::next_ms() const {
  if (m_unwell) {
    return m_unwell->next_ms;
  }
  if (m_retry) {
    return m_retry->at_ms;
  }
  return std::nullopt;
}

int Health::attempts(const std::string& input) const {
  auto it = m_attempts.find(input);
  return it == m_attempts.end() ? 0 : it->second;
}

std::optional<std::string> Health::retrying() const {
  if (m_retry) {
    return m_retry->input;
  }
  return std::nullopt;
}

void Health::forget(const std::string& input) {
  if (m_retry && m_retry->input == input) {
    m_retry.reset();
  }
  m_attempts.erase(input);
  m_held.erase(input);
}

} // namespace vell::psyche
