// Output filters and the bookkeeping of generated input. Every read of the
// pane's output passes the echo filter, the query filter and the private
// marker filter in that order; each holds back an unfinished tail until the
// next read completes it.
#include <algorithm>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

#include "workspace_pane.hpp"

namespace vaxo::agent {

namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string_view privateMarkerPrefix = "\x1b]777;webshell-tty=";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 1 to 4 ASCII digits exactly.
bool isShortNumber(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  return std::all_of(s.begin(), s.end(), isDigit);
}

bool isPrivateTTY(std::string_view s) {
  constexpr std::string_view prefix = "/dev/pts/";
  if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix) return false;
  std::string_view num = s.substr(prefix.size());
  return std::all_of(num.begin(), num.end(), isDigit);
}

std::string caretQuoted(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c == 127) {
      out += "^?";
    } else if (c < 32) {
      out += '^';
      out += static_cast<char>(c + 64);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool startsWith(std::string_view s, size_t pos, const std::string& prefix) {
  return !prefix.empty() && s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// Whether the rest of the buffer is the unfinished beginning of an echo.
bool isEchoPrefix(std::string_view rest, const std::string& form) {
  return !rest.empty() && rest.size() < form.size() && form.compare(0, rest.size(), rest) == 0;
}

}  // namespace

bool isCursorPositionReport(std::string_view data) {
  if (data.size() <= 5 || data[0] != '\x1b' || data[1] != '[' || data.back() != 'R') return false;
  std::string_view body = data.substr(2, data.size() - 3);
  size_t semi = body.find(';');
  if (semi == std::string_view::npos) return false;
  return isShortNumber(body.substr(0, semi)) && isShortNumber(body.substr(semi + 1));
}

bool isCursorPositionReportTail(std::string_view data) {
  // Every piece ends in the only "R" it holds, so the pieces are the runs
  // ending in "R"; each must be "[A;B", "[A", "A;B", ";A" or "A".
  if (data.empty() || data.back() != 'R') return false;
  size_t start = 0;
  while (start < data.size()) {
    size_t r = data.find('R', start);
    std::string_view piece = data.substr(start, r - start);
    start = r + 1;
    if (!piece.empty() && piece.front() == ';') {
      if (!isShortNumber(piece.substr(1))) return false;
      continue;
    }
    if (!piece.empty() && piece.front() == '[') piece.remove_prefix(1);
    size_t semi = piece.find(';');
    if (semi == std::string_view::npos) {
      if (!isShortNumber(piece)) return false;
    } else if (!isShortNumber(piece.substr(0, semi)) || !isShortNumber(piece.substr(semi + 1))) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<TerminalPane> TerminalPane::createWithoutProcess(const std::string& paneID) {
  std::shared_ptr<TerminalPane> pane(new TerminalPane());
  pane->id_ = paneID;
  return pane;
}

// ---- echo filter ---------------------------------------------------------------

namespace {

bool terminalEchoes(int fd) {
  termios tio {};
  return fd < 0 || tcgetattr(fd, &tio) != 0 || (tio.c_lflag & ECHO);
}

}  // namespace

void TerminalPane::addGeneratedEchoFilter(const std::string& data, bool echoOnAtWrite) {
  if (data.empty()) return;
  GeneratedEcho echo{data, caretQuoted(data), SteadyClock::now() + generatedEchoLifetime};
  std::lock_guard<std::mutex> lk(mu);
  // With echo off (programs in raw mode) the terminal sends nothing back:
  // expecting it anyway would only eat equal bytes of later output. The line
  // discipline echoes some time after the write, so a mode read only now can
  // already be the next one (a shell that read the answer and went back to
  // its editor with echo off): echo on at either moment expects the echo.
  if (!echoOnAtWrite && !terminalEchoes(ptyFd_)) return;
  generatedEchoPending_.push_back(std::move(echo));
  if (generatedEchoPending_.size() > maxPendingGeneratedEchoes)
    generatedEchoPending_.erase(generatedEchoPending_.begin(),
                                generatedEchoPending_.end() - static_cast<std::ptrdiff_t>(maxPendingGeneratedEchoes));
}

size_t TerminalPane::pendingGeneratedEchoCount() {
  std::lock_guard<std::mutex> lk(mu);
  return generatedEchoPending_.size();
}

std::string TerminalPane::filterGeneratedInputEcho(const std::string& data) {
  if (data.empty()) return {};
  std::vector<GeneratedEcho> pending;
  std::string buf;
  auto now = SteadyClock::now();
  {
    std::lock_guard<std::mutex> lk(mu);
    pending.swap(generatedEchoPending_);
    buf = std::move(generatedEchoOutputPending_);
    generatedEchoOutputPending_.clear();
  }
  buf += data;
  std::erase_if(pending, [&](const GeneratedEcho& e) { return e.expires <= now; });
  std::string out;
  std::string held;
  if (pending.empty()) {
    out = std::move(buf);
  } else {
    size_t pos = 0;
    out.reserve(buf.size());
    while (pos < buf.size()) {
      bool matched = false;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        size_t len = 0;
        if (startsWith(buf, pos, it->raw)) len = it->raw.size();
        else if (startsWith(buf, pos, it->quoted)) len = it->quoted.size();
        if (len == 0) continue;
        pos += len;
        pending.erase(it);
        matched = true;
        break;
      }
      if (matched) {
        if (pending.empty()) break;
        continue;
      }
      // Hold back only a rest that could still grow into an echo; every
      // byte before it has been checked for a complete echo.
      std::string_view rest = std::string_view(buf).substr(pos);
      if (rest.size() <= maxPendingGeneratedEchoOutput &&
          std::any_of(pending.begin(), pending.end(), [&](const GeneratedEcho& e) {
            return isEchoPrefix(rest, e.raw) || isEchoPrefix(rest, e.quoted);
          })) {
        held.assign(rest);
        pos = buf.size();
        break;
      }
      out += buf[pos++];
    }
    if (pos < buf.size()) out.append(buf, pos, std::string::npos);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    // Echoes added while the filter worked come after the older ones.
    pending.insert(pending.end(), std::make_move_iterator(generatedEchoPending_.begin()),
                   std::make_move_iterator(generatedEchoPending_.end()));
    generatedEchoPending_ = std::move(pending);
    if (generatedEchoPending_.size() > maxPendingGeneratedEchoes)
      generatedEchoPending_.erase(
          generatedEchoPending_.begin(),
          generatedEchoPending_.end() - static_cast<std::ptrdiff_t>(maxPendingGeneratedEchoes));
    generatedEchoOutputPending_ = std::move(held);
  }
  return out;
}

// ---- query filter ----------------------------------------------------------------

void TerminalPane::setTerminalQueryPending(const std::string& data) {
  std::lock_guard<std::mutex> lk(mu);
  terminalQueryPending_ = data;
}

void TerminalPane::writeGeneratedAnswer(const std::string& data) {
  if (!consumeExpectedGeneratedInput(data)) return;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (inputBlockers_ && !inputBlockers_->empty()) return;
  }
  // The reader must never wait on a program that does not read its input:
  // one non-blocking attempt, the answer lost when the terminal is full.
  // Its echo is expected only once written; the echo is read by this same
  // thread later, so it cannot be missed.
  // (A pane without a terminal, as the filter tests use, only records it.)
  ssize_t n = -1;
  int fd;
  bool echoOnAtWrite = false;
  {
    std::lock_guard<std::mutex> wl(writeMu);
    fd = ptyFd_;
    if (fd >= 0) {
      echoOnAtWrite = terminalEchoes(fd);
      do {
        n = ::write(fd, data.data(), data.size());
      } while (n < 0 && errno == EINTR);
    }
  }
  if (fd < 0 || n == static_cast<ssize_t>(data.size())) addGeneratedEchoFilter(data, echoOnAtWrite);
}

std::string TerminalPane::filterTerminalQueryOutput(const std::string& data) {
  if (data.empty()) return {};
  std::string buf;
  {
    std::lock_guard<std::mutex> lk(mu);
    buf = std::move(terminalQueryPending_);
    terminalQueryPending_.clear();
  }
  buf += data;
  std::string out;
  out.reserve(buf.size());
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t esc = buf.find('\x1b', pos);
    if (esc == std::string::npos) {
      out.append(buf, pos, std::string::npos);
      return out;
    }
    out.append(buf, pos, esc - pos);
    pos = esc;
    if (pos + 1 == buf.size()) {
      setTerminalQueryPending(buf.substr(pos));
      return out;
    }
    if (buf[pos + 1] == 'Z') {
      const std::string answer = "\x1b[?1;2c";
      expectGeneratedInput(answer, 1);
      writeGeneratedAnswer(answer);
      pos += 2;
      continue;
    }
    if (buf[pos + 1] != '[') {
      out += buf[pos++];
      continue;
    }
    if (pos + 2 == buf.size()) {
      setTerminalQueryPending(buf.substr(pos));
      return out;
    }
    size_t final = std::string::npos;
    for (size_t off = 2; off <= maxPendingTerminalQuery && pos + off < buf.size(); ++off) {
      unsigned char c = static_cast<unsigned char>(buf[pos + off]);
      if (c >= '@' && c <= '~') {
        final = pos + off;
        break;
      }
    }
    if (final == std::string::npos) {
      if (buf.size() - pos > maxPendingTerminalQuery) {
        out += buf[pos++];
        continue;
      }
      setTerminalQueryPending(buf.substr(pos));
      return out;
    }
    std::string_view seq = std::string_view(buf).substr(pos, final - pos + 1);
    std::string_view params = seq.substr(2, seq.size() - 3);
    std::string answer;
    if (seq.back() == 'c') {
      if (params.empty() || params == "0") answer = "\x1b[?1;2c";
      else if (params == ">" || params == ">0") answer = "\x1b[>0;0;0c";
    }
    if (!answer.empty()) {
      expectGeneratedInput(answer, 1);
      writeGeneratedAnswer(answer);
    } else {
      if (seq == "\x1b[5n") expectGeneratedInput("\x1b[0n", 1);
      else if (seq == "\x1b[6n") expectGeneratedCursorReport(1);
      out.append(seq);
    }
    pos = final + 1;
  }
  return out;
}

// ---- expectations ----------------------------------------------------------------

void TerminalPane::expectGeneratedInput(const std::string& data, int64_t count) {
  if (data.empty() || count < 1) return;
  std::lock_guard<std::mutex> lk(mu);
  pendingGeneratedInputs_[data] += count;
}

void TerminalPane::expectGeneratedCursorReport(int64_t count) {
  if (count < 1) return;
  std::lock_guard<std::mutex> lk(mu);
  pendingCursorReports_ += count;
  pendingCursorReportUntil_ = SteadyClock::now() + generatedCursorReportWindow;
}

bool TerminalPane::cursorReportWindowActiveLocked(SteadyClock::time_point now) {
  if (pendingCursorReportUntil_ && now < *pendingCursorReportUntil_) return true;
  pendingCursorReports_ = 0;
  pendingCursorReportUntil_.reset();
  return false;
}

bool TerminalPane::consumeExpectedGeneratedInput(const std::string& data) {
  if (data.empty()) return false;
  auto now = SteadyClock::now();
  std::lock_guard<std::mutex> lk(mu);
  if (auto it = pendingGeneratedInputs_.find(data); it != pendingGeneratedInputs_.end() && it->second >= 1) {
    if (--it->second == 0) pendingGeneratedInputs_.erase(it);
    return true;
  }
  if (cursorReportWindowActiveLocked(now) && pendingCursorReports_ > 0 && isCursorPositionReport(data)) {
    --pendingCursorReports_;
    pendingCursorReportUntil_ = now + generatedCursorReportWindow;
    return true;
  }
  return false;
}

bool TerminalPane::consumeGeneratedCursorReportInput(const std::string& data, std::optional<std::string>& generated) {
  generated.reset();
  if (data.empty()) return false;
  bool full = isCursorPositionReport(data);
  if (!full && !isCursorPositionReportTail(data)) return false;
  auto now = SteadyClock::now();
  std::lock_guard<std::mutex> lk(mu);
  if (!cursorReportWindowActiveLocked(now)) return false;
  if (full && pendingCursorReports_ > 0) {
    --pendingCursorReports_;
    pendingCursorReportUntil_ = now + generatedCursorReportWindow;
    generated = data;
    return false;
  }
  return true;
}

// ---- private marker filter -------------------------------------------------------

std::string TerminalPane::filterPrivateControlOutput(const std::string& data) {
  std::string buf;
  {
    std::lock_guard<std::mutex> lk(mu);
    buf = std::move(controlPending_);
    controlPending_.clear();
  }
  buf += data;
  std::string out;
  out.reserve(buf.size());
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t start = buf.find(privateMarkerPrefix, pos);
    if (start == std::string::npos) {
      size_t keep = std::min(privateMarkerPrefix.size() - 1, buf.size() - pos);
      for (; keep > 0; --keep) {
        if (buf.compare(buf.size() - keep, keep, privateMarkerPrefix.substr(0, keep)) == 0) break;
      }
      out.append(buf, pos, buf.size() - pos - keep);
      if (keep > 0) {
        std::lock_guard<std::mutex> lk(mu);
        controlPending_ = buf.substr(buf.size() - keep);
      }
      return out;
    }
    out.append(buf, pos, start - pos);
    size_t valueStart = start + privateMarkerPrefix.size();
    size_t bel = buf.find('\a', valueStart);
    size_t st = buf.find("\x1b\\", valueStart);
    size_t end = std::min(bel, st);
    if (end == std::string::npos) {
      if (buf.size() - start <= maxPendingPrivateControl) {
        std::lock_guard<std::mutex> lk(mu);
        controlPending_ = buf.substr(start);
        return out;
      }
      out += buf[start];
      pos = start + 1;
      continue;
    }
    std::string_view value = std::string_view(buf).substr(valueStart, end - valueStart);
    if (isPrivateTTY(value)) {
      std::lock_guard<std::mutex> lk(mu);
      tty_.assign(value);
    }
    pos = end + (end == bel ? 1 : 2);
  }
  return out;
}

std::string TerminalPane::drainHeldOutput() {
  std::string echoTail, queryTail, controlTail;
  {
    std::lock_guard<std::mutex> lk(mu);
    echoTail.swap(generatedEchoOutputPending_);
  }
  // The echo filter's tail still passes the later filters; what they hold
  // then goes out as it stands.
  std::string out = echoTail.empty() ? std::string() : filterTerminalQueryOutput(echoTail);
  {
    std::lock_guard<std::mutex> lk(mu);
    queryTail.swap(terminalQueryPending_);
  }
  out += queryTail;
  out = out.empty() ? std::string() : filterPrivateControlOutput(out);
  {
    std::lock_guard<std::mutex> lk(mu);
    controlTail.swap(controlPending_);
  }
  return out + controlTail;
}

void TerminalPane::storeActivity(bool busy, const std::string& command, const std::string& commandLine,
                                 const std::string& cwd, std::chrono::system_clock::time_point checkedAt) {
  std::lock_guard<std::mutex> lk(mu);
  busy_ = busy;
  command_ = command;
  commandLine_ = commandLine;
  cwd_ = cwd;
  activityCheckedAt_ = checkedAt;
}

std::string TerminalPane::ttyPath() {
  std::lock_guard<std::mutex> lk(mu);
  return tty_;
}

}  // namespace vaxo::agent
